"""OpenVPN tunnels with real packets: the router between the ISP and a LAN host (fwlab's lab),
Debian's openvpn on both ends over the kernel's tun, certificates made here with openssl.

- The router as server: a client in the ISP namespace connects to the router's WAN address,
  gets an address of the server's pool, reaches the LAN host through the tunnel; the server's
  password check admits the right password and refuses a wrong one.
- The router as client of a server in the ISP namespace: the policy rule sends the chosen LAN
  host through the tunnel (another LAN source keeps the WAN), the kill switch stops that host's
  traffic when the tunnel is down, the stop removes every rule and file the start made.

The ISP's openvpn runs under a name of its own ("isp-openvpn"): the router stops its daemons by
name, and sees every process of the lab."""
import os
import re
import signal
import subprocess

import pytest

import fwlab
from fwlab import (INTERNET, ISP_OTHER, ISP_PEER, LAN_HOST, LAN_NS, WAN_ADDR, connect, firewall,
                   resolve, wait_until)
from conftest import ISP_NS, LAB, nameservers, sh

OPENVPN = "/usr/sbin/openvpn"
ISP_OPENVPN = LAB + "/isp-openvpn"
POOL = "192.0.2"                 # the router's server pool 192.0.2.0/24
ISP_TUNNEL = "203.0.113.64"      # the ISP server's tunnel network, /26
ISP_TUNNEL_GW = "203.0.113.65"
OTHER_LAN_HOST = "192.168.1.11"  # a second LAN source, not in the policy
VPN_DNS = "203.0.113.53"         # the name server the ISP's VPN server pushes


def pem(path):
    with open(path) as f:
        return f.read()


def make_certificates(d):
    """A CA, a server and a client certificate (EC P-256: quick to make)."""
    os.makedirs(d, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    sh("openssl", "req", "-x509", *ec, "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.crt",
       "-days", "3", "-subj", "/CN=lab-ca")
    for name, usage in (("server", "serverAuth"), ("client", "clientAuth")):
        with open(f"{d}/{name}.ext", "w") as f:
            f.write(f"basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyAgreement\n"
                    f"extendedKeyUsage={usage}\n")
        sh("openssl", "req", *ec, "-keyout", f"{d}/{name}.key", "-out", f"{d}/{name}.csr",
           "-subj", f"/CN={name}")
        sh("openssl", "x509", "-req", "-in", f"{d}/{name}.csr", "-CA", f"{d}/ca.crt", "-CAkey",
           f"{d}/ca.key", "-CAcreateserial", "-out", f"{d}/{name}.crt", "-days", "3",
           "-extfile", f"{d}/{name}.ext")


class IspOpenvpn:
    """openvpn in the ISP namespace, named isp-openvpn, logging to a file of the lab."""

    def __init__(self, name, conf):
        if not os.path.lexists(ISP_OPENVPN):
            os.symlink(OPENVPN, ISP_OPENVPN)
        self.log = f"{LAB}/{name}.log"
        path = f"{LAB}/{name}.conf"
        with open(path, "w") as f:
            f.write(conf)
        if os.path.exists(self.log):
            os.unlink(self.log)
        self.proc = subprocess.Popen(["ip", "netns", "exec", ISP_NS, ISP_OPENVPN, "--config", path,
                                      "--log", self.log], stdin=subprocess.DEVNULL)

    def text(self):
        try:
            with open(self.log) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_for(self, what, timeout=20):
        assert wait_until(lambda: what in self.text() or self.proc.poll() is not None, timeout), \
            f"isp openvpn: no {what!r}\n{self.text()}"
        return what in self.text()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=10)


@pytest.fixture(scope="module")
def vpn(lab):
    router, _ = lab
    if not os.path.exists(OPENVPN):
        pytest.fail("openvpn is missing: run scripts/install-deps.sh")
    fwlab.build(router)
    certs = LAB + "/certs"
    make_certificates(certs)
    # the ISP reaches the LAN only through a tunnel here
    sh("ip", "route", "del", "192.168.1.0/24", ns=ISP_NS)
    sh("ip", "addr", "add", f"{OTHER_LAN_HOST}/24", "dev", "eth0", ns=LAN_NS)
    servers = fwlab.Servers()
    servers.start(ISP_NS, "0.0.0.0", 8000, "isp")
    servers.start(LAN_NS, "0.0.0.0", 8000, "lan")
    router.nvram(dnsmasq_enable="0", openvpn_enable="0", openvpncl_enable="0")
    yield router, certs
    servers.stop()
    for svc in ("openvpn", "openvpnserver"):
        router.service(svc, "stop")
    fwlab.teardown()


