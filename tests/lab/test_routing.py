"""The WAN-side daemons with real packets: the router between the ISP and a LAN host (fwlab's
layout), each daemon started by `service <name> start` from its generated file.

- routing: the router's RIP daemons (FRR) and an FRR instance of the ISP's learn each other's
  routes: the ISP's far network reaches the router's kernel table;
- dynamic DNS: inadyn sends the update for the WAN address to a small HTTP server of the ISP
  standing in for the provider, and the success callback records it;
- UPnP: the LAN host's upnpc maps a port through miniupnpd, and a connection from the ISP side
  reaches the LAN host through it;
- web proxy: the transparent redirect carries the LAN host's HTTP request through privoxy;
- IGMP proxy and virtual server: this kernel has neither feature; the starts say so.
"""
import os
import shutil
import subprocess
import time
import urllib.parse

import pytest

import fwlab
from fwlab import (INTERNET, ISP_PEER, LAN_ADDR, LAN_HOST, LAN_NS, WAN_ADDR, changed, connect,
                   firewall, wait_until)
from conftest import ISP_DNS, ISP_IF, ISP_NS, LAB, sh

# The provider's stand-in: answers every GET with "good <ip>" and writes each request's path
# as one line to the file named by its second argument.
PROVIDER = r"""
import http.server, sys
log = sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(log, "a") as f:
            f.write(self.path + " " + self.headers.get("Authorization", "-") + "\n")
        body = b"good 198.51.100.20\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
s = http.server.HTTPServer((sys.argv[1], 80), H)
print("ready", flush=True)
s.serve_forever()
"""

# A web server beyond the ISP: answers with its name and the address that asked.
WEB = r"""
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = f"web {self.client_address[0]} {self.headers.get('Host')}\n".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
s = http.server.HTTPServer((sys.argv[1], 80), H)
print("ready", flush=True)
s.serve_forever()
"""

STUN = r"""
# A STUN server (RFC 5780 style) with two addresses and two ports: it answers binding requests
# with the mapped address, from the other address or port when CHANGE-REQUEST asks for it.
import select, socket, struct, sys
ips, ports = sys.argv[1:3], (3478, 3479)
socks = {}
for ip in ips:
    for port in ports:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((ip, port))
        socks[(ip, port)] = s
print("ready", flush=True)
while True:
    r, _, _ = select.select(list(socks.values()), [], [])
    for s in r:
        data, peer = s.recvfrom(2048)
        if len(data) < 20:
            continue
        mtype, length, cookie, tid = struct.unpack("!HHI12s", data[:20])
        if mtype != 0x0001:
            continue
        change = 0
        pos = 20
        while pos + 4 <= len(data):
            atype, alen = struct.unpack("!HH", data[pos:pos + 4])
            if atype == 0x0003 and alen >= 4:
                change = struct.unpack("!I", data[pos + 4:pos + 8])[0]
            pos += 4 + ((alen + 3) & ~3)
        ip, port = s.getsockname()
        if change & 4:
            ip = ips[1] if ip == ips[0] else ips[0]
        if change & 2:
            port = ports[1] if port == ports[0] else ports[0]
        addr = socket.inet_aton(peer[0])
        mapped = struct.pack("!BBH4s", 0, 1, peer[1], addr)
        xaddr = bytes(a ^ b for a, b in zip(addr, struct.pack("!I", 0x2112A442)))
        xmapped = struct.pack("!BBH4s", 0, 1, peer[1] ^ 0x2112, xaddr)
        attrs = struct.pack("!HH", 0x0001, 8) + mapped + struct.pack("!HH", 0x0020, 8) + xmapped
        other = ips[1] if s.getsockname()[0] == ips[0] else ips[0]
        attrs += struct.pack("!HH", 0x802c, 8) + struct.pack("!BBH4s", 0, 1, ports[1], socket.inet_aton(other))
        resp = struct.pack("!HHI12s", 0x0101, len(attrs), cookie, tid) + attrs
        socks[(ip, port)].sendto(resp, peer)
"""

HTTP_GET = r"""
import sys, urllib.request
try:
    print(urllib.request.urlopen(sys.argv[1], timeout=3).read().decode().strip())
except Exception as e:
    print("FAIL", type(e).__name__)
"""


