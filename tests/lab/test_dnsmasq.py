"""The DNS forwarder and DHCP server in the lab: the router's real dnsmasq, started by the service
command, serves a LAN host namespace that runs busybox udhcpc and nslookup; upstream it asks the
ISP namespace's real dnsmasq. The scenarios build on each other and run in file order.

The router's LAN bridge br0 (192.168.1.1/24) is made here with `ip`, as the LAN bring-up would;
its WAN port gets a fixed address in the ISP's network, the ISP's DNS as its name server.
"""
import os
import socket
import subprocess

import pytest

from conftest import ISP_ADDR, LAB, sh
from fwlab import resolve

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


def our_dnsmasqs():
    """The pids of the router's dnsmasq processes (the ISP's has another command line)."""
    ours = b"dnsmasq\0-u\0root\0-g\0root\0-C\0/tmp/dnsmasq.conf\0"
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if f.read() == ours:
                    pids.append(int(pid))
        except OSError:
            pass
    return pids


def dnsmasq_runs():
    """Whether the router's dnsmasq runs."""
    return bool(our_dnsmasqs())


def conf_text():
    with open("/tmp/dnsmasq.conf") as f:
        return f.read()


def dnsmasq_accepts_conf():
    return sh("dnsmasq", "--test", "-C", "/tmp/dnsmasq.conf").strip().endswith("syntax check OK.")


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


def test_range_past_its_subnet_ends_at_the_last_host(lan):
    """.250 + 10 on a /24 would end at 192.168.2.3, a range the real dnsmasq refuses together
    with the whole file: it ends at .254 instead, and the LAN keeps DHCP and DNS."""
    router, _ = lan
    router.nvram(dhcp_start="192.168.1.250", dhcp_num="10")
    try:
        assert router.service("dnsmasq", "restart") == 0
        router.wait_for("dnsmasq", dnsmasq_runs)
        assert dnsmasq_accepts_conf()
        assert "dhcp-range=br0,192.168.1.250,192.168.1.254,255.255.255.0,1440m\n" in conf_text()
        lease = udhcpc(release=False)  # kept for the name lookup
        assert 250 <= int(lease["ip"].split(".")[3]) <= 254, lease
        assert resolve("vpn.isp.example") == ["198.51.100.10"]
    finally:
        router.nvram(dhcp_start="192.168.1.100", dhcp_num="50")


def test_options_dnsmasq_refuses_are_dropped_not_the_daemon(lan):
    router, _ = lan
    router.nvram(dnsmasq_options="no-such-option")
    try:
        assert router.service("dnsmasq", "restart") == 0
        router.wait_for("dnsmasq", dnsmasq_runs)
        assert "no-such-option" not in conf_text()
        # The LAN host still has its address from the case before: it asks the new daemon.
        assert resolve("vpn.isp.example") == ["198.51.100.10"]
    finally:
        router.nvram(dnsmasq_options="")


def test_start_that_leaves_no_daemon_fails(lan):
    """The DHCP port taken by another program: the real dnsmasq cannot bind it and ends, and
    `service dnsmasq start` says so with its exit status."""
    router, _ = lan
    assert router.service("dnsmasq", "stop") == 0
    squatter = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        squatter.bind(("0.0.0.0", 67))
        assert router.service("dnsmasq", "start") != 0
        assert not dnsmasq_runs()
    finally:
        squatter.close()
    assert router.service("dnsmasq", "start") == 0
    router.wait_for("dnsmasq", dnsmasq_runs)


def test_relay_without_upstream_keeps_the_lans_own_server(lan):
    """The DHCP relay on, but no upstream server set: the relay is not started, and the LAN
    still gets its addresses from the router's dnsmasq."""
    router, _ = lan
    router.nvram(dhcpfwd_enable="1", dhcpfwd_ip="")
    try:
        assert router.service("dhcpfwd", "start") == 0
        assert router.get("lan_proto") == "dhcp"
        assert router.service("dnsmasq", "restart") == 0
        router.wait_for("dnsmasq", dnsmasq_runs)
        lease = udhcpc(release=True)
        assert 100 <= int(lease["ip"].split(".")[3]) <= 149, lease
        assert lease["router"] == ROUTER_LAN
    finally:
        router.nvram(dhcpfwd_enable="0", lan_proto="dhcp")
        router.service("dhcpfwd", "stop")


def test_static_lease_gives_the_fixed_address(lan):
    router, isp = lan
    # The second record's name has an underscore, as dnsmasq takes it: it resolves below.
    router.nvram(static_leases=f"{LAN_MAC}=printer=192.168.1.20= 02:00:5e:00:01:99=lab_nas=192.168.1.21=",
                 static_leasenum="2")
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
    assert resolve(f"lab_nas.{DOMAIN}") == ["192.168.1.21"]
    assert resolve(f"tarnix.{DOMAIN}") == [ROUTER_LAN]  # the router's name (wan_hostname)


def test_concurrent_restarts_leave_one_daemon_serving(lan):
    """Restarts at the same time (the WAN completion, scripts, the web interface) run one after
    the other: in the end exactly one dnsmasq runs, and it answers DHCP and DNS on the LAN."""
    router, _ = lan
    with open(LAB + "/service.log", "a") as log:
        for _ in range(2):
            procs = [subprocess.Popen(["service", "dnsmasq", "restart"], stdin=subprocess.DEVNULL,
                                      stdout=log, stderr=log) for _ in range(8)]
            assert [p.wait(timeout=120) for p in procs] == [0] * 8
            assert len(our_dnsmasqs()) == 1
    lease = udhcpc(release=False)
    assert lease["ip"] == "192.168.1.20", lease
    assert resolve("vpn.isp.example") == ["198.51.100.10"]
    assert resolve(f"printer.{DOMAIN}") == ["192.168.1.20"]


def test_stop_ends_the_daemon_and_its_upstream_file(lan):
    router, isp = lan
    isp.stop_dnsmasq()
    assert router.service("dnsmasq", "stop") == 0
    assert not dnsmasq_runs()
    assert not os.path.exists("/tmp/resolv.dnsmasq")
