"""The firewall with real traffic: the router between the ISP and a LAN host, every rule set
loaded by `service firewall start` into the router's kernel. Scenarios run in file order and
each sets the settings it needs."""
import pytest

import fwlab
from fwlab import (INTERNET, ISP_OTHER, ISP_PEER, LAN_ADDR, LAN_HOST, LAN_NS, WAN_ADDR, changed,
                   connect, connect_all, firewall, link_local, service_main, udp)
from conftest import ISP_IF, ISP_NS, sh

MONDAY = 1704067200  # 1 January 2024, 00:00 UTC, a Monday


def at(day, hour, minute=0):
    return MONDAY + day * 86400 + hour * 3600 + minute * 60


@pytest.fixture(scope="module")
def fw(lab):
    router, _ = lab
    fwlab.build(router)
    servers = fwlab.Servers()
    servers.start(ISP_NS, "0.0.0.0", 8000, "isp")
    for port in (8000, 7000, 7010, 7011, 9000):
        servers.start(LAN_NS, "0.0.0.0", port, f"lan{port}")
    servers.start(None, "0.0.0.0", 80, "router-web")
    servers.start(None, "0.0.0.0", 22, "router-ssh")
    # a router service that is no remote management (IPv4 and IPv6), the DHCP client's port
    servers.start(None, "::", 9100, "router-other")
    servers.start(None, "0.0.0.0", 68, "router-dhcp", kind="udp")
    servers.start(None, "::", 9100, "router-other-udp", kind="udp")
    yield router
    servers.stop()
    fwlab.teardown()


def start(router, clock=None, **settings):
    router.nvram(**settings)
    mark = router.mark()
    assert firewall(router, clock) == 0
    assert "minimal safe rule set" not in "\n".join(router.since(mark))


def test_lan_host_reaches_the_isp_through_source_nat(fw):
    start(fw)
    assert connect(LAN_NS, INTERNET, 8000) == f"isp {WAN_ADDR}"
    assert connect(LAN_NS, ISP_PEER, 8000) == f"isp {WAN_ADDR}"
    # the router's own services answer the LAN
    assert connect(LAN_NS, LAN_ADDR, 80) == f"router-web {LAN_HOST}"


def test_the_isp_side_cannot_open_connections_to_the_router_or_the_lan(fw):
    start(fw)
    for port in (80, 22, 8080):
        assert connect(ISP_NS, WAN_ADDR, port).startswith("FAIL"), port
    # nor by routing straight to the LAN addresses
    assert connect(ISP_NS, LAN_HOST, 8000).startswith("FAIL")
    assert connect(ISP_NS, LAN_ADDR, 80).startswith("FAIL")


def test_port_forward_and_port_range_reach_the_lan_server(fw):
    start(fw, forward_spec="web:on:tcp:8080>192.168.1.10:8000",
          forward_port="range:on:tcp:7000:7010>10")
    assert connect(ISP_NS, WAN_ADDR, 8080) == f"lan8000 {ISP_PEER}"
    assert connect(ISP_NS, WAN_ADDR, 7000) == f"lan7000 {ISP_PEER}"
    assert connect(ISP_NS, WAN_ADDR, 7010) == f"lan7010 {ISP_PEER}"
    assert connect(ISP_NS, WAN_ADDR, 7011).startswith("FAIL")
    assert connect(ISP_NS, WAN_ADDR, 9000).startswith("FAIL")
    # switched off: the forward is gone
    start(fw, forward_spec="web:off:tcp:8080>192.168.1.10:8000", forward_port="")
    assert connect(ISP_NS, WAN_ADDR, 8080).startswith("FAIL")


def test_port_forward_limited_to_one_source(fw):
    start(fw, forward_spec=f"web:on:tcp:8080>192.168.1.10:8000:{ISP_PEER}", forward_port="")
    assert connect(ISP_NS, WAN_ADDR, 8080, src=ISP_PEER) == f"lan8000 {ISP_PEER}"
    assert connect(ISP_NS, WAN_ADDR, 8080, src=ISP_OTHER).startswith("FAIL")


