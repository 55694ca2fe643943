"""IPv6 by prefix delegation, with real daemons: the ISP's dhcp6s delegates a /56 to the router's
DUID; the router's dhcp6c (its generated configuration) obtains it, `dhcp6c_state` (the client's
event script) records it, radvd (its generated configuration) announces it on br0, and the LAN
host takes a global address by SLAAC and reaches the ISP over IPv6 through the router, with the
IPv6 firewall in place. The scenarios build on each other and run in file order.

    lanhost eth0 (SLAAC) --- br0 [router] ixp1 (link-local) --- isp0 2001:db8:ffff::1 [isp]
                                                                dhcp6s: 2001:db8:100::/56

Debian's dhcp6c keeps its DUID in /var/lib/dhcpv6, the router's in /var: a link stands for the
router's build, so that the DUID the ISP delegates to is the one the router wrote.
"""
import os
import time

import pytest

import fwlab
from conftest import ISP_ADDR6, ISP_DNS6, ISP_IF, ISP_NS, LAB, sh
from fwlab import LAN_NS, connect, global_addresses, link_local, wait_until

DUID = "00:03:00:01:02:00:5e:10:00:00"  # link-layer DUID of the router's MAC (conftest)
PREFIX_A, PREFIX_B = "2001:db8:100::", "2001:db8:200::"
ISP_PORT, LAN_PORT, ROUTER_PORT = 8600, 8601, 8602
RENEW_WAIT = 45  # the client renews 18 s after a reply at the soonest


def lan_host_address(prefix):
    """The LAN host's usable global address in prefix/64, or None."""
    for a in global_addresses(LAN_NS, "eth0"):
        if a.startswith(prefix.rstrip(":") + ":"):
            return a
    return None


def wait_for_lan_host(prefix, timeout=30):
    assert wait_until(lambda: lan_host_address(prefix), timeout), \
        f"no address from {prefix}/64 on the LAN host: " + sh("ip", "-6", "addr", ns=LAN_NS)
    return lan_host_address(prefix)


def route_to_router(prefix, wan_ll):
    """The ISP routes the delegated prefix to the router (a real ISP's server does so)."""
    sh("ip", "-6", "route", "replace", prefix + "/56", "via", wan_ll, "dev", ISP_IF, ns=ISP_NS)


def state_events(router, mark):
    return [l for l in router.since(mark) if l == "debug call main for dhcp6c_state"]


def event_finished():
    """No `service dhcp6c_state main` runs any more."""
    for d in os.listdir("/proc"):
        try:
            if d.isdigit() and b"dhcp6c_state" in open(f"/proc/{d}/cmdline", "rb").read():
                return False
        except OSError:
            pass
    return True


def journal_the_event_script():
    """dhcp6c runs its script with its own variables only: a wrapper in the lab's throw-away
    root puts the journal back into the event's environment (and nothing else: the event
    script has no PATH of its own)."""
    real = f"{LAB}/bin/dhcp6c-state"
    os.makedirs(os.path.dirname(real), exist_ok=True)
    if not os.path.lexists(real):
        os.symlink(os.path.realpath("/sbin/rc"), real)
    script = os.path.realpath("/sbin/dhcp6c-state")
    os.unlink(script)
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\nSERVICE_JOURNAL={LAB}/journal exec {real} \"$@\"\n")
    os.chmod(script, 0o755)


def radvd_conf():
    with open("/tmp/radvd.conf") as f:
        return f.read()


def pid_of(name):
    out = sh("pidof", name, check=False).split()
    return out[0] if out else None


@pytest.fixture(scope="module")
def v6(lab):
    router, isp = lab
    fwlab.build(router)
    journal_the_event_script()
    os.makedirs("/var/lib/dhcpv6", exist_ok=True)
    if not os.path.lexists("/var/lib/dhcpv6/dhcp6c_duid"):
        os.symlink("/var/dhcp6c_duid", "/var/lib/dhcpv6/dhcp6c_duid")
    sh("ip", "-6", "addr", "add", f"{ISP_ADDR6}/64", "dev", ISP_IF, "nodad", ns=ISP_NS)
    for ns, ifname in ((ISP_NS, ISP_IF), (LAN_NS, "eth0")):
        link_local(ns, ifname)
    isp.start_dhcp6s(PREFIX_A + "/56", DUID)
    servers = fwlab.Servers()
    servers.start(ISP_NS, "::", ISP_PORT, "isp6")
    servers.start(LAN_NS, "::", LAN_PORT, "lan6")
    servers.start(None, "::", ROUTER_PORT, "router6")
    router.nvram(ipv6_enable="1", ipv6_typ="ipv6pd", ipv6_pf_len="56", dhcp6c_custom="0",
                 radvd_enable="1", radvd_custom="0", dhcp6s_enable="0", ipv6_mtu="", wan_mtu="1500")
    assert router.service("ipv6", "start") == 0
    mark = router.mark()
    router.service("wan_boot", "start")
    # the WAN port's link-local address, once the WAN bring-up has given the port its MAC
    wan_ll = link_local(None, router.wan)
    route_to_router(PREFIX_A, wan_ll)
    route_to_router(PREFIX_B, wan_ll)
    yield router, isp, mark
    servers.stop()
    for name in ("dhcp6c", "radvd"):
        router.service(name, "stop")
    isp.stop_dhcp6s()
    router.nvram(ipv6_enable="0")
    router.service("firewall", "start")
    fwlab.teardown()