def server_settings(router, certs):
    router.nvram(openvpn_enable="1", openvpn_onwan="1", openvpn_switch="1", openvpn_port="1194",
                 openvpn_proto="udp", openvpn_tuntap="tun", openvpn_net=f"{POOL}.0",
                 openvpn_tunmask="255.255.255.0", openvpn_dh_btn="1", openvpn_redirgate="2",
                 openvpn_ca=pem(f"{certs}/ca.crt"), openvpn_crt=pem(f"{certs}/server.crt"),
                 openvpn_key=pem(f"{certs}/server.key"), openvpn_lzo="off",
                 openvpn_scramble="off", openvpn_tls_btn="0", openvpn_enuserpass="1",
                 openvpn_userpassnum="1", openvpn_userpass="alice=s3cret*", openvpn_fw="0",
                 openvpn_dupcn="1", openvpn_proxy="0")


def isp_client(certs, name, password):
    with open(f"{LAB}/{name}.pass", "w") as f:
        f.write(f"alice\n{password}\n")
    os.chmod(f"{LAB}/{name}.pass", 0o600)
    return IspOpenvpn(name, f"""client
dev tun9
proto udp
remote {WAN_ADDR} 1194
nobind
ca {certs}/ca.crt
cert {certs}/client.crt
key {certs}/client.key
remote-cert-tls server
auth-user-pass {LAB}/{name}.pass
auth-retry none
connect-retry 1
verb 3
""")


def test_client_stop_with_nothing_started_is_quiet(vpn):
    """A stop of a client that never ran: nothing to take out, exit 0, no error logged."""
    router, _ = vpn
    assert firewall(router) == 0
    assert not os.path.exists("/tmp/openvpncl_fw.sh")
    assert "openvpn" not in sh("ps", "-eo", "comm").split()
    before = client_state()
    mark = router.mark()
    out = LAB + "/service.log"
    size = os.path.getsize(out) if os.path.exists(out) else 0
    assert router.service("openvpn", "stop") == 0
    with open(out) as log:
        log.seek(size)
        assert log.read() == ""
    journal = "\n".join(router.since(mark))
    assert not re.search(r"error|fail|cannot|refus", journal, re.I), journal
    assert client_state() == before


def test_router_as_server_carries_an_isp_client_to_the_lan_host(vpn):
    router, certs = vpn
    server_settings(router, certs)
    assert firewall(router) == 0
    assert router.service("openvpnserver", "start") == 0
    assert wait_until(lambda: "openvpnserver" in sh("ps", "-eo", "comm"), 10)
    client = isp_client(certs, "isp-client", "s3cret*")
    try:
        assert client.wait_for("Initialization Sequence Completed"), client.text()
        addr = re.search(r"inet (\d+\.\d+\.\d+\.\d+)/24", sh("ip", "-4", "addr", "show", "dev",
                                                            "tun9", ns=ISP_NS))
        assert addr and addr.group(1).startswith(POOL + "."), sh("ip", "addr", ns=ISP_NS)
        # the pushed LAN route, and the LAN host answers the client's pool address
        assert "192.168.1.0/24" in sh("ip", "route", "show", "dev", "tun9", ns=ISP_NS)
        assert connect(ISP_NS, LAN_HOST, 8000) == f"lan {addr.group(1)}"
    finally:
        client.stop()
    # without the tunnel the LAN host is out of the ISP's reach
    assert connect(ISP_NS, LAN_HOST, 8000).startswith("FAIL")