def test_dmz_host_gets_what_nothing_else_takes(fw):
    start(fw, forward_spec="", dmz_enable="1", dmz_ipaddr="10")
    assert connect(ISP_NS, WAN_ADDR, 9000) == f"lan9000 {ISP_PEER}"
    start(fw, dmz_enable="0")
    assert connect(ISP_NS, WAN_ADDR, 9000).startswith("FAIL")


def test_remote_management_from_the_allowed_source_only(fw):
    start(fw, remote_management="1", http_wanport="8443", remote_ip_any="0",
          remote_ip=f"{ISP_PEER} 1")
    assert connect(ISP_NS, WAN_ADDR, 8443, src=ISP_PEER) == f"router-web {ISP_PEER}"
    assert connect(ISP_NS, WAN_ADDR, 8443, src=ISP_OTHER).startswith("FAIL")
    # the LAN address straight from the WAN side does not get round the restriction
    assert connect(ISP_NS, LAN_ADDR, 80, src=ISP_OTHER).startswith("FAIL")
    # any source
    start(fw, remote_ip_any="1")
    assert connect(ISP_NS, WAN_ADDR, 8443, src=ISP_OTHER) == f"router-web {ISP_OTHER}"
    # off again
    start(fw, remote_management="0")
    assert connect(ISP_NS, WAN_ADDR, 8443, src=ISP_PEER).startswith("FAIL")


def test_remote_ssh_goes_to_the_daemons_port(fw):
    start(fw, remote_mgt_ssh="1", sshd_enable="1", sshd_wanport="2222", sshd_port="22")
    assert connect(ISP_NS, WAN_ADDR, 2222) == f"router-ssh {ISP_PEER}"
    assert connect(ISP_NS, WAN_ADDR, 22).startswith("FAIL")
    start(fw, sshd_enable="0")
    assert connect(ISP_NS, WAN_ADDR, 2222).startswith("FAIL")
    start(fw, remote_mgt_ssh="0")


def test_scheduled_restriction_blocks_and_unblocks_the_lan_host(fw):
    # rule 1: the LAN host, weekdays 8:30 to 17:00
    start(fw, clock=at(0, 12), filter_rule1="$STAT:1$NAME:homework$$", filter_ip_grp1="10",
          filter_tod1="8:30 17:00 1-5")
    with open("/tmp/.rule") as f:
        assert f.read().startswith("1,0,")
    assert connect(LAN_NS, INTERNET, 8000).startswith("FAIL")

    assert service_main("filtersync", "main", clock=at(0, 18)).returncode == 0
    assert connect(LAN_NS, INTERNET, 8000) == f"isp {WAN_ADDR}"
    with open("/tmp/.rule") as f:
        assert f.read().startswith("0,0,")

    assert service_main("filtersync", "main", clock=at(1, 9)).returncode == 0
    assert connect(LAN_NS, INTERNET, 8000).startswith("FAIL")
    assert fw.get("tod1_enabled") == "1"

    # the cron lines' commands
    with open("/tmp/crontab") as f:
        cron = f.read()
    assert "00 17 * * 1-5 root /sbin/service filter main del 1\n" in cron
    assert service_main("filter", "main", "del", "1").returncode == 0
    assert connect(LAN_NS, INTERNET, 8000) == f"isp {WAN_ADDR}"
    assert service_main("filter", "main", "add", "1").returncode == 0
    assert connect(LAN_NS, INTERNET, 8000).startswith("FAIL")

    # the weekend
    start(fw, clock=at(5, 12))
    assert connect(LAN_NS, INTERNET, 8000) == f"isp {WAN_ADDR}"
    fw.nvram(filter_rule1="", filter_tod1="", filter_ip_grp1="")


