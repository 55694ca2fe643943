"""The WAN in the lab: a real udhcpc against the ISP's real dnsmasq, the events arriving through
/tmp/dhcpc and /sbin/rc, each scenario checked on the router's kernel and settings. The
scenarios build on each other and run in file order."""
import os
import signal
import time

from conftest import ISP_ADDR, ISP_DNS, LEASE_SECONDS, ipv4_of, sh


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
    time.sleep(1.5)  # the event's process runs to its end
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
    time.sleep(1)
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
    router.service("wan_boot", "start")
    assert router.get("wanup") == "1"
    assert default_routes() == []
    assert led() == "0"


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