def test_the_delegated_prefix_reaches_the_lan_host(v6):
    router, isp, mark = v6
    router.wait_for("the delegated prefix", lambda: router.get("ipv6_prefix") == PREFIX_A)
    # the client's reply went through its event script into the settings
    assert state_events(router, mark)
    assert router.get("ipv6_get_dns") == " ".join(ISP_DNS6)
    assert router.get("ipv6_get_domain") == "isp.example"
    rtr = router.get("ipv6_rtr_addr")
    assert rtr.startswith("2001:db8:100:0:"), rtr
    assert wait_until(lambda: rtr in global_addresses(None, "br0")), rtr
    # the ISP delegated to the DUID the router wrote
    with open(f"{LAB}/dhcp6s.log") as f:
        assert f"duid={DUID}, type=PD" in f.read()
    assert wait_until(lambda: f" prefix {PREFIX_A}/64 " in radvd_conf())
    host = wait_for_lan_host(PREFIX_A)
    # IPv6 is routed, not translated: the ISP sees the LAN host's own address
    assert connect(LAN_NS, ISP_ADDR6, ISP_PORT) == f"isp6 {host}"
    # the learnt name server is announced on the LAN
    assert f"RDNSS {ISP_DNS6[0]}" in radvd_conf()


def test_nothing_unsolicited_comes_in_from_the_isp(v6):
    router, _, _ = v6
    host = wait_for_lan_host(PREFIX_A)
    rtr = router.get("ipv6_rtr_addr")
    # the listeners answer the LAN
    assert connect(LAN_NS, host, LAN_PORT) == f"lan6 {host}"
    assert connect(LAN_NS, rtr, ROUTER_PORT) == f"router6 {host}"
    assert connect(ISP_NS, host, LAN_PORT).startswith("FAIL")
    assert connect(ISP_NS, rtr, ROUTER_PORT).startswith("FAIL")
    # it is the firewall that keeps them out: without its IPv6 rules the ISP gets through
    sh("ip6tables", "-P", "FORWARD", "ACCEPT")
    sh("ip6tables", "-F", "FORWARD")
    try:
        assert connect(ISP_NS, host, LAN_PORT) == f"lan6 {ISP_ADDR6}"
    finally:
        router.service("firewall", "start")
    assert connect(ISP_NS, host, LAN_PORT).startswith("FAIL")
    assert connect(LAN_NS, ISP_ADDR6, ISP_PORT) == f"isp6 {host}"


def test_a_renew_with_the_same_prefix_changes_nothing(v6):
    router, _, _ = v6
    pids = {name: pid_of(name) for name in ("radvd", "dhcp6c")}
    assert all(pids.values()), pids
    settings = {k: router.get(k) for k in ("ipv6_prefix", "ipv6_rtr_addr", "ipv6_get_dns",
                                           "ipv6_get_domain")}
    mark = router.mark()
    router.wait_for("a renew's event", lambda: state_events(router, mark), timeout=RENEW_WAIT)
    assert wait_until(event_finished, 10)
    lines = router.since(mark)
    assert [l for l in lines if l.startswith("run ") or "radvd" in l or "dhcp6s" in l] == [], lines
    assert {name: pid_of(name) for name in pids} == pids
    assert {k: router.get(k) for k in settings} == settings


def test_a_changed_prefix_moves_the_lan(v6):
    router, isp, _ = v6
    old = wait_for_lan_host(PREFIX_A)
    isp.start_dhcp6s(PREFIX_B + "/56", DUID)
    # at its next renew the client learns that its binding is gone and gets the new prefix
    router.wait_for("the new prefix", lambda: router.get("ipv6_prefix") == PREFIX_B,
                    timeout=RENEW_WAIT)
    assert router.get("ipv6_rtr_addr").startswith("2001:db8:200:0:")
    assert wait_until(lambda: f" prefix {PREFIX_B}/64 " in radvd_conf())
    host = wait_for_lan_host(PREFIX_B)
    assert connect(LAN_NS, ISP_ADDR6, ISP_PORT, src=host) == f"isp6 {host}"
    assert connect(ISP_NS, host, LAN_PORT).startswith("FAIL")
    assert old != host