def test_a_rule_set_that_fails_leaves_the_router_closed(fw):
    """With the router-only extensions declared present the load fails on this kernel; the
    minimal safe set must keep the WAN out and the LAN working."""
    import os
    import subprocess
    fw.nvram(forward_spec="web:on:tcp:8080>192.168.1.10:8000", remote_management="1",
             remote_ip_any="1", http_wanport="8443")
    env = dict(os.environ, FIREWALL_ASSUME_EXTENSIONS="1")
    mark = fw.mark()
    # the start fails: only the safe set is live
    assert subprocess.run(["service", "firewall", "start"], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0
    journal = "\n".join(fw.since(mark))
    assert "iptables-restore /tmp/.ipt failed" in journal
    assert "minimal safe rule set loaded" in journal
    assert connect(ISP_NS, WAN_ADDR, 8080).startswith("FAIL")
    assert connect(ISP_NS, WAN_ADDR, 8443).startswith("FAIL")
    assert connect(ISP_NS, LAN_HOST, 8000).startswith("FAIL")
    assert connect(LAN_NS, INTERNET, 8000) == f"isp {WAN_ADDR}"
    assert connect(LAN_NS, LAN_ADDR, 80) == f"router-web {LAN_HOST}"
    # a stopped firewall is closed the same way
    start(fw, forward_spec="", remote_management="0")
    assert service_main("firewall", "stop").returncode == 0
    assert connect(ISP_NS, WAN_ADDR, 22).startswith("FAIL")
    assert connect(LAN_NS, INTERNET, 8000) == f"isp {WAN_ADDR}"


def closed_to_the_isp(*targets):
    """The targets (host, port[, source]) that the ISP side reaches, with the answer: [] when
    every one is closed."""
    return [(*target, got) for target, got in zip(targets, connect_all(ISP_NS, targets))
            if not got.startswith("FAIL")]


# The router and the LAN as a host on the ISP side would try them: the router's services on its
# WAN and LAN addresses, the LAN server by routing straight to its address.
EVERYTHING = ((WAN_ADDR, 80), (WAN_ADDR, 22), (WAN_ADDR, 9100), (LAN_ADDR, 80), (LAN_ADDR, 9100),
              (LAN_HOST, 8000))


def test_a_dhcp_wan_with_its_lease_gives_the_results_of_a_static_one(fw):
    with changed(fw, wan_proto="dhcp", wan_ipaddr=WAN_ADDR):
        start(fw)
        assert connect(LAN_NS, INTERNET, 8000) == f"isp {WAN_ADDR}"
        assert connect(LAN_NS, LAN_ADDR, 80) == f"router-web {LAN_HOST}"
        assert closed_to_the_isp(*EVERYTHING) == []
        # the DHCP server's answers reach the client
        assert udp(ISP_NS, WAN_ADDR, 68, ISP_PEER, 67) == f"router-dhcp {ISP_PEER}"
        start(fw, forward_spec="web:on:tcp:8080>192.168.1.10:8000")
        assert connect(ISP_NS, WAN_ADDR, 8080) == f"lan8000 {ISP_PEER}"
    start(fw, forward_spec="")


def test_before_the_first_lease_the_wan_port_takes_nothing_new(fw):
    """No lease yet: the tracking bypass of an address-less WAN must not make the drops dead."""
    with changed(fw, wan_proto="dhcp", wan_ipaddr="0.0.0.0"):
        start(fw)
        assert closed_to_the_isp(*EVERYTHING) == []
        assert udp(ISP_NS, WAN_ADDR, 68, ISP_PEER, 67) == f"router-dhcp {ISP_PEER}"
        assert udp(ISP_NS, WAN_ADDR, 68, ISP_PEER, 1067).startswith("FAIL")
        # the LAN keeps the router
        assert connect(LAN_NS, LAN_ADDR, 80) == f"router-web {LAN_HOST}"
    start(fw)


@pytest.mark.parametrize("proto", ["pppoe", "l2tp", "pptp"])
def test_a_ppp_wan_before_its_link_is_up_closes_the_carrier_port(fw, proto):
    """The PPP face does not exist yet; the port it dials over is the outside all the same."""
    with changed(fw, wan_proto=proto, pppd_pppifname="", pppoe_ifname="", pptp_get_ip=""):
        start(fw)
        assert closed_to_the_isp(*EVERYTHING) == []
        assert udp(ISP_NS, WAN_ADDR, 68, ISP_PEER, 67) == f"router-dhcp {ISP_PEER}"
        # the router's own connections over the carrier (to the tunnel server) get their answers
        assert connect(None, ISP_PEER, 8000) == f"isp {WAN_ADDR}"
        assert connect(LAN_NS, LAN_ADDR, 80) == f"router-web {LAN_HOST}"
    start(fw)


def test_router_mode_forwards_the_lan_and_closes_the_router(fw):
    """wk_mode "router": routing without translation, filtered like the gateway."""
    # a tracking bypass as an earlier run left it
    sh("iptables", "-t", "raw", "-A", "PREROUTING", "-j", "NOTRACK")
    with changed(fw, wk_mode="router", remote_management="1", http_wanport="8443",
                 remote_ip_any="1"):
        start(fw)
        # the LAN host reaches the ISP side under its own address
        assert connect(LAN_NS, INTERNET, 8000) == f"isp {LAN_HOST}"
        # remote management through its WAN port, and nothing else of the router
        assert connect(ISP_NS, WAN_ADDR, 8443) == f"router-web {ISP_PEER}"
        assert closed_to_the_isp(*EVERYTHING) == []
    start(fw)
    assert connect(LAN_NS, INTERNET, 8000) == f"isp {WAN_ADDR}"


def test_a_port_forward_whose_source_cannot_be_read_is_refused(fw):
    source = ISP_PEER + "/32" + "0" * 60  # longer than any source field
    mark = fw.mark()
    with changed(fw, forward_spec=f"web:on:tcp:8080>192.168.1.10:8000:{source}"):
        start(fw)
        assert closed_to_the_isp((WAN_ADDR, 8080, ISP_PEER), (WAN_ADDR, 8080, ISP_OTHER)) == []
        assert [l for l in fw.since(mark) if "forward_spec entry 1" in l], fw.since(mark)
    start(fw)


def test_ipv6_link_local_from_the_wan_reaches_no_router_service(fw):
    with changed(fw, ipv6_enable="1"):
        start(fw)
        wan_ll, lan_ll = link_local(None, fw.wan), link_local(None, "br0")
        link_local(ISP_NS, ISP_IF), link_local(LAN_NS, "eth0")  # the clients' own, usable
        assert connect(ISP_NS, f"{wan_ll}%{ISP_IF}", 9100).startswith("FAIL")
        # the LAN reaches it over link-local, and the WAN neighbour still gets ICMPv6 answers
        assert connect(LAN_NS, f"{lan_ll}%eth0", 9100).startswith("router-other fe80:")
        assert "1 packets received" in sh("busybox", "ping", "-6", "-c", "1", "-W", "2",
                                          f"{wan_ll}%{ISP_IF}", ns=ISP_NS, check=False)
    start(fw)


@pytest.mark.parametrize("wan", [
    dict(),
    dict(wan_proto="dhcp", wan_ipaddr="0.0.0.0"),
    dict(wan_proto="pppoe", pppd_pppifname="", pppoe_ifname=""),
], ids=["static", "dhcp before its lease", "pppoe before its link"])
def test_ipv6_multicast_from_the_wan_reaches_no_router_service(fw, wan):
    """A datagram to all nodes (ff02::1) from a WAN neighbour: no UDP service of the router
    that listens on "::" answers it; from the LAN it does."""
    with changed(fw, ipv6_enable="1", **wan):
        start(fw)
        link_local(None, fw.wan), link_local(None, "br0")
        link_local(ISP_NS, ISP_IF), link_local(LAN_NS, "eth0")
        assert fwlab.udp6(ISP_NS, f"ff02::1%{ISP_IF}", 9100).startswith("FAIL")
        assert fwlab.udp6(LAN_NS, "ff02::1%eth0", 9100).startswith("router-other-udp fe80:")
    start(fw)


@pytest.mark.parametrize("stand_ins", [
    dict(ip6tables_restore="FAILING"),
    dict(ip6tables_restore="HUNG"),
    dict(ip6tables_restore=None),
    dict(ip6tables="HUNG", ip6tables_restore="HUNG"),
], ids=["restore failing", "restore hung", "restore missing", "both hung"])
def test_without_a_working_ip6tables_the_wan_side_is_closed_over_ipv6(fw, stand_ins):
    """ip6tables-restore failing, hanging or missing on the first start of a boot: the IPv6
    filter stays empty with ACCEPT policies, so IPv6 goes off on the WAN port; the start fails
    (and does not wait out a time-out per command), the LAN keeps the router over IPv6. The next
    good start brings IPv6 on the WAN back."""
    import time
    with changed(fw, ipv6_enable="1"):
        start(fw)
        wan_ll, lan_ll = link_local(None, fw.wan), link_local(None, "br0")
        link_local(ISP_NS, ISP_IF), link_local(LAN_NS, "eth0")
        fwlab.open_ipv6_tables()
        began = time.monotonic()
        mark = fw.mark()
        with fwlab.programs(**{name: script and getattr(fwlab, script)
                               for name, script in stand_ins.items()}):
            assert firewall(fw, timeout=60, FIREWALL_TIMEOUT="1") != 0
        assert time.monotonic() - began < 20
        assert f"IPv6 policies not set: IPv6 switched off on {fw.wan}" in "\n".join(
            fw.since(mark))
        assert connect(ISP_NS, f"{wan_ll}%{ISP_IF}", 9100).startswith("FAIL")
        assert connect(LAN_NS, f"{lan_ll}%eth0", 9100).startswith("router-other fe80:")
        start(fw)
        assert link_local(None, fw.wan) == wan_ll
        assert "1 packets received" in sh("busybox", "ping", "-6", "-c", "1", "-W", "2",
                                          f"{wan_ll}%{ISP_IF}", ns=ISP_NS, check=False)
    start(fw)


# An ip6tables-restore on a kernel without the routing header match: every text with such a
# rule refused, the rest loaded by the real program.
REFUSES_RT = """#!/bin/sh
for file; do :; done
if grep -q -- "-m rt " "$file"; then echo "ip6tables-restore: line 2 failed" >&2; exit 1; fi
exec /usr/sbin/ip6tables-legacy-restore "$@"
"""


def test_an_ipv6_rule_the_kernel_refuses_costs_only_itself(fw):
    """The IPv6 rules that ip6tables-restore refuses are left out, each with a log line; the
    rest is live in its order, IPv6 stays on on the WAN, nothing new gets in from it."""
    def filter_rules():
        return [l for l in sh("ip6tables-save", "-t", "filter").splitlines()
                if l.startswith((":", "-A"))]
    with changed(fw, ipv6_enable="1"):
        start(fw)
        full = filter_rules()
        assert any("-m rt " in l for l in full)
        mark = fw.mark()
        with fwlab.programs(ip6tables_restore=REFUSES_RT):
            start(fw)
        journal = "\n".join(fw.since(mark))
        assert journal.count("IPv6 rule left out") == 3, journal
        assert "IPv6 policies not set" not in journal
        assert filter_rules() == [l for l in full if "-m rt " not in l]
        wan_ll, lan_ll = link_local(None, fw.wan), link_local(None, "br0")
        link_local(ISP_NS, ISP_IF), link_local(LAN_NS, "eth0")
        assert connect(ISP_NS, f"{wan_ll}%{ISP_IF}", 9100).startswith("FAIL")
        assert connect(LAN_NS, f"{lan_ll}%eth0", 9100).startswith("router-other fe80:")
    start(fw)


# A forward, the WAN address and port it is reached on, what answers there, and the LAN port the
# forward leads to, which a host routing straight to the LAN address must not reach.
FORWARDS = [
    ("single port", dict(forward_spec="web:on:tcp:8080>192.168.1.10:8000"), WAN_ADDR, 8080,
     "lan8000", (LAN_HOST, 8000)),
    ("port range", dict(forward_port="range:on:tcp:7000:7010>10"), WAN_ADDR, 7000, "lan7000",
     (LAN_HOST, 7000)),
    ("upnp", dict(upnp_enable="1", forward_port0="7011>192.168.1.10:7011:tcp:on:game"), WAN_ADDR,
     7011, "lan7011", (LAN_HOST, 7011)),
    ("dmz", dict(dmz_enable="1", dmz_ipaddr="10"), WAN_ADDR, 9000, "lan9000", (LAN_HOST, 9000)),
    ("one to one", dict(forward_ip="one:on:198.51.100.9:192.168.1.10"), "198.51.100.9", 9000,
     "lan9000", (LAN_HOST, 9000)),
    ("remote management", dict(remote_management="1", http_wanport="8443", remote_ip_any="1"),
     WAN_ADDR, 8443, "router-web", (LAN_ADDR, 80)),
]


@pytest.mark.parametrize("settings, host, port, answer, direct", [f[1:] for f in FORWARDS],
                         ids=[f[0] for f in FORWARDS])
def test_a_forward_takes_only_translated_connections(fw, settings, host, port, answer, direct):
    with changed(fw, **settings):
        start(fw)
        assert connect(ISP_NS, host, port) == f"{answer} {ISP_PEER}"
        assert closed_to_the_isp(direct) == []
    start(fw)
    sh("ip", "addr", "flush", "dev", fw.wan, "label", f"{fw.wan}:*")  # the one-to-one alias


def nothing_new_reaches_from_the_isp():
    """Nothing new from the ISP side reaches the router or the LAN host."""
    assert closed_to_the_isp((WAN_ADDR, 80), (LAN_HOST, 8000)) == []


def test_a_short_path_still_loads_the_rule_set(fw):
    """A caller whose PATH has no sbin directory (a cron job's), on the first firewall start of
    a boot: the programs are found all the same and the whole rule set is loaded."""
    fw.nvram(forward_spec="", remote_management="0")
    fwlab.open_tables()
    assert firewall(fw, PATH="/usr/bin:/bin") == 0
    nothing_new_reaches_from_the_isp()
    assert connect(LAN_NS, INTERNET, 8000) == f"isp {WAN_ADDR}"
    assert fwlab.forwarding() == "1"


def test_a_hung_load_gives_way_to_the_safe_set(fw):
    """An iptables-restore that never ends is stopped after its time-out; the safe set keeps the
    ISP side out, the start fails."""
    fwlab.open_tables()
    mark = fw.mark()
    with fwlab.programs(iptables_restore=fwlab.HUNG_RESTORE):
        status = firewall(fw, timeout=30, FIREWALL_TIMEOUT="1")
    assert status != 0
    journal = "\n".join(fw.since(mark))
    assert "/tmp/.ipt: did not finish within 1 s, stopped" in journal
    assert "minimal safe rule set loaded" in journal
    nothing_new_reaches_from_the_isp()
    assert connect(LAN_NS, INTERNET, 8000) == f"isp {WAN_ADDR}"
    assert connect(LAN_NS, LAN_ADDR, 80) == f"router-web {LAN_HOST}"


def test_when_no_set_loads_the_lan_keeps_the_router(fw):
    """Neither the rule set nor the safe set load (both hang): the last resort closes the ISP
    side by the chains' policies and still lets the LAN reach the router (its DHCP and DNS)."""
    fwlab.open_tables()
    mark = fw.mark()
    with fwlab.programs(iptables_restore=fwlab.HUNG_RESTORE_ALL):
        status = firewall(fw, timeout=60, FIREWALL_TIMEOUT="1")
    assert status != 0
    assert "minimal safe rule set failed" in "\n".join(fw.since(mark))
    assert fwlab.forwarding() == "0"
    nothing_new_reaches_from_the_isp()
    assert connect(LAN_NS, LAN_ADDR, 80) == f"router-web {LAN_HOST}"
    start(fw)


def test_the_safe_set_leaves_no_tracking_bypass(fw):
    """A tracking bypass left in the raw table (here one for TCP, as a user's script might set
    it) must not outlive a failed load: under it nothing is translated and no reply counts as
    part of a connection, so the safe set would cut the LAN off."""
    sh("iptables", "-t", "raw", "-A", "PREROUTING", "-p", "tcp", "-j", "NOTRACK")
    mark = fw.mark()
    assert firewall(fw, FIREWALL_ASSUME_EXTENSIONS="1") != 0
    assert "minimal safe rule set loaded" in "\n".join(fw.since(mark))
    assert "NOTRACK" not in sh("iptables-save", "-t", "raw")
    nothing_new_reaches_from_the_isp()
    assert connect(LAN_NS, INTERNET, 8000) == f"isp {WAN_ADDR}"


def test_without_any_program_to_load_with_nothing_is_forwarded(fw):
    """No iptables program at all: nothing can be loaded, so the start fails and forwarding
    stays off, and the LAN host cannot be reached from the ISP side. (The router's own
    services stay as open as the tables are: without a program nothing can close them.)"""
    fwlab.open_tables()
    with fwlab.programs(iptables_restore=None, iptables=None):
        status = firewall(fw)
    assert status != 0
    assert fwlab.forwarding() == "0"
    assert connect(ISP_NS, LAN_HOST, 8000).startswith("FAIL")
    start(fw)  # the programs are back: the whole rule set again
    assert fwlab.forwarding() == "1"


def test_what_a_local_user_leaves_at_the_loaders_log_files(fw):
    """A FIFO at the rule set's log and a link to a file of root's at the safe set's, left by
    another user before the first start of a boot: the start neither hangs nor writes through
    the link, and the whole rule set keeps the ISP side out."""
    import os
    import stat
    victim = fwlab.LAB + "/victim"
    with open(victim, "w") as f:
        f.write("precious\n")
    for name in ("/tmp/.ipt.log", "/tmp/.ipt.safe.log"):
        if os.path.lexists(name):
            os.unlink(name)
    fwlab.as_intruder("mkfifo", "/tmp/.ipt.log")
    fwlab.as_intruder("ln", "-s", victim, "/tmp/.ipt.safe.log")
    fwlab.open_tables()
    assert firewall(fw, timeout=30) == 0
    nothing_new_reaches_from_the_isp()
    assert connect(LAN_NS, INTERNET, 8000) == f"isp {WAN_ADDR}"
    # a load that fails writes its messages, and the safe set's, into files of root's
    mark = fw.mark()
    assert firewall(fw, timeout=30, FIREWALL_ASSUME_EXTENSIONS="1") != 0
    assert "minimal safe rule set loaded" in "\n".join(fw.since(mark))
    nothing_new_reaches_from_the_isp()
    assert connect(LAN_NS, LAN_ADDR, 80) == f"router-web {LAN_HOST}"
    with open(victim) as f:
        assert f.read() == "precious\n"
    st = os.lstat("/tmp/.ipt.log")  # the failed load's messages, in a file of root's
    assert stat.S_ISREG(st.st_mode) and st.st_uid == 0 and st.st_size > 0
    start(fw)


def test_directories_a_local_user_leaves_at_the_rule_files(fw):
    """Another user's directories at the paths of the rule set and of the safe set: the start
    still loads the whole rule set, the LAN keeps the router and the ISP side stays out."""
    import os
    for name in ("/tmp/.ipt", "/tmp/.ipt.safe"):
        if os.path.lexists(name):
            os.unlink(name)
        fwlab.as_intruder("mkdir", name)
    fwlab.open_tables()
    mark = fw.mark()
    assert firewall(fw) == 0
    assert "/tmp/.ipt loaded" in "\n".join(fw.since(mark))
    nothing_new_reaches_from_the_isp()
    assert connect(LAN_NS, LAN_ADDR, 80) == f"router-web {LAN_HOST}"
    assert connect(LAN_NS, INTERNET, 8000) == f"isp {WAN_ADDR}"
    # the safe set, when the rule set fails
    assert firewall(fw, FIREWALL_ASSUME_EXTENSIONS="1") != 0
    assert "minimal safe rule set loaded" in "\n".join(fw.since(mark))
    assert connect(LAN_NS, LAN_ADDR, 80) == f"router-web {LAN_HOST}"
    start(fw)