def spawn(ns, script, *args):
    p = subprocess.Popen(["ip", "netns", "exec", ns, "python3", "-c", script, *args],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    assert p.stdout.readline().strip() == "ready"
    return p


def http_get(ns, url):
    return sh("python3", "-c", HTTP_GET, url, ns=ns).strip()


@pytest.fixture(scope="module")
def rt(lab):
    router, _ = lab
    for prog in ("/usr/lib/frr/zebra", "/usr/lib/frr/ripd", "/usr/sbin/inadyn",
                 "/usr/sbin/miniupnpd", "/usr/bin/upnpc", "/usr/sbin/privoxy"):
        if not os.path.exists(prog):
            pytest.fail(f"{prog} is missing: run scripts/install-deps.sh")
    fwlab.build(router)
    router.nvram(router_name="tarnix")
    procs = []
    yield router, procs
    for p in procs:
        p.kill()
        p.wait()
    for svc in ("zebra", "ddns", "upnpd", "privoxy"):
        router.service(svc, "stop")
    fwlab.teardown()


# ---------------------------------------------------------------- routing adjacency

ISP_FRR = ("zebra", "ripd")


def start_isp_frr(procs):
    """zebra and ripd in the ISP's namespace, under names of their own (the router's stop ends
    every "zebra" and "ripd") and in a path space of their own (/var/run/frr/isp)."""
    rundir = "/var/run/frr/isp"
    os.makedirs(rundir, exist_ok=True)
    shutil.chown("/var/run/frr", "frr", "frr")
    shutil.chown(rundir, "frr", "frr")
    with open(f"{LAB}/isp-ripd.conf", "w") as f:
        f.write("router rip\n network isp0\n redistribute connected\n")
    with open(f"{LAB}/isp-zebra.conf", "w") as f:
        f.write("hostname isp\n")
    for d in ISP_FRR:
        prog = f"{LAB}/isp-{d}"
        if not os.path.lexists(prog):
            os.symlink(f"/usr/lib/frr/{d}", prog)
        sh(prog, "-d", "-N", "isp", "-f", f"{LAB}/isp-{d}.conf", "-i", f"{rundir}/{d}.pid",
           ns=ISP_NS)


def test_rip_adjacency_brings_the_isps_route_into_the_kernel(rt):
    router, procs = rt
    with changed(router, wk_mode="router", dr_lan_tx="2", dr_lan_rx="2", dr_wan_tx="2",
                 dr_wan_rx="2", zebra_copt="0", ripd_copt="0", zebra_log="0"):
        start_isp_frr(procs)
        mark = router.mark()
        assert router.service("zebra", "start") == 0, "\n".join(router.since(mark)) + open(LAB + "/service.log").read()
        with open("/tmp/ripd.conf") as f:
            assert f"network {router.wan}\n" in f.read()

        def learnt():
            return "proto rip" in sh("ip", "route", "show", f"{INTERNET}/32")
        try:
            assert wait_until(learnt, timeout=20), sh("ip", "route")
            route = sh("ip", "route", "show", f"{INTERNET}/32")
            assert f"via {ISP_PEER} dev {router.wan} proto rip" in route, route
        finally:
            router.service("zebra", "stop")
            for d in ISP_FRR:
                with open(f"/var/run/frr/isp/{d}.pid") as f:
                    os.kill(int(f.read().strip()), 15)
        assert wait_until(lambda: "proto rip" not in sh("ip", "route", "show", f"{INTERNET}/32"),
                          timeout=10)


# ---------------------------------------------------------------- dynamic DNS

def test_ddns_update_reaches_the_provider_and_is_recorded(rt):
    router, procs = rt
    log = f"{LAB}/provider.log"
    if os.path.exists(log):
        os.unlink(log)
    procs.append(spawn(ISP_NS, PROVIDER, ISP_PEER, log))
    password = "p'w\"x\\y ${HOME}#"
    with changed(router, ddns_enable="5", ddns_custom_5=ISP_PEER,
                 ddns_path_5="/nic/update?host=%h&ip=%i&pw=%p", ddns_username_5="me",
                 ddns_passwd_5=password, ddns_hostname_5="home.example.net", ddns_wan_ip="1",
                 ddns_ssl="0", ddns_once="1", ddns_force="0", ddns_cache="", ddns_enable_buf=""):
        assert router.service("ddns", "start") == 0
        assert os.stat("/tmp/ddns/inadyn.conf").st_mode & 0o777 == 0o600
        assert sh("inadyn", "--check-config", "-f", "/tmp/ddns/inadyn.conf") == ""

        def updated():
            return os.path.exists(log) and open(log).read()
        try:
            assert wait_until(updated, timeout=20), "no update reached the provider"
            line = open(log).read().splitlines()[0]
            path = line.split(" ")[0]
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)
            assert query["host"] == ["home.example.net"] and query["ip"] == [WAN_ADDR], line
            # the password reached the provider as it was set
            assert urllib.parse.unquote_plus(path.split("&pw=", 1)[1]) == password, line
            # the success callback recorded the update
            assert wait_until(lambda: router.get("ddns_cache") == WAN_ADDR, timeout=10), \
                router.get("ddns_cache")
            assert router.get("ddns_hostname_buf") == "home.example.net"
        finally:
            router.service("ddns", "stop")