@pytest.mark.parametrize("password", ["s3cret", "*", "s3cret?", "s3cret* "])
def test_router_as_server_refuses_a_wrong_password(vpn, password):
    router, certs = vpn
    if "openvpnserver" not in sh("ps", "-eo", "comm"):
        server_settings(router, certs)
        assert firewall(router) == 0
        assert router.service("openvpnserver", "start") == 0
    client = isp_client(certs, "isp-wrong", password)
    try:
        assert client.wait_for("AUTH_FAILED"), client.text()
        assert "Initialization Sequence Completed" not in client.text()
    finally:
        client.stop()


def test_router_as_server_stop_removes_what_the_start_made(vpn):
    router, certs = vpn
    if "openvpnserver" not in sh("ps", "-eo", "comm"):
        server_settings(router, certs)
        assert router.service("openvpnserver", "start") == 0
    assert wait_until(lambda: os.path.exists("/tmp/openvpnsrv_fw.sh"), 10)
    assert router.service("openvpnserver", "stop") == 0
    assert "openvpnserver" not in sh("ps", "-eo", "comm")
    left = [f for f in os.listdir("/tmp/openvpn") if os.path.isfile(f"/tmp/openvpn/{f}")]
    assert left == [], left
    assert not os.path.exists("/tmp/openvpnsrv_fw.sh")
    assert "tun2" not in sh("ip", "link")
    router.nvram(openvpn_enable="0")


def client_settings(router, certs):
    router.nvram(openvpncl_enable="1", openvpncl_remoteip=ISP_PEER, openvpncl_remoteport="1194",
                 openvpncl_proto="udp", openvpncl_tuntap="tun", openvpncl_certtype="1",
                 openvpncl_ca=pem(f"{certs}/ca.crt"), openvpncl_client=pem(f"{certs}/client.crt"),
                 openvpncl_key=pem(f"{certs}/client.key"), openvpncl_nat="1",
                 openvpncl_spbr="1", openvpncl_route=LAN_HOST, openvpncl_killswitch="1",
                 openvpncl_lzo="off", openvpncl_scramble="off", openvpncl_tls_btn="0",
                 openvpncl_splitdns="0")


def isp_server(certs, extra=""):
    return IspOpenvpn("isp-server", f"""mode server
tls-server
topology subnet
server {ISP_TUNNEL} 255.255.255.192
dev tun8
proto udp
local {ISP_PEER}
port 1194
dh none
ca {certs}/ca.crt
cert {certs}/server.crt
key {certs}/server.key
keepalive 1 10
verb 3
{extra}""")


def tunnel_up():
    return "0.0.0.0/1" in sh("ip", "route", "show", "table", "10", check=False)


def test_router_as_client_routes_the_chosen_lan_host_through_the_tunnel(vpn):
    router, certs = vpn
    server = isp_server(certs)
    try:
        assert server.wait_for("Initialization Sequence Completed")
        client_settings(router, certs)
        assert firewall(router) == 0
        assert router.service("openvpn", "start") == 0
        assert wait_until(tunnel_up, 20), sh("ip", "route", "show", "table", "10", check=False)
        tunnel_addr = re.search(r"inet (\d+\.\d+\.\d+\.\d+)/", sh("ip", "-4", "addr", "show", "dev",
                                                                 "tun1")).group(1)
        assert tunnel_addr.startswith("203.0.113.")
        # the chosen host leaves through the tunnel, the other LAN source by the WAN
        assert connect(LAN_NS, INTERNET, 8000, LAN_HOST) == f"isp {tunnel_addr}"
        assert connect(LAN_NS, INTERNET, 8000, OTHER_LAN_HOST) == f"isp {WAN_ADDR}"

        # the tunnel goes down (the daemon ends): the chosen host's traffic goes nowhere
        with open("/var/run/openvpncl.pid") as f:
            pid = int(f.read().strip())
        os.kill(pid, signal.SIGTERM)
        assert wait_until(lambda: "tun1" not in sh("ip", "link"), 10)
        assert connect(LAN_NS, INTERNET, 8000, LAN_HOST).startswith("FAIL")
        assert connect(LAN_NS, INTERNET, 8000, OTHER_LAN_HOST) == f"isp {WAN_ADDR}"

        # up again, then stopped: every rule and file of the start goes
        assert router.service("openvpn", "start") == 0
        assert wait_until(tunnel_up, 20)
        assert connect(LAN_NS, INTERNET, 8000, LAN_HOST) == f"isp {tunnel_addr}"
        assert router.service("openvpn", "stop") == 0
        assert sh("ip", "route", "show", "table", "10", check=False).strip() == ""
        assert "lookup 10" not in sh("ip", "rule")
        assert "MASQUERADE" not in sh("iptables", "-t", "nat", "-S", "POSTROUTING")
        left = [f for f in os.listdir("/tmp/openvpncl") if os.path.isfile(f"/tmp/openvpncl/{f}")]
        assert left == [], left
        assert not os.path.exists("/tmp/openvpncl_fw.sh")
        router.nvram(openvpncl_enable="0")
        assert connect(LAN_NS, INTERNET, 8000, LAN_HOST) == f"isp {WAN_ADDR}"
    finally:
        server.stop()


