"""Firewall lab helpers: a LAN host namespace behind the router's LAN bridge, small TCP servers
that answer with their name and the address they saw, and a client that reports what answered.

Layout (inside one tests/sandbox; the router is the sandbox's own namespace):

    lanhost 192.168.1.10 --veth-- br0 192.168.1.1 [router] ixp1 198.51.100.20 --veth-- isp0 [isp]
                                                                              198.51.100.1, .3
                                                                              203.0.113.1 (lo)

iptables is Debian's legacy backend for the whole lab (its alternatives are set in the
sandbox's throw-away root), the one the firewall's tests load their rule sets with.
"""
import os
import subprocess
import time

from conftest import ISP_NS, ISP_IF, sh

LAN_NS = "lanhost"
LAN_HOST = "192.168.1.10"
LAN_ADDR = "192.168.1.1"
WAN_ADDR = "198.51.100.20"
ISP_PEER = "198.51.100.1"
ISP_OTHER = "198.51.100.3"   # a second source on the ISP side
INTERNET = "203.0.113.1"     # a host beyond the ISP's router

SERVER = r"""
import socket, sys
addr, port, name = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((addr, port))
s.listen(16)
print("ready", flush=True)
while True:
    c, peer = s.accept()
    c.sendall(f"{name} {peer[0]}\n".encode())
    c.close()
"""

CLIENT = r"""
import socket, sys
host, port, src = sys.argv[1], int(sys.argv[2]), sys.argv[3]
try:
    s = socket.create_connection((host, port), timeout=1.5,
                                 source_address=(src, 0) if src else None)
    print(s.recv(200).decode().strip())
except OSError as e:
    print("FAIL", type(e).__name__)
"""


def in_ns(ns, argv):
    return (["ip", "netns", "exec", ns] if ns else []) + list(argv)


class Servers:
    """TCP servers in namespaces (None: the router), stopped together."""

    def __init__(self):
        self.procs = []

    def start(self, ns, addr, port, name):
        p = subprocess.Popen(in_ns(ns, ["python3", "-c", SERVER, addr, str(port), name]),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        assert p.stdout.readline().strip() == "ready", f"server {name} on {addr}:{port}"
        self.procs.append(p)

    def stop(self):
        for p in self.procs:
            p.kill()
            p.wait()
        self.procs = []


def connect(ns, host, port, src=""):
    """What answered a TCP connection from namespace ns: "name peer", or "FAIL ..."."""
    res = subprocess.run(in_ns(ns, ["python3", "-c", CLIENT, host, str(port), src]),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True, timeout=20)
    return res.stdout.strip()


def pin_legacy_iptables():
    for name in ("iptables", "ip6tables"):
        sh("update-alternatives", "--set", name, f"/usr/sbin/{name}-legacy")
    assert "legacy" in sh("iptables", "-V")


def build_lan():
    """The router's LAN bridge br0 and the LAN host behind it, routing through the router; the
    ISP's far side (INTERNET on its loopback)."""
    sh("ip", "link", "add", "br0", "type", "bridge")
    sh("ip", "addr", "add", f"{LAN_ADDR}/24", "dev", "br0")
    sh("ip", "link", "set", "br0", "up")
    sh("ip", "netns", "add", LAN_NS)
    sh("ip", "link", "add", "lan1", "type", "veth", "peer", "name", "eth0")
    sh("ip", "link", "set", "eth0", "netns", LAN_NS)
    sh("ip", "link", "set", "lan1", "master", "br0")
    sh("ip", "link", "set", "lan1", "up")
    sh("ip", "link", "set", "lo", "up", ns=LAN_NS)
    sh("ip", "addr", "add", f"{LAN_HOST}/24", "dev", "eth0", ns=LAN_NS)
    sh("ip", "link", "set", "eth0", "up", ns=LAN_NS)
    sh("ip", "route", "add", "default", "via", LAN_ADDR, ns=LAN_NS)
    sh("ip", "addr", "add", f"{INTERNET}/32", "dev", "lo", ns=ISP_NS)


def build(router):
    """The LAN host, the router's LAN bridge and static WAN, the ISP's far side and routes."""
    pin_legacy_iptables()
    wan = router.wan
    build_lan()
    sh("ip", "addr", "add", f"{WAN_ADDR}/24", "dev", wan)
    sh("ip", "link", "set", wan, "up")
    sh("ip", "route", "replace", "default", "via", ISP_PEER)
    sh("ip", "addr", "add", f"{ISP_OTHER}/24", "dev", ISP_IF, ns=ISP_NS)
    # the ISP side could route to the LAN's addresses directly: the firewall must not care
    sh("ip", "route", "add", "192.168.1.0/24", "via", WAN_ADDR, ns=ISP_NS)
    router.nvram(wan_proto="static", wan_ifname=wan, wan_ipaddr=WAN_ADDR,
                 wan_netmask="255.255.255.0", wan_gateway=ISP_PEER, lan_ifname="br0",
                 lan_ipaddr=LAN_ADDR, lan_netmask="255.255.255.0", filter="on", block_wan="1",
                 block_loopback="1", block_ident="1", sfe="0", ipv6_enable="0", log_enable="0",
                 remote_management="0", remote_mgt_ssh="0", dmz_enable="0", forward_spec="",
                 forward_port="", http_wanport="8080", sshd_port="22", remote_ip_any="1")


def teardown():
    subprocess.run(["ip", "netns", "del", LAN_NS], stdin=subprocess.DEVNULL)


def firewall(router, clock=None):
    """One `service firewall start` (optionally at a given clock); its exit status."""
    env = dict(os.environ, TZ="UTC0")
    if clock is not None:
        env["SERVICE_CLOCK"] = str(clock)
    return subprocess.run(["service", "firewall", "start"], stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                          timeout=120).returncode


def service_main(*args, clock=None):
    env = dict(os.environ, TZ="UTC0")
    if clock is not None:
        env["SERVICE_CLOCK"] = str(clock)
    return subprocess.run(["service", *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, env=env, text=True, timeout=60)


def wait_until(test, timeout=5):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if test():
            return True
        time.sleep(0.1)
    return False
