"""The DNS forwarder and DHCP server in the lab: the router's real dnsmasq, started by the service
command, serves a LAN host namespace that runs busybox udhcpc and nslookup; upstream it asks the
ISP namespace's real dnsmasq. The scenarios build on each other and run in file order.

The router's LAN bridge br0 (192.168.1.1/24) is made here with `ip`, as the LAN bring-up would;
its WAN port gets a fixed address in the ISP's network, the ISP's DNS as its name server.
"""
import os

import pytest

from conftest import ISP_ADDR, LAB, sh

LAN_NS = "lanhost"
LAN_MAC = "02:00:5e:00:01:01"
ROUTER_LAN = "192.168.1.1"
WAN_ADDR = "198.51.100.20"
DOMAIN = "home.example"
LEASE_FILE = LAB + "/lanhost.lease"
SCRIPT = LAB + "/udhcpc-lanhost.sh"


def lanhost(*argv, check=True):
    return sh(*argv, ns=LAN_NS, check=check)


def udhcpc(release):
    """One DHCP exchange of the LAN host, which takes the address (and gives it back on exit
    with release): the bound event's values."""
    if os.path.exists(LEASE_FILE):
        os.unlink(LEASE_FILE)
    lanhost("busybox", "udhcpc", "-i", "eth0", "-f", "-q", "-n", "-t", "5", "-T", "1",
            "-s", SCRIPT, *(["-R"] if release else []))
    with open(LEASE_FILE) as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


def resolve(name):
    """The addresses the router's DNS gives the LAN host for name."""
    out = lanhost("busybox", "nslookup", name, ROUTER_LAN, check=False)
    answer = out.split("Name:", 1)[1] if "Name:" in out else ""
    return [w for line in answer.splitlines() if "Address" in line for w in line.split()
            if w.count(".") == 3]


@pytest.fixture(scope="module")
def lan(lab):
    router, isp = lab
    isp.start_dnsmasq()
    # The router's WAN: a fixed address in the ISP's network, the ISP's DNS upstream.
    sh("ip", "addr", "add", f"{WAN_ADDR}/24", "dev", router.wan)
    sh("ip", "link", "set", router.wan, "up")
    # The LAN bridge and a LAN host behind it.
    sh("ip", "link", "add", "br0", "type", "bridge")
    sh("ip", "addr", "add", f"{ROUTER_LAN}/24", "dev", "br0")
    sh("ip", "link", "set", "br0", "up")
    sh("ip", "netns", "add", LAN_NS)
    sh("ip", "link", "add", "lanh0", "type", "veth", "peer", "name", "eth0", "netns", LAN_NS)
    sh("ip", "link", "set", "lanh0", "master", "br0", "up")
    lanhost("ip", "link", "set", "lo", "up")
    lanhost("ip", "link", "set", "eth0", "address", LAN_MAC, "up")
    with open(SCRIPT, "w") as f:
        f.write("#!/bin/sh\nip addr flush dev \"$interface\"\n[ \"$1\" = bound ] || exit 0\n"
                "ip addr add \"$ip/$mask\" dev \"$interface\"\n"
                "printf '%s\\n' \"ip=$ip\" \"mask=$mask\" \"router=$router\" \"dns=$dns\" "
                f"\"domain=$domain\" \"lease=$lease\" >{LEASE_FILE}\n")
    os.chmod(SCRIPT, 0o755)
    # The firmware image links /etc/hosts to the hosts file the router writes.
    if os.path.lexists("/etc/hosts"):
        os.unlink("/etc/hosts")
    os.symlink("/tmp/hosts", "/etc/hosts")
    router.nvram(wan_proto="static", wan_ipaddr=WAN_ADDR, wan_netmask="255.255.255.0",
                 wan_gateway=ISP_ADDR, wan_dns=ISP_ADDR, wan_get_dns="", lan_proto="dhcp",
                 lan_ifname="br0", lan_ipaddr=ROUTER_LAN, lan_netmask="255.255.255.0",
                 lan_domain=DOMAIN, dhcp_domain="lan", dhcp_start="192.168.1.100", dhcp_num="50",
                 dhcp_lease="1440", dnsmasq_enable="1", dns_dnsmasq="1", dhcpfwd_enable="0",
                 static_leasenum="0", mdhcpd_count="0")
    yield router, isp
    router.service("dnsmasq", "stop")
    sh("ip", "netns", "del", LAN_NS, check=False)


def dnsmasq_runs():
    """Whether the router's dnsmasq runs (the ISP's has another command line)."""
    ours = b"dnsmasq\0-u\0root\0-g\0root\0-C\0/tmp/dnsmasq.conf\0"
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if f.read() == ours:
                    return True
        except OSError:
            pass
    return False


def test_lan_host_gets_an_address_in_the_range(lan):
    router, _ = lan
    assert router.service("dnsmasq", "start") == 0
    router.wait_for("dnsmasq", dnsmasq_runs)
    assert sh("dnsmasq", "--test", "-C", "/tmp/dnsmasq.conf").strip().endswith("syntax check OK.")
    lease = udhcpc(release=True)
    host = int(lease["ip"].split(".")[3])
    assert lease["ip"].startswith("192.168.1.") and 100 <= host <= 149, lease
    assert lease["mask"] == "24"
    assert lease["router"] == ROUTER_LAN
    assert lease["dns"].split() == [ROUTER_LAN]
    assert lease["domain"] == DOMAIN
    assert lease["lease"] == str(1440 * 60)


def test_static_lease_gives_the_fixed_address(lan):
    router, isp = lan
    router.nvram(static_leases=f"{LAN_MAC}=printer=192.168.1.20=", static_leasenum="1")
    assert router.service("restart_dns", "main") == 0
    router.wait_for("dnsmasq", dnsmasq_runs)
    assert sh("dnsmasq", "--test", "-C", "/tmp/dnsmasq.conf").strip().endswith("syntax check OK.")
    with open("/tmp/dnsmasq.conf") as f:
        assert f"dhcp-host={LAN_MAC},printer,192.168.1.20,infinite\n" in f.read()
    # The stop ends every process called dnsmasq, the ISP's too (one PID namespace here).
    isp.start_dnsmasq()
    lease = udhcpc(release=False)  # the host keeps it for the scenarios below
    assert lease["ip"] == "192.168.1.20", lease
    assert lease["router"] == ROUTER_LAN
    assert lease["lease"] == str(0xFFFFFFFF)  # an empty minutes field: infinite


def test_lan_host_resolves_a_name_only_the_isp_knows(lan):
    with open("/tmp/resolv.dnsmasq") as f:
        assert f.read() == f"nameserver {ISP_ADDR}\n"
    assert resolve("vpn.isp.example") == ["198.51.100.10"]


def test_lan_host_resolves_names_of_the_hosts_file(lan):
    with open("/tmp/hosts") as f:
        hosts = f.read()
    assert f"192.168.1.20\tprinter.{DOMAIN}\n" in hosts
    assert resolve(f"printer.{DOMAIN}") == ["192.168.1.20"]
    assert resolve(f"tarnix.{DOMAIN}") == [ROUTER_LAN]  # the router's name (wan_hostname)


def test_stop_ends_the_daemon_and_its_upstream_file(lan):
    router, isp = lan
    isp.stop_dnsmasq()
    assert router.service("dnsmasq", "stop") == 0
    assert not dnsmasq_runs()
    assert not os.path.exists("/tmp/resolv.dnsmasq")
