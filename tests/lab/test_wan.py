"""The WAN in the lab: a real udhcpc against the ISP's real dnsmasq, the events arriving through
/tmp/dhcpc and /sbin/rc, each scenario checked on the router's kernel and settings. The
scenarios build on each other and run in file order."""
import os
import signal
import subprocess

import pytest

import fwlab
from conftest import (ISP_ADDR, ISP_DNS, ISP_IF, ISP_NS, LEASE_SECONDS, ipv4_of, nameservers,
                      sh)
from fwlab import INTERNET, LAN_ADDR, LAN_HOST, LAN_NS


def default_routes():
    return [l for l in sh("ip", "route", "show", "default").splitlines() if l]


def resolv():
    with open("/tmp/resolv.conf") as f:
        return f.read()


def expiry():
    with open("/tmp/udhcpc.expires") as f:
        return f.read()


def led():
    with open("/tmp/board/leds/connected") as f:
        return f.read()


def runs(lines, *prefixes):
    return [l for l in lines if l.startswith(tuple("run " + p for p in prefixes))]


def test_dhcp_lease_brings_the_wan_up(lab):
    router, isp = lab
    isp.start_dnsmasq()
    router.nvram(wan_proto="dhcp")
    mark = router.mark()
    before = router.uptime()
    router.service("wan_boot", "start")
    router.wait_for("wanup 1", lambda: router.get("wanup") == "1")
    after = router.uptime()

    assert os.readlink("/tmp/dhcpc") == "/sbin/rc"
    events = router.since(mark)
    assert "crumb dhcpc bound" in events
    assert "debug call main for dhcpc" in events
    addr = ipv4_of(router.wan)
    assert addr and addr[1] == 24 and 100 <= int(addr[0].split(".")[3]) <= 150, addr
    assert router.get("wan_ipaddr") == addr[0]
    assert router.get("wan_gateway") == ISP_ADDR
    assert default_routes()[0].startswith(f"default via {ISP_ADDR} dev {router.wan}")
    text = resolv()
    assert "search isp.example" in text
    assert [l.split()[1] for l in text.splitlines() if l.startswith("nameserver")] == list(ISP_DNS)
    assert router.get("wan_get_dns") == " ".join(ISP_DNS)
    assert router.get("wan_lease") == str(LEASE_SECONDS)
    assert before + LEASE_SECONDS - 1 <= int(expiry()) <= after + LEASE_SECONDS + 1
    assert led() == "1"
    # The completion restarted the router's DNS forwarder (a stop of every "dnsmasq"): the
    # ISP's own runs on and answers the router.
    assert "crumb restart_dnsmasq" in events
    assert isp.alive()
    assert "198.51.100.10" in sh("busybox", "nslookup", "vpn.isp.example", ISP_ADDR, check=False)


def test_renew_with_nothing_changed_touches_nothing(lab):
    router, isp = lab
    addr, routes = ipv4_of(router.wan), default_routes()
    mark = router.mark()
    os.kill(router.udhcpc_pid(), signal.SIGUSR1)
    router.wait_for("the renew event", lambda: "crumb dhcpc renew" in router.since(mark))
    router.wait_event_end("the renew event's end")
    lines = router.since(mark)
    assert runs(lines, "ifconfig", "route", "ip ", "iptables") == []
    assert "crumb wan_done" not in lines
    assert ipv4_of(router.wan) == addr and default_routes() == routes
    assert router.get("dhcpc_done") is None


def test_changed_lease_repeats_the_road(lab):
    router, isp = lab
    addr = ipv4_of(router.wan)
    isp.start_dnsmasq(domain="isp2.example")
    mark = router.mark()
    os.kill(router.udhcpc_pid(), signal.SIGUSR1)
    router.wait_for("the completion", lambda: router.get("dhcpc_done") == "1")
    lines = router.since(mark)
    assert f"run ifconfig {router.wan} {addr[0]} netmask 255.255.255.0 up" in lines
    assert "crumb wan_done" in lines and "crumb start_firewall" in lines
    assert router.get("wan_get_domain") == "isp2.example"
    assert "search isp2.example" in resolv()
    assert default_routes()[0].startswith(f"default via {ISP_ADDR} dev {router.wan}")


