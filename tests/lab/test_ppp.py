"""PPP WAN in the lab. This kernel has no PPP, so no session can come up here; what is real and
what stands in:

  real       the PPPoE discovery (PADI, PADO, PADR, PADS) from the router's WAN port to a real
             pppoe-server in the ISP namespace, made by Debian's PPPoE client with the device,
             service name and Host-Uniq of the options file the router wrote;
             the L2TP tunnel and call from the router's real xl2tpd, started by the router with
             its generated configuration and called through its control pipe, to a real xl2tpd
             LNS in the ISP namespace (xl2tpd then starts pppd, the stage's fake one);
             the DHCP carriers (udhcpc against the ISP's dnsmasq), the routes, the resolver files,
             the firewall loaded by iptables-restore, and packets from the LAN host through it;
  stand-in   pppd itself (the stage's fake tool), and the PPP interface: "ppp0" is a veth whose far
             end, in the ISP namespace, holds the ISP's end of the link. The callbacks are run
             exactly as pppd runs them: "/tmp/ppp/ip-up" and "/tmp/ppp/ip-down" (links to
             /sbin/rc) with pppd's arguments and an environment of pppd's variables only (and
             SERVICE_JOURNAL, the lab's own window on what the router does).

The scenarios build on each other and run in file order.
"""
import os
import re
import signal
import subprocess
import time

import pytest

import fwlab
from conftest import ISP_ADDR, ISP_DNS, ISP_IF, ISP_NS, JOURNAL, LAB, sh
from fwlab import INTERNET, LAN_ADDR, LAN_NS

PPP_LOCAL = "203.0.113.20"   # the router's address on the link, from the ISP's pool
PPP_PEER = "203.0.113.254"   # the ISP's end of the link
ISP_PPP = "ppp-isp"          # the far end of the PPP interface's stand-in
AC_NAME, SERVICE, HOST_UNIQ = "isp-ac", "isp-service", "0a1b2c3d"
TUNNEL_SERVER = "198.51.100.10"  # the ISP's PPTP and L2TP server


def default_routes():
    return [l for l in sh("ip", "route", "show", "default").splitlines() if l]


def nameservers():
    with open("/tmp/resolv.conf") as f:
        return [l.split()[1] for l in f.read().splitlines() if l.startswith("nameserver")]


def read(path):
    with open(path) as f:
        return f.read()


def pppd_script(name, *args, **env):
    """A script of pppd's as pppd runs it: its arguments (interface, tty, speed, local and remote
    address, ipparam) and an environment of pppd's variables only; stdio on /dev/null (pppd's
    own). Its exit status."""
    environment = {"IFNAME": "ppp0", "DEVICE": "/dev/pts/3", "SPEED": "0", "ORIG_UID": "0",
                   "PPPLOGNAME": "root", "PPPD_PID": "4242", "SERVICE_JOURNAL": JOURNAL}
    environment.update(env)
    argv = [f"/tmp/ppp/{name}", "ppp0", "/dev/pts/3", "0", PPP_LOCAL, PPP_PEER, ""]
    with open(LAB + "/callbacks.log", "a") as log:
        return subprocess.run(argv, env=environment, stdin=subprocess.DEVNULL, stdout=log,
                              stderr=log, timeout=120).returncode


def link_up(router, **env):
    values = {"IPLOCAL": PPP_LOCAL, "IPREMOTE": PPP_PEER, "DNS1": ISP_DNS[0], "DNS2": ISP_DNS[1]}
    values.update(env)
    mark = router.mark()
    assert pppd_script("ip-up", **values) == 0, router.since(mark)
    return mark


def link_down(router, **env):
    mark = router.mark()
    # pppd takes the script's 1 for the completed run
    assert pppd_script("ip-down", CONNECT_TIME="60", **env) == 1, router.since(mark)
    return mark