# ---------------------------------------------------------------- UPnP

def upnpc(*args):
    return sh("upnpc", "-i", "-m", "eth0", *args, ns=LAN_NS, check=False)


def mapping_rules():
    """The rules of the daemon's mappings (not those of its STUN check) as iptables-save shows
    them, tables and chains as they come."""
    return [l for l in sh("iptables-save").splitlines()
            if l.startswith(("-A upnp ", "-A upnp_post ")) and f"-d {WAN_ADDR}/" not in l]


# An iptables-restore that refuses the firewall's full rule set and loads everything else (the
# minimal safe set, the probes) with the real program.
REFUSES_FULL_SET = """#!/bin/sh
for file; do :; done
if [ "$file" = /tmp/.ipt ]; then echo "iptables-restore: line 2 failed" >&2; exit 1; fi
exec /usr/sbin/iptables-legacy-restore "$@"
"""


def test_upnp_mapping_of_a_lan_host_is_reachable_from_the_isp(rt):
    router, procs = rt
    servers = fwlab.Servers()
    servers.start(LAN_NS, "0.0.0.0", 8000, "lan8000")
    servers.start(LAN_NS, "0.0.0.0", 8001, "lan8001")
    servers.start(ISP_NS, INTERNET, 18000, "internet18000")
    try:
        stun = spawn(ISP_NS, STUN, ISP_PEER, ISP_DNS[1])
        procs.append(stun)
        # The lab's WAN address lies in a documentation range, which miniupnpd takes for one
        # behind another NAT: it maps nothing unless its STUN check finds the address reachable,
        # which needs the STUN server's answers from its other address and port to come in (a
        # full-cone upstream; here a hole for them alone, in INPUT, by the firewall's script).
        stun_hole = (f"iptables -I INPUT -i {router.wan} -p udp -s 198.51.100.0/24 "
                     "--sport 3478:3479 -j ACCEPT")
        with changed(router, upnp_enable="1", forward_spec="", forward_port="",
                     upnp_stun_host=ISP_PEER, upnp_stun_port="3478", rc_firewall=stun_hole):
            assert firewall(router) == 0
            mark = router.mark()
            assert router.service("upnpd", "start") == 0, "\n".join(router.since(mark)) + open(LAB + "/service.log").read()
            assert connect(ISP_NS, WAN_ADDR, 18000).startswith("FAIL")
            # the daemon's STUN check takes a few seconds before it serves
            out = ""
            for _ in range(10):
                out = upnpc("-a", LAN_HOST, "8000", "18000", "TCP")
                if "is redirected to internal" in out:
                    break
                time.sleep(1)
            assert "is redirected to internal" in out, out
            assert "is redirected to internal" in upnpc("-a", LAN_HOST, "8001", "18001", "TCP")
            assert connect(ISP_NS, WAN_ADDR, 18000) == f"lan8000 {ISP_PEER}", \
                sh("sh", "-c", "iptables-save | grep -E 'upnp|PREROUTING|FORWARD'")
            assert connect(ISP_NS, WAN_ADDR, 18001) == f"lan8001 {ISP_PEER}", sh("iptables-save")
            # a mapping is a door in the WAN address: the LAN's own way out on that port stays
            assert connect(LAN_NS, INTERNET, 18000) == f"internet18000 {WAN_ADDR}"
            # per mapping its forward, translation and port-keeping rule
            rules = mapping_rules()
            assert len(rules) == 6 and len(set(rules)) == 6, rules
            # Every firewall start loads a new rule set, upnp chains emptied: the mappings come
            # back, each rule once however often it restarts; a mapping deleted stays deleted.
            second = "lan8001"
            for delete in (False, True, False):
                if delete:
                    upnpc("-d", "18001", "TCP")
                    rules, second = [l for l in rules if "8001 " not in l], "FAIL"
                assert firewall(router) == 0
                assert wait_until(lambda: connect(ISP_NS, WAN_ADDR, 18000) == f"lan8000 {ISP_PEER}"), \
                    sh("sh", "-c", "iptables-save | grep upnp")
                assert sorted(mapping_rules()) == sorted(rules)
                assert connect(ISP_NS, WAN_ADDR, 18001).startswith(second)
            # A start that can only load the minimal safe set takes the mappings out of effect;
            # the next good start puts them back.
            mark = router.mark()
            with fwlab.programs(iptables_restore=REFUSES_FULL_SET):
                assert firewall(router) != 0
            assert "minimal safe rule set loaded" in "\n".join(router.since(mark))
            assert connect(ISP_NS, WAN_ADDR, 18000).startswith("FAIL")
            assert firewall(router) == 0
            assert wait_until(lambda: connect(ISP_NS, WAN_ADDR, 18000) == f"lan8000 {ISP_PEER}"), \
                sh("sh", "-c", "iptables-save | grep upnp; cat /tmp/upnp.leases")
            # a new WAN address (the firewall runs at every bound): the mapping follows it
            new = "198.51.100.21"
            sh("ip", "addr", "del", f"{WAN_ADDR}/24", "dev", router.wan)
            sh("ip", "addr", "add", f"{new}/24", "dev", router.wan)
            sh("ip", "route", "replace", "default", "via", ISP_PEER)
            try:
                with changed(router, wan_ipaddr=new):
                    assert firewall(router) == 0
                    assert wait_until(lambda: connect(ISP_NS, new, 18000) == f"lan8000 {ISP_PEER}", timeout=20), \
                        sh("sh", "-c", "iptables-save | grep -E 'upnp|PREROUTING'")
                    assert connect(LAN_NS, INTERNET, 18000) == f"internet18000 {new}"
            finally:
                sh("ip", "addr", "del", f"{new}/24", "dev", router.wan)
                sh("ip", "addr", "add", f"{WAN_ADDR}/24", "dev", router.wan)
                sh("ip", "route", "replace", "default", "via", ISP_PEER)
            assert firewall(router) == 0
            assert wait_until(lambda: connect(ISP_NS, WAN_ADDR, 18000) == f"lan8000 {ISP_PEER}"), \
                sh("sh", "-c", "iptables-save | grep upnp")
            # the mapping removed: closed again
            upnpc("-d", "18000", "TCP")
            assert connect(ISP_NS, WAN_ADDR, 18000).startswith("FAIL")
            assert firewall(router) == 0
            assert connect(ISP_NS, WAN_ADDR, 18000).startswith("FAIL")
            assert mapping_rules() == []
    finally:
        router.service("upnpd", "stop")
        servers.stop()