def test_release_deconfigures(lab):
    router, isp = lab
    for name in ("/tmp/get_lease_time", "/tmp/lease_time"):
        with open(name, "w") as f:
            f.write("600")
    mark = router.mark()
    before = router.uptime()
    os.kill(router.udhcpc_pid(), signal.SIGUSR2)
    router.wait_for("the deconfig event", lambda: router.get("wan_ipaddr") == "0.0.0.0")
    router.wait_for("the lease keys", lambda: router.get("wan_lease") == "0")
    after = router.uptime()
    assert "crumb dhcpc deconfig" in router.since(mark)
    assert ipv4_of(router.wan) is None
    assert router.get("wanup") == "0" and led() == "0"
    assert default_routes() == []
    assert router.get("wan_gateway") == "0.0.0.0" and router.get("wan_get_dns") == ""
    assert int(before) <= int(expiry()) <= int(after) + 1  # the bare uptime
    assert not os.path.exists("/tmp/get_lease_time") and not os.path.exists("/tmp/lease_time")


def test_failed_lease_changes_nothing(lab):
    router, isp = lab
    isp.stop_dnsmasq()
    mark = router.mark()
    router.service("wan_boot", "start")
    calls = lambda: router.since(mark).count("debug call main for dhcpc")
    router.wait_for("the client's first event", lambda: calls() >= 1)
    router.wait_for("the first event's end", lambda: router.get("wan_lease") == "0")
    router.nvram(wan_get_domain="tripwire")
    settled = router.mark()
    router.wait_for("the leasefail event", lambda: calls() >= 2, timeout=60)
    router.wait_event_end("the leasefail event's end")
    after = router.since(settled)
    # The dispatcher's own breadcrumb, then nothing: no step ran, no command.
    assert [l for l in after if l.startswith(("crumb", "run ")) and l != "crumb dhcpc"] == [], after
    assert router.get("wan_get_domain") == "tripwire"
    assert router.get("wan_ipaddr") == "0.0.0.0"
    router.service("wan", "stop")
    assert router.get("wanup") == "0" and led() == "0"
    router.wait_for("the DHCP client's end", lambda: not sh("pidof", "udhcpc", check=False))


def test_static_wan(lab):
    router, isp = lab
    router.nvram(wan_proto="static", wan_ipaddr="198.51.100.20", wan_netmask="255.255.255.0",
                 wan_gateway=ISP_ADDR)
    router.service("wan_boot", "start")
    assert ipv4_of(router.wan) == ("198.51.100.20", 24)
    assert default_routes()[0].startswith(f"default via {ISP_ADDR} dev {router.wan}")
    assert router.get("wanup") == "1" and led() == "1"
    assert router.get("wan_hwaddr") == "02:00:5E:10:00:01"
    sh("busybox", "ping", "-c", "1", "-W", "2", ISP_ADDR)


def test_disabled_wan(lab):
    router, isp = lab
    router.service("wan", "stop")
    assert router.get("wanup") == "0"
    assert default_routes() == []
    router.nvram(wan_proto="disabled")
    mark = router.mark()
    router.service("wan_boot", "start")
    assert router.get("wanup") == "1"
    assert default_routes() == []
    assert led() == "0"
    # no interface command on the missing face
    assert [l for l in router.since(mark) if l.startswith("run ") and " '' " in l] == []