def client_state():
    """What the client may leave in the kernel: the policy rules, table 10 and the whole rule
    set (without its counters and dated comments)."""
    rules = [re.sub(r" \[\d+:\d+\]$", "", l) for l in sh("iptables-save").splitlines()
             if not l.startswith("#")]
    return {"ip rule": sh("ip", "rule").splitlines(),
            "table 10": [r for r in sh("ip", "route", "show", "table", "all").splitlines()
                         if " table 10 " in r + " "],
            "iptables-save": rules}


@pytest.mark.parametrize("spbr, ready, end, killed", [
    ("1", tunnel_up, "stop", True),
    ("2", lambda: "vpn-pbr" in sh("iptables", "-S"), "disable and restart", True),
    ("1", tunnel_up, "stop", False),
])
def test_client_stop_leaves_nothing_of_the_tunnel(vpn, lab, spbr, ready, end, killed):
    """The daemon is killed (it runs no down script) or still runs; the stop, or the restart
    after the client was disabled, takes out the policy rules, table 10, the kill switch and
    the tunnel's firewall rules all the same, and gives the router's dnsmasq the WAN's name
    servers back in place of the one the VPN pushed: those the WAN has now (they changed while
    the tunnel was up), not those of the tunnel's start. A LAN host's names resolve again."""
    router, certs = vpn
    isp = lab[1]
    router.nvram(openvpncl_enable="0", wan_dns=ISP_OTHER, wan_get_dns="", dnsmasq_enable="1",
                 dns_dnsmasq="1", lan_proto="static")
    isp.start_name_server(INTERNET, "198.51.100.10")
    assert router.service("dnsmasq", "start") == 0
    assert firewall(router) == 0
    before = client_state()
    server = isp_server(certs, f'push "dhcp-option DNS {VPN_DNS}"\n')
    try:
        assert server.wait_for("Initialization Sequence Completed")
        client_settings(router, certs)
        router.nvram(openvpncl_spbr=spbr)
        assert router.service("openvpn", "start") == 0
        assert wait_until(ready, 20), client_state()
        assert wait_until(lambda: os.path.exists("/tmp/openvpncl_fw.sh"), 10)
        during = client_state()
        assert during["ip rule"] != before["ip rule"]
        assert any("MASQUERADE" in r for r in during["iptables-save"])
        assert wait_until(lambda: nameservers("/tmp/resolv.dnsmasq") == [VPN_DNS], 10)
        router.nvram(wan_dns=INTERNET)  # a renewal while the tunnel is up
        if killed:
            with open("/var/run/openvpncl.pid") as f:
                pid = int(f.read().strip())
            os.kill(pid, signal.SIGKILL)
            assert wait_until(lambda: not os.path.exists(f"/proc/{pid}"), 10)
        if end == "stop":
            assert router.service("openvpn", "stop") == 0
        else:
            router.nvram(openvpncl_enable="0")
            assert router.service("openvpn", "restart") == 0
        after = client_state()
        assert after == before, {k: set(after[k]) ^ set(before[k]) for k in after}
        assert not os.path.exists("/tmp/openvpncl_fw.sh")
        assert connect(LAN_NS, INTERNET, 8000, LAN_HOST) == f"isp {WAN_ADDR}"
        assert nameservers("/tmp/resolv.dnsmasq") == [INTERNET]
        assert resolve("vpn.isp.example") == ["198.51.100.10"]
    finally:
        server.stop()
        router.service("dnsmasq", "stop")
        isp.stop_name_server()
        router.nvram(openvpncl_enable="0", dnsmasq_enable="0", wan_dns="")