def ppp_face():
    """The PPP interface as pppd makes it, with its far end at the ISP: a veth pair that acts as a
    point-to-point link (no ARP, one MAC address at both ends, so that whatever next hop a route
    names, a packet reaches the far end, as on a PPP link)."""
    sh("ip", "link", "add", "ppp0", "type", "veth", "peer", "name", ISP_PPP)
    sh("ip", "link", "set", ISP_PPP, "address", read("/sys/class/net/ppp0/address").strip())
    sh("ip", "link", "set", ISP_PPP, "netns", ISP_NS)
    sh("ip", "link", "set", "ppp0", "arp", "off", "up")
    sh("ip", "link", "set", ISP_PPP, "arp", "off", ns=ISP_NS)
    sh("ip", "addr", "add", PPP_PEER, "peer", PPP_LOCAL, "dev", ISP_PPP, ns=ISP_NS)
    sh("ip", "link", "set", ISP_PPP, "up", ns=ISP_NS)


def no_ppp_face():
    subprocess.run(["ip", "link", "del", "ppp0"], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def reaches_internet():
    """What the ISP's far server saw of a connection from the LAN host: "internet <source>"."""
    return fwlab.connect(LAN_NS, INTERNET, 8000)


def fresh_start(router, **settings):
    router.service("wan", "stop")
    no_ppp_face()
    sh("nvram", "unset", "dhcpc_done")
    router.nvram(**settings)
    mark = router.mark()
    assert router.service("wan_boot", "start") == 0, router.since(mark)
    return mark


class IspDaemons:
    """The ISP's PPPoE server and L2TP network server, under names of their own (the router
    stops daemons by name)."""

    def __init__(self):
        self.lns = None

    def start_pppoe_server(self):
        sh("pppoe-server", "-I", ISP_IF, "-C", AC_NAME, "-S", SERVICE, "-L", PPP_PEER, "-R",
           PPP_LOCAL, "-q", "/bin/true", "-X", LAB + "/pppoe-server.pid", ns=ISP_NS)

    def stop_pppoe_server(self):
        try:
            os.kill(int(read(LAB + "/pppoe-server.pid").split()[0]), 15)
        except (OSError, ValueError):
            pass

    def start_lns(self):
        conf = LAB + "/lns.conf"
        with open(conf, "w") as f:
            f.write(f"[global]\nport = 1701\nlisten-addr = {TUNNEL_SERVER}\n"
                    f"[lns default]\nip range = {PPP_LOCAL}-{PPP_LOCAL}\nlocal ip = {PPP_PEER}\n"
                    "require authentication = no\nrefuse chap = yes\nrefuse pap = yes\n"
                    "name = isp-lns\nlength bit = yes\n")
        prog = LAB + "/isp-xl2tpd"
        if not os.path.lexists(prog):
            os.symlink("/usr/sbin/xl2tpd", prog)
        self.log = LAB + "/lns.log"
        self.lns = subprocess.Popen(
            ["ip", "netns", "exec", ISP_NS, prog, "-D", "-c", conf, "-p", LAB + "/lns.pid",
             "-C", LAB + "/lns-control"], stdin=subprocess.DEVNULL,
            stdout=open(self.log, "w"), stderr=subprocess.STDOUT)
        end = time.monotonic() + 10
        while "Listening on" not in read(self.log):
            assert self.lns.poll() is None and time.monotonic() < end, read(self.log)
            time.sleep(0.05)

    def stop_lns(self):
        if self.lns and self.lns.poll() is None:
            self.lns.terminate()
            self.lns.wait(timeout=10)


@pytest.fixture(scope="module")
def ppp(lab):
    router, isp = lab
    fwlab.pin_legacy_iptables()
    fwlab.build_lan()
    sh("ip", "addr", "add", f"{TUNNEL_SERVER}/24", "dev", ISP_IF, ns=ISP_NS)
    sh("ip", "route", "add", "192.168.1.0/24", "via", PPP_LOCAL, ns=ISP_NS, check=False)
    servers = fwlab.Servers()
    servers.start(ISP_NS, INTERNET, 8000, "internet")
    isp.start_dnsmasq()
    daemons = IspDaemons()
    router.nvram(lan_ifname="br0", lan_ipaddr=LAN_ADDR, lan_netmask="255.255.255.0",
                 lan_proto="static", dnsmasq_enable="0", filter="on", block_wan="1",
                 ipv6_enable="0", log_enable="0", remote_management="0", forward_spec="",
                 forward_port="", static_route="", pbr_rule="", wan_dns="",
                 ppp_username="lab", ppp_passwd="lab secret", ppp_demand="0",
                 ppp_traffic="1", ppp_byte_in="0", ppp_byte_out="0")
    yield router, isp, daemons
    servers.stop()
    daemons.stop_pppoe_server()
    daemons.stop_lns()
    router.service("wan", "stop")
    no_ppp_face()
    fwlab.teardown()


# ---------------------------------------------------------------- PPPoE

def test_pppoe_discovery_for_real_with_the_generated_settings(ppp):
    router, isp, daemons = ppp
    daemons.start_pppoe_server()
    mark = fresh_start(router, wan_proto="pppoe", pppoe_service=SERVICE, pppoe_host_uniq=HOST_UNIQ)
    lines = router.since(mark)
    assert "run pppd file /tmp/ppp/options.pppoe" in lines
    assert os.stat("/tmp/ppp/options.pppoe").st_mode & 0o777 == 0o600
    assert os.stat("/tmp/ppp").st_mode & 0o777 == 0o700
    assert os.readlink("/tmp/ppp/ip-up") == os.readlink("/tmp/ppp/ip-down") == "/sbin/rc"
    options = read("/tmp/ppp/options.pppoe")
    nic = re.search(r"^nic-(\S+)$", options, re.M).group(1)
    service = re.search(r'rp_pppoe_service "([^"]*)"', options).group(1)
    uniq = re.search(r"host-uniq (\S+)", options).group(1)
    assert (nic, service, uniq) == (router.wan, SERVICE, HOST_UNIQ)

    # Debian's PPPoE client, on the device and with the tags of the file: the whole discovery
    # ends in a session of the ISP's server, whose Ethernet address it names.
    out = sh("pppoe", "-d", "-I", nic, "-S", service, "-W", uniq, "-t", "3")
    with open(f"/sys/class/net/{router.wan}/address") as f:
        assert f.read()  # (the router's own port)
    isp_mac = re.search(r"link/ether (\S+)", sh("ip", "link", "show", ISP_IF, ns=ISP_NS)).group(1)
    assert re.fullmatch(rf"\d+:{isp_mac}\n", out), out
    offers = sh("pppoe", "-A", "-I", nic, "-S", service, "-t", "3")
    assert f"Access-Concentrator: {AC_NAME}" in offers and f"Service-Name: {SERVICE}" in offers
    # A service the ISP does not offer gets no offer: the answers are the server's.
    other = sh("pppoe", "-A", "-I", nic, "-S", "no-such-service", "-t", "1")
    assert "Timeout waiting for PADO packets" in other, other


def test_pppoe_link_up_completes_the_wan_on_the_ppp_face(ppp):
    router, isp, daemons = ppp
    ppp_face()
    before = router.get("wan_ipaddr")
    mark = link_up(router, AC_NAME=AC_NAME, SRV_NAME=SERVICE)
    lines = router.since(mark)
    assert router.get("wanup") == "1"
    assert (router.get("wan_ipaddr"), router.get("wan_netmask")) == (PPP_LOCAL, "255.255.255.255")
    assert router.get("wan_ipaddr_buf") == (before or "")
    assert router.get("wan_gateway") == PPP_PEER
    assert router.get("pppoe_ifname") == router.get("pppd_pppifname") == "ppp0"
    assert router.get("ppp_get_ac") == AC_NAME and router.get("ppp_get_srv") == SERVICE
    assert read("/tmp/ppp/link") == "ppp0"
    assert default_routes()[0].startswith(f"default via {PPP_PEER} dev ppp0"), default_routes()
    assert nameservers() == list(ISP_DNS)
    assert router.get("wan_get_dns") == " ".join(ISP_DNS)
    # The firewall restarted on the PPP face: the LAN host reaches the ISP's far side, its
    # connections translated to the link's address.
    assert "crumb start_firewall" in lines
    assert f"-o ppp0 -j SNAT --to-source {PPP_LOCAL}" in sh("iptables", "-t", "nat", "-S")
    assert reaches_internet() == f"internet {PPP_LOCAL}"


def test_pppoe_link_down(ppp):
    router, isp, daemons = ppp
    mark = link_down(router, BYTES_SENT="1000", BYTES_RCVD="5000")
    assert not os.path.exists("/tmp/ppp/link")
    assert router.get("wanup") == "0"
    assert router.get("pppoe_ifname") == router.get("pppd_pppifname") == ""
    assert (router.get("ppp_byte_in"), router.get("ppp_byte_out")) == ("5000", "1000")
    assert int(router.get("ppp_byte_stamp")) > 1087818159
    assert [l for l in router.since(mark) if l.startswith("run listen")] == []  # no demand link


def test_refused_link_up_changes_nothing(ppp):
    """A link-up whose values cannot be pppd's (a command after the address, an address in the
    LAN): refused with a log line, nothing changed, no completion."""
    router, isp, daemons = ppp
    for env in ({"IPLOCAL": "203.0.113.20;reboot"}, {"IPREMOTE": "192.168.1.10"},
                {"IFNAME": "ppp0 -j ACCEPT"}):
        values = {"IPLOCAL": PPP_LOCAL, "IPREMOTE": PPP_PEER, **env}
        before = {k: router.get(k) for k in ("wan_ipaddr", "wan_gateway", "wan_iface", "wanup")}
        routes = default_routes()
        mark = router.mark()
        assert pppd_script("ip-up", **values) == 22
        lines = router.since(mark)
        assert [l for l in lines if l.startswith("log ppp:") and "refused" in l], lines
        assert [l for l in lines if l.startswith(("run ", "crumb wan_done"))] == [], lines
        assert {k: router.get(k) for k in before} == before
        assert default_routes() == routes and not os.path.exists("/tmp/ppp/link")


def test_wan_stop_takes_away_what_the_start_made(ppp):
    """The daemons for real (the stage's fake pppd and redial, staying up under their names)."""
    router, isp, daemons = ppp
    os.makedirs("/tmp/fakes", exist_ok=True)
    for name in ("pppd", "redial"):
        with open(f"/tmp/fakes/{name}", "w") as f:
            f.write("daemon 1\n")
    try:
        fresh_start(router, wan_proto="pppoe", ppp_redialperiod="40")
        assert sh("pidof", "pppd", check=False).split() and sh("pidof", "redial", check=False).split()
        assert os.readlink("/tmp/ppp/redial") == "/sbin/redial"
        link_up(router)
        router.service("wan", "stop")
        assert sh("pidof", "pppd", check=False) == "" and sh("pidof", "redial", check=False) == ""
        assert not os.path.exists("/tmp/ppp/link")
        assert router.get("wanup") == "0"
    finally:
        for name in ("pppd", "redial"):
            os.unlink(f"/tmp/fakes/{name}")
        no_ppp_face()


# ---------------------------------------------------------------- the tunnels on a DHCP carrier

def test_pptp_on_a_dhcp_carrier(ppp):
    router, isp, daemons = ppp
    mark = fresh_start(router, wan_proto="pptp", pptp_use_dhcp="1", pptp_server_name=TUNNEL_SERVER,
                       pptp_encrypt="1")
    lines = router.since(mark)
    assert "crumb dhcpc bound" in lines and router.get("dhcpc_done") == "1"
    assert "run pppd file /tmp/ppp/options.pptp" in lines
    assert (f'pty "pptp {TUNNEL_SERVER} --localbind {router.get("wan_ipaddr")} --nolaunchpppd'
            in read("/tmp/ppp/options.pptp"))
    assert sh("ip", "route", "show", TUNNEL_SERVER).startswith(f"{TUNNEL_SERVER} via {ISP_ADDR}")
    carrier_gw = router.get("wan_gateway_buf")
    assert carrier_gw == ISP_ADDR

    ppp_face()
    mark = link_up(router)
    lines = router.since(mark)
    assert router.get("pptp_get_ip") == PPP_LOCAL
    assert router.get("wan_gateway") == PPP_PEER
    assert "run route del default" in lines
    assert read("/tmp/ppp/link") == "ppp0"
    assert "crumb start_firewall" in lines
    assert " dev ppp0 " in default_routes()[0], default_routes()
    assert reaches_internet() == f"internet {PPP_LOCAL}"

    mark = link_down(router)
    lines = router.since(mark)
    # The carrier's gateway back, and its own traffic translated.
    assert router.get("wan_gateway") == ISP_ADDR
    assert f"run route add default gw {ISP_ADDR}" in lines
    assert default_routes()[0].startswith(f"default via {ISP_ADDR} dev {router.wan}")
    assert f"-A POSTROUTING -o {router.wan} -j MASQUERADE" in sh("iptables", "-t", "nat", "-S")
    no_ppp_face()


def test_l2tp_tunnel_for_real_and_its_callbacks(ppp):
    router, isp, daemons = ppp
    daemons.start_lns()
    os.makedirs("/tmp/fakes", exist_ok=True)
    with open("/tmp/fakes/journal", "w"):
        pass
    # Both xl2tpd run pppd (the stand-in) for the call and close the call when it ends: it stays,
    # as a pppd does, or the LNS's ending one takes the call down before the router's xl2tpd has
    # handed it over, and the router's next try comes only after its redial time.
    with open("/tmp/fakes/pppd", "w") as f:
        f.write("foreground 1\n")
    try:
        l2tp_call_and_callbacks(router, daemons)
    finally:
        os.unlink("/tmp/fakes/pppd")
        for pid in sh("pidof", "pppd", check=False).split():
            os.kill(int(pid), signal.SIGTERM)


def l2tp_call_and_callbacks(router, daemons):
    mark = fresh_start(router, wan_proto="l2tp", l2tp_use_dhcp="1", l2tp_server_name=TUNNEL_SERVER)
    router.wait_for("the L2TP start", lambda: router.get("dhcpc_done") == "1")
    assert router.get("l2tp_server_ip") == TUNNEL_SERVER
    assert sh("ip", "route", "show", TUNNEL_SERVER).startswith(f"{TUNNEL_SERVER} via {ISP_ADDR}")
    # The router's own xl2tpd, on its generated files, called through its pipe: the tunnel and
    # the call come up with the ISP's LNS, and xl2tpd hands the call to pppd with the options
    # file the router wrote.
    router.wait_for("the tunnel", lambda: "Connection established" in read(daemons.log), timeout=20)
    router.wait_for("the call", lambda: "Call established" in read(daemons.log), timeout=20)
    try:
        router.wait_for("pppd for the call", lambda: "/tmp/ppp/options.l2tp" in read("/tmp/fakes/journal"))
    except AssertionError as e:  # what both ends did, for the one who reads the failure
        raise AssertionError(f"{e}\n/tmp/fakes/journal:\n{read('/tmp/fakes/journal')}\n"
                             f"LNS log:\n{read(daemons.log)[-3000:]}") from None
    assert re.search(r"^fake \S*pppd .* name lab file /tmp/ppp/options\.l2tp$", read("/tmp/fakes/journal"),
                     re.M), read("/tmp/fakes/journal")

    ppp_face()
    mark = link_up(router)
    assert router.get("l2tp_get_ip") == PPP_LOCAL and router.get("wanup") == "1"
    # (the static routes take the tunnel's own address for the gateway: any next hop does on a
    # point-to-point link)
    assert " dev ppp0 " in default_routes()[0], default_routes()
    assert reaches_internet() == f"internet {PPP_LOCAL}"

    link_down(router)
    assert router.get("wan_get_dns") == "" and nameservers() == []
    assert router.get("wan_gateway") == ISP_ADDR
    assert default_routes()[0].startswith(f"default via {ISP_ADDR} dev {router.wan}")
    assert sh("ip", "route", "show", TUNNEL_SERVER) == ""
    daemons.stop_lns()
    no_ppp_face()


def test_dual_access_pppoe_on_a_dhcp_carrier(ppp):
    router, isp, daemons = ppp
    mark = fresh_start(router, wan_proto="pppoe_dual", pptp_use_dhcp="1", pppoe_service="")
    router.wait_for("the PPPoE start", lambda: "run pppd file /tmp/ppp/options.pppoe" in
                    router.since(mark))
    assert f"\nnic-{router.wan}\n" in read("/tmp/ppp/options.pppoe")
    carrier = router.get("wan_ipaddr")
    ppp_face()
    link_up(router)
    assert router.get("wan_ipaddr") == PPP_LOCAL and router.get("wan_ipaddr_buf") == carrier
    assert router.get("pppoe_ifname") == "ppp0" and router.get("wanup") == "1"
    assert reaches_internet() == f"internet {PPP_LOCAL}"
    link_down(router)
    assert router.get("wanup") == "0"
    no_ppp_face()