def test_static_routes_and_policy_rules(lab):
    router, isp = lab
    router.nvram(wan_proto="static")
    router.service("wan_boot", "start")
    router.nvram(static_route="203.0.113.0:255.255.255.0:198.51.100.7:5:%s:0 "
                 "192.0.2.128:255.255.255.128:198.51.100.1:0:%s:0:4:::100 "
                 "203.0.113.128:255.255.255.128:198.51.100.7:0:eth0;id:0" % (router.wan, router.wan),
                 pbr_rule="8A>203.0.113.0/24>>30>>>>100 3>192.0.2.0/25")
    router.service("set_routes", "start")
    table = sh("ip", "route", "show", "table", "all")
    assert f"203.0.113.0/24 via 198.51.100.7 dev {router.wan} metric 5" in table
    assert f"192.0.2.128/25 via 198.51.100.1 dev {router.wan} table 100" in table
    assert "203.0.113.128" not in table
    rules = sh("ip", "rule", "show")
    assert "30:\tfrom 203.0.113.0/24 lookup 100" in rules
    assert "not from 192.0.2.0/25 lookup main" in rules

    # The rules of the previous run go; the new ones come, each once.
    with open("/tmp/pbr_old", "w") as f:
        f.write("8A>203.0.113.0/24>>30>>>>100 3>192.0.2.0/25\n")
    router.nvram(pbr_rule="8A>198.51.100.0/24>>40>>>>100")
    router.service("set_routes", "start")
    router.service("set_routes", "start")
    rules = sh("ip", "rule", "show")
    assert "203.0.113.0/24" not in rules and "192.0.2.0/25" not in rules
    assert rules.count("from 198.51.100.0/24 lookup 100") == 1
    assert not os.path.exists("/tmp/pbr_old")


def test_pptp_server_name_resolves(lab):
    """The PPTP start without DHCP resolves its server's name through the ISP's DNS: the
    statically linked service command needs no NSS library for that (glibc's own "files" and
    "dns" lookups), and pins the host route to the server, and no default route, on the
    router's kernel."""
    router, isp = lab
    isp.start_dnsmasq()
    router.service("wan", "stop")
    router.nvram(wan_proto="pptp", pptp_use_dhcp="0", wan_ipaddr="198.51.100.20",
                 wan_netmask="255.255.255.0", pptp_wan_gateway=ISP_ADDR, wan_dns=ISP_ADDR,
                 pptp_server_name="vpn.isp.example", ppp_username="lab", ppp_passwd="secret")
    mark = router.mark()
    assert router.service_resolving(ISP_ADDR, "wan_boot", "start") == 0
    assert router.get("pptp_server_ip") == "198.51.100.10"
    route = sh("ip", "route", "show", "198.51.100.10")
    assert route.startswith(f"198.51.100.10 via {ISP_ADDR} dev {router.wan}"), route
    assert default_routes() == []
    assert "run pppd file /tmp/ppp/options.pptp" in router.since(mark)
    assert isp.alive()


# ---------------------------------------------------------------- what ISPs really send
# The router with its LAN (br0 and a LAN host, the DNS forwarder on br0) and an ISP whose
# dnsmasq sends odd options. A server beyond the ISP's router (INTERNET) answers with the
# address it saw: the router's own traffic reaches it only through the right default route.

NEW_DNS = "203.0.113.53"  # a second name server of the ISP, beyond its router


def logs(lines, *words):
    return [l for l in lines if l.startswith("log ") and all(w in l for w in words)]


def resolve_from_lan(name):
    out = sh("busybox", "nslookup", name, LAN_ADDR, ns=LAN_NS, check=False)
    answer = out.split("Name:", 1)[1] if "Name:" in out else ""
    return [w for line in answer.splitlines() if "Address" in line for w in line.split()
            if w.count(".") == 3]


def reaches_internet():
    return fwlab.connect(None, INTERNET, 8000).startswith("internet ")


def renew(router):
    """A renew of the lease ("dhcpc_done" unset first, so that a completion shows); waits for
    its event to arrive and returns the journal mark from before it."""
    sh("nvram", "unset", "dhcpc_done")
    mark = router.mark()
    os.kill(router.udhcpc_pid(), signal.SIGUSR1)
    router.wait_for("the renew event", lambda: "crumb dhcpc renew" in router.since(mark))
    return mark


def fresh_lease(router):
    router.service("wan", "stop")
    sh("nvram", "unset", "dhcpc_done")
    mark = router.mark()
    router.service("wan_boot", "start")
    return mark