# ---------------------------------------------------------------- PPTP and PPPoE servers
# This kernel has no PPP: no session can come up. The daemons still run for real on the files
# and command lines the router wrote: pptpd takes its configuration and listens, pppoe-server
# answers the LAN host's discovery.

def test_pptp_server_listens_on_its_configuration_and_stops(vpn):
    router, _ = vpn
    router.nvram(pptpd_enable="1", pptpd_lip="192.168.2.1", pptpd_rip="192.168.2.10-20",
                 pptpd_conn="5", pptpd_auth="alice * s3cret *", pptpd_mtu="1450",
                 pptpd_mru="1450")
    assert router.service("pptpd", "start") == 0
    assert wait_until(lambda: ":1723 " in sh("ss", "-ltn"), 10), sh("ss", "-ltn")
    assert router.service("pptpd", "main", "restart") == 0
    assert wait_until(lambda: ":1723 " in sh("ss", "-ltn"), 10)
    assert router.service("pptpd", "stop") == 0
    assert wait_until(lambda: ":1723 " not in sh("ss", "-ltn"), 10)
    router.nvram(pptpd_enable="0")


def test_pppoe_server_answers_discovery_from_the_lan(vpn):
    router, _ = vpn
    router.nvram(pppoeserver_enabled="1", pppoeserver_interface="br0",
                 pppoeserver_pool="192.168.3.10", pppoeserver_sessionlimit="4",
                 pppoeserver_clcount="8", pppoeserver_chaps="alice:pw:0.0.0.0:on",
                 pppoeradius_enabled="0", wan_proto="static")
    assert router.service("pppoeserver", "start") == 0
    assert wait_until(lambda: "pppoe-server" in sh("ps", "-eo", "comm"), 10)
    offers = sh("pppoe", "-A", "-t", "1", "-I", "eth0", ns=LAN_NS, check=False)
    assert "Access-Concentrator:" in offers, offers
    assert "-A FORWARD -i ppp+ -j ACCEPT" in sh("iptables", "-S", "FORWARD")
    assert router.service("pppoeserver", "stop") == 0
    assert "pppoe-server" not in sh("ps", "-eo", "comm")
    assert "ppp+" not in sh("iptables", "-S", "FORWARD")
    left = [f for f in os.listdir("/tmp/pppoeserver") if os.path.isfile(f"/tmp/pppoeserver/{f}")]
    assert left == [], left
    router.nvram(pppoeserver_enabled="0")


def test_general_kill_switch_keeps_the_lan_off_the_wan_while_the_client_runs(vpn):
    """Without policy routing the kill switch holds every LAN host: no tunnel (the ISP's
    server is not there), no way out by the WAN; the stop gives the WAN back."""
    router, certs = vpn
    client_settings(router, certs)
    router.nvram(openvpncl_spbr="0", openvpncl_route="")
    assert firewall(router) == 0
    assert router.service("openvpn", "start") == 0
    assert wait_until(lambda: "openvpn" in sh("ps", "-eo", "comm").split(), 10)
    assert f"-o {router.wan} -j DROP" in sh("iptables", "-S", "FORWARD")
    answers = fwlab.connect_all(LAN_NS, [(INTERNET, 8000, LAN_HOST), (INTERNET, 8000, OTHER_LAN_HOST)])
    assert all(a.startswith("FAIL") for a in answers), answers
    assert router.service("openvpn", "stop") == 0
    assert f"-o {router.wan} -j DROP" not in sh("iptables", "-S", "FORWARD")
    router.nvram(openvpncl_enable="0", openvpncl_killswitch="0")
    assert firewall(router) == 0
    assert connect(LAN_NS, INTERNET, 8000, LAN_HOST) == f"isp {WAN_ADDR}"