# ---------------------------------------------------------------- web proxy

def test_transparent_proxy_carries_the_lan_hosts_request(rt):
    router, procs = rt
    procs.append(spawn(ISP_NS, WEB, INTERNET))
    with changed(router, privoxy_enable="1", privoxy_transp_enable="1", privoxy_maxclient="0",
                 http_lanport="80"):
        assert firewall(router) == 0
        assert router.service("privoxy", "start") == 0
        assert sh("privoxy", "--config-test", "/tmp/privoxy.conf", check=False) == ""
        try:
            assert wait_until(lambda: ":8118 " in sh("ss", "-ltn"), timeout=10)
            assert http_get(LAN_NS, f"http://{INTERNET}/") == f"web {WAN_ADDR} {INTERNET}"
            # the request went through the proxy: with the daemon gone (its rules still in
            # place) it finds nobody on 8118
            listener = sh("ss", "-ltnpH", "sport", "= :8118")
            pid = int(listener.split("pid=")[1].split(",")[0])
            os.kill(pid, 15)
            assert wait_until(lambda: ":8118 " not in sh("ss", "-ltn"), timeout=10)
            assert http_get(LAN_NS, f"http://{INTERNET}/").startswith("FAIL")
        finally:
            router.service("privoxy", "stop")
            assert firewall(router) == 0


# ---------------------------------------------------------------- what this kernel lacks

def test_igmp_proxy_and_virtual_server_say_the_kernel_lacks_them(rt):
    router, _ = rt
    with changed(router, block_multicast="0", ipvs="web>wan>80>rr>tcp",
                 ipvstarget="web>192.168.1.10>8000>1>1"):
        mark = router.mark()
        assert router.service("igmprt", "start") == 1
        assert router.service("ipvs", "start") == 1
        lines = router.since(mark)
        text = "\n".join(lines)
        assert "log igmprt: this kernel has no multicast routing (no /proc/net/ip_mr_vif)" in text
        assert "log ipvs: this kernel has no IP virtual server (no /proc/net/ip_vs)" in text
        assert not [l for l in lines if l.startswith("run igmprt") or l.startswith("run ipvsadm")]
        with open("/tmp/igmpproxy.conf") as f:
            assert f"phyint {router.wan} upstream  ratelimit 0  threshold 1\n" in f.read()