@pytest.fixture(scope="module")
def home(lab):
    router, isp = lab
    fwlab.build_lan()
    sh("ip", "addr", "add", f"{NEW_DNS}/32", "dev", "lo", ns=ISP_NS)
    servers = fwlab.Servers()
    servers.start(ISP_NS, INTERNET, 8000, "internet")
    router.service("wan", "stop")
    # (the static routes of an earlier scenario would take the ISP's far side)
    router.nvram(wan_proto="dhcp", wan_dns="", static_route="", pbr_rule="", lan_ifname="br0", lan_ipaddr=LAN_ADDR,
                 lan_netmask="255.255.255.0", lan_proto="static", dnsmasq_enable="1")
    yield router, isp
    servers.stop()
    router.service("wan", "stop")
    router.service("dnsmasq", "stop")
    fwlab.teardown()


def test_odd_domain_and_name_servers_leave_the_lease_alone(home):
    """A domain with the root's dot is taken without it, one with "_" is left out; name
    servers that cannot be servers are left out; the lease is used."""
    router, isp = home
    bogus = ("255.255.255.255", "224.0.0.251", "127.0.0.1", LAN_ADDR)
    isp.start_dnsmasq(domain="isp.example.", dns=(ISP_DNS[1],) + bogus)
    mark = fresh_lease(router)
    router.wait_for("wanup 1", lambda: router.get("wanup") == "1")
    assert router.get("wan_get_domain") == "isp.example"
    assert "search isp.example" in resolv()
    assert nameservers("/tmp/resolv.dnsmasq") == [ISP_DNS[1]]
    assert router.get("wan_get_dns") == ISP_DNS[1]
    lines = router.since(mark)
    for server in bogus:
        assert len(logs(lines, "udhcpc", f"dns {server} ", "left out")) == 1, lines
    assert reaches_internet()

    addr = ipv4_of(router.wan)
    isp.start_dnsmasq(domain="my_isp.example", dns=(ISP_DNS[1],))
    mark = renew(router)
    router.wait_for("the completion", lambda: router.get("dhcpc_done") == "1")
    assert logs(router.since(mark), "udhcpc", "my_isp.example", "left out")
    assert router.get("wan_get_domain") == ""
    assert "search" not in resolv()
    assert ipv4_of(router.wan) == addr and router.get("wanup") == "1"
    assert reaches_internet()


def test_renew_with_new_name_servers_reaches_the_forwarder(home):
    """Only the name servers change: the router's forwarder asks the new one."""
    router, isp = home
    assert resolve_from_lan("vpn.isp.example") == ["198.51.100.10"]  # the ISP's first server
    isp.start_name_server(NEW_DNS, "198.51.100.11")
    isp.start_dnsmasq(domain="my_isp.example", dns=(NEW_DNS,))
    mark = renew(router)
    router.wait_for("the new name server", lambda: router.get("wan_get_dns") == NEW_DNS)
    router.wait_for("the forwarder on the new server",
                    lambda: resolve_from_lan("vpn.isp.example") == ["198.51.100.11"], timeout=10)
    assert nameservers("/tmp/resolv.dnsmasq") == [NEW_DNS]
    assert nameservers("/tmp/resolv.conf") == [NEW_DNS]
    assert "crumb wan_done" not in router.since(mark)  # nothing else was reconfigured


def test_host_lease_with_its_gateway_outside(home):
    """A /32 lease whose router lies outside it: the router is on the link, the default route
    goes through it."""
    router, isp = home
    isp.start_dnsmasq(netmask="255.255.255.255")
    fresh_lease(router)
    router.wait_for("the completion", lambda: router.get("dhcpc_done") == "1")
    addr = ipv4_of(router.wan)
    assert addr and addr[1] == 32, addr
    assert default_routes()[0].startswith(f"default via {ISP_ADDR} dev {router.wan}")
    assert router.get("wanup") == "1" and led() == "1"
    assert fwlab.connect(None, INTERNET, 8000) == f"internet {addr[0]}"


def test_gateway_on_the_lan_is_refused(home):
    """A renew that names a LAN host as the router: the lease is refused, the router's traffic
    still goes to the ISP, and no route through the LAN is left after the WAN stops."""
    router, isp = home
    isp.start_dnsmasq()
    fresh_lease(router)
    router.wait_for("wanup 1", lambda: router.get("wanup") == "1")
    addr = ipv4_of(router.wan)
    isp.start_dnsmasq(router=LAN_HOST)
    mark = renew(router)
    router.wait_for("the renew's outcome",
                    lambda: logs(router.since(mark), "udhcpc", LAN_HOST, "not used") or
                    router.get("dhcpc_done") == "1")
    assert [l for l in default_routes() if "br0" in l] == []
    assert fwlab.connect(None, INTERNET, 8000) == f"internet {addr[0]}"
    assert default_routes()[0].startswith(f"default via {ISP_ADDR} dev {router.wan}")
    assert router.get("wan_gateway") == ISP_ADDR
    assert logs(router.since(mark), "udhcpc", f"router {LAN_HOST}", "LAN side")
    router.service("wan", "stop")
    assert default_routes() == []


def test_a_router_on_the_lan_gives_way_to_the_next_one_offered(home):
    """The router option names a LAN host first and the ISP's router second: the lease is used
    with the ISP's router as the gateway, the LAN host is left out."""
    router, isp = home
    isp.start_dnsmasq(router=f"{LAN_HOST},{ISP_ADDR}")
    mark = fresh_lease(router)
    router.wait_for("wanup 1", lambda: router.get("wanup") == "1")
    assert router.get("wan_gateway") == ISP_ADDR
    assert default_routes()[0].startswith(f"default via {ISP_ADDR} dev {router.wan}")
    assert [l for l in default_routes() if "br0" in l] == []
    assert logs(router.since(mark), "udhcpc", f"router {LAN_HOST}", "LAN side", "left out")
    assert reaches_internet()
    router.service("wan", "stop")


def test_a_redial_from_a_cron_jobs_path_brings_the_wan_up(home):
    """The scheduled reconnect runs `service wan_redial start` from cron, whose PATH has no sbin
    directory: the DHCP client and the interface commands are found all the same."""
    router, isp = home
    isp.start_dnsmasq()
    router.service("wan", "stop")
    sh("nvram", "unset", "dhcpc_done")
    env = dict(os.environ, PATH="/usr/bin:/bin")
    with open(fwlab.LAB + "/service.log", "a") as log:
        subprocess.run(["/sbin/service", "wan_redial", "start"], env=env, stdin=subprocess.DEVNULL,
                       stdout=log, stderr=log, timeout=120)
    router.wait_for("wanup 1", lambda: router.get("wanup") == "1")
    assert default_routes()[0].startswith(f"default via {ISP_ADDR} dev {router.wan}")
    assert reaches_internet()
    router.service("wan", "stop")


def test_lease_inside_the_lan_is_refused(home):
    """The ISP offers the LAN's own address (a host lease through the ISP's router): the lease
    is refused with the address-clash warning, the WAN port takes no address, the LAN host is
    still reached."""
    router, isp = home
    with open(f"/sys/class/net/{router.wan}/address") as f:
        mac = f.read().strip()
    sh("ip", "addr", "add", "192.168.1.254/24", "dev", ISP_IF, ns=ISP_NS)
    try:
        isp.start_dnsmasq(netmask="255.255.255.255",
                          dhcp_range=("192.168.1.100", "192.168.1.150", "255.255.255.0"),
                          hosts=(f"{mac},{LAN_ADDR}",))
        mark = fresh_lease(router)
        router.wait_for("the bound event's outcome",
                        lambda: logs(router.since(mark), "udhcpc", "not used") or
                        router.get("dhcpc_done") == "1")
        lines = router.since(mark)
        assert ipv4_of(router.wan) is None
        assert router.get("wanup") != "1" and led() != "1"
        assert logs(lines, "udhcpc", f"address {LAN_ADDR}", "LAN subnet of br0"), lines
        assert "run ledtool 5" in lines
        sh("busybox", "ping", "-c", "1", "-W", "2", LAN_HOST)
    finally:
        router.service("wan", "stop")
        sh("ip", "addr", "del", "192.168.1.254/24", "dev", ISP_IF, ns=ISP_NS)
