"""Firewall lab helpers: a LAN host namespace behind the router's LAN bridge, small TCP servers
that answer with their name and the address they saw, and a client that reports what answered.

Layout (inside one tests/sandbox; the router is the sandbox's own namespace):

    lanhost 192.168.1.10 --veth-- br0 192.168.1.1 [router] ixp1 198.51.100.20 --veth-- isp0 [isp]
                                                                              198.51.100.1, .3
                                                                              203.0.113.1 (lo)

iptables is Debian's legacy backend for the whole lab (its alternatives are set in the
sandbox's throw-away root), the one the firewall's tests load their rule sets with.
"""
import contextlib
import os
import subprocess
import time

from conftest import ISP_NS, ISP_IF, LAB, sh

LAN_NS = "lanhost"
LAN_HOST = "192.168.1.10"
LAN_ADDR = "192.168.1.1"
WAN_ADDR = "198.51.100.20"
ISP_PEER = "198.51.100.1"
ISP_OTHER = "198.51.100.3"   # a second source on the ISP side
INTERNET = "203.0.113.1"     # a host beyond the ISP's router

SERVER = r"""
import socket, sys
addr, port, name, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
family = socket.AF_INET6 if ":" in addr else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM if kind == "udp" else socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
if family == socket.AF_INET6:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)  # IPv4 too, as mapped addresses
s.bind((addr, port))
if kind == "tcp":
    s.listen(16)
print("ready", flush=True)
while True:
    if kind == "udp":
        data, peer = s.recvfrom(200)
        s.sendto(f"{name} {peer[0].removeprefix('::ffff:')}\n".encode(), peer)
        continue
    c, peer = s.accept()
    c.sendall(f"{name} {peer[0].removeprefix('::ffff:')}\n".encode())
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

# One datagram from src:sport, the first answer (IPv4).
UDP_CLIENT = r"""
import socket, sys
host, port, src, sport = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((src, sport))
s.settimeout(1.5)
try:
    s.sendto(b"x", (host, port))
    print(s.recv(200).decode().strip())
except OSError as e:
    print("FAIL", type(e).__name__)
"""

# One IPv6 datagram (host may name a scope: "ff02::1%isp0"), the first answer.
UDP6_CLIENT = r"""
import socket, sys
host, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.settimeout(1.5)
try:
    s.sendto(b"x", socket.getaddrinfo(host, port, socket.AF_INET6, socket.SOCK_DGRAM)[0][4])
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

    def start(self, ns, addr, port, name, kind="tcp"):
        p = subprocess.Popen(in_ns(ns, ["python3", "-c", SERVER, addr, str(port), name, kind]),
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


def resolve(name):
    """The addresses the router's DNS gives the LAN host for name."""
    out = sh("busybox", "nslookup", name, LAN_ADDR, ns=LAN_NS, check=False)
    answer = out.split("Name:", 1)[1] if "Name:" in out else ""
    return [w for line in answer.splitlines() if "Address" in line for w in line.split()
            if w.count(".") == 3]


def connect_all(ns, targets):
    """connect() to each (host, port) or (host, port, src) of targets at the same time (a
    closed port costs the client's whole time-out); the answers in the order of the targets."""
    procs = [subprocess.Popen(in_ns(ns, ["python3", "-c", CLIENT, t[0], str(t[1]),
                                         t[2] if len(t) > 2 else ""]),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
             for t in targets]
    return [p.communicate(timeout=20)[0].strip() for p in procs]


def udp(ns, host, port, src, sport):
    """What answered one UDP datagram from src:sport in namespace ns: "name peer", or "FAIL ..."."""
    res = subprocess.run(in_ns(ns, ["python3", "-c", UDP_CLIENT, host, str(port), src, str(sport)]),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True, timeout=20)
    return res.stdout.strip()


def udp6(ns, host, port):
    """What answered one IPv6 datagram to host (multicast too) in namespace ns."""
    res = subprocess.run(in_ns(ns, ["python3", "-c", UDP6_CLIENT, host, str(port)]),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True, timeout=20)
    return res.stdout.strip()


@contextlib.contextmanager
def changed(router, **values):
    """Settings changed for a block and put back as they were after it (unset when they were)."""
    before = {key: router.get(key) for key in values}
    router.nvram(**values)
    try:
        yield
    finally:
        for key, value in before.items():
            if value is None:
                sh("nvram", "unset", key)
            else:
                router.nvram(**{key: value})


def link_local(ns, ifname):
    """The interface's IPv6 link-local address once it is usable (duplicate detection over)."""
    def address():
        out = sh("ip", "-6", "addr", "show", "dev", ifname, "scope", "link", ns=ns)
        for line in out.splitlines():
            words = line.split()
            if words and words[0] == "inet6" and "tentative" not in words:
                return words[1].split("/")[0]
        return None
    assert wait_until(lambda: address() is not None), f"no link-local address on {ifname}"
    return address()


def global_addresses(ns, ifname):
    """The interface's usable global IPv6 addresses (duplicate detection over), newest first."""
    out = sh("ip", "-6", "addr", "show", "dev", ifname, "scope", "global", ns=ns)
    return [line.split()[1].split("/")[0] for line in out.splitlines()
            if line.split()[:1] == ["inet6"] and "tentative" not in line]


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


def firewall(router, clock=None, timeout=120, **environment):
    """One `service firewall start` (optionally at a given clock, with more environment
    variables); its exit status."""
    env = dict(os.environ, TZ="UTC0", **environment)
    if clock is not None:
        env["SERVICE_CLOCK"] = str(clock)
    return subprocess.run(["/sbin/service", "firewall", "start"], stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                          timeout=timeout).returncode


IP_FORWARD = "/proc/sys/net/ipv4/ip_forward"


def open_tables():
    """The router as before its first firewall start of a boot: every table empty, ACCEPT
    policies, forwarding off."""
    for table in ("filter", "nat", "mangle", "raw"):
        sh("iptables", "-t", table, "-F")
        sh("iptables", "-t", table, "-X")
    for chain in ("INPUT", "FORWARD", "OUTPUT"):
        sh("iptables", "-P", chain, "ACCEPT")
    with open(IP_FORWARD, "w") as f:
        f.write("0")


def forwarding():
    with open(IP_FORWARD) as f:
        return f.read().strip()


# An iptables-restore whose load of the rule set never ends (a kernel call that does not
# return); everything else it loads as the real one does.
HUNG_RESTORE = """#!/bin/sh
[ "$1" = /tmp/.ipt ] && exec sleep 600
exec /usr/sbin/iptables-legacy-restore "$@"
"""


# The same for every rule file, the safe set's too.
HUNG_RESTORE_ALL = """#!/bin/sh
case "$1" in /tmp/.ipt*) exec sleep 600 ;; esac
exec /usr/sbin/iptables-legacy-restore "$@"
"""


# An ip6tables that fails every command (a kernel without ip6_tables, a broken program), and one
# that never finishes.
FAILING = """#!/bin/sh
exit 1
"""
HUNG = """#!/bin/sh
exec sleep 600
"""


def open_ipv6_tables():
    """The IPv6 filter as before the first firewall start of a boot: empty, ACCEPT policies."""
    sh("ip6tables", "-F")
    sh("ip6tables", "-X")
    for chain in ("INPUT", "FORWARD", "OUTPUT"):
        sh("ip6tables", "-P", chain, "ACCEPT")


@contextlib.contextmanager
def programs(**links):
    """The system's iptables programs replaced for a while: links maps a program of the
    iptables alternative (iptables_restore for iptables-restore) to what its link names, a
    script text (written into the lab directory) or None for a link to nothing."""
    try:
        for name, script in links.items():
            name = name.replace("_", "-")
            target = "/nonexistent/" + name
            if script is not None:
                target = f"{LAB}/{name}.stand-in"
                with open(target, "w") as f:
                    f.write(script)
                os.chmod(target, 0o755)
            os.unlink(f"/etc/alternatives/{name}")
            os.symlink(target, f"/etc/alternatives/{name}")
        yield
    finally:
        pin_legacy_iptables()


def service_main(*args, clock=None):
    env = dict(os.environ, TZ="UTC0")
    if clock is not None:
        env["SERVICE_CLOCK"] = str(clock)
    return subprocess.run(["service", *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, env=env, text=True, timeout=60)


def wait_until(test, timeout=30):
    """True once test() holds (polled), False when timeout seconds passed without that. A loaded
    machine takes its time to start a daemon: waits for something to come up keep the default."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if test():
            return True
        time.sleep(0.1)
    return False


def as_intruder(*argv):
    """A command as another, unprivileged user of the router (nobody): what a local user could
    leave in /tmp."""
    return sh("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", *argv)


# Whether a TCP connection is taken at all ("OPEN"), for servers that say nothing first (SMB).
CONNECT_ONLY = r"""
import socket, sys
try:
    socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=1.5).close()
    print("OPEN")
except OSError as e:
    print("FAIL", type(e).__name__)
"""


def open_ports(ns, host, ports):
    """The ports of host that take a TCP connection from namespace ns (tried at the same time)."""
    procs = {port: subprocess.Popen(in_ns(ns, ["python3", "-c", CONNECT_ONLY, host, str(port)]),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
             for port in ports}
    return sorted(port for port, p in procs.items() if p.communicate(timeout=20)[0].strip() == "OPEN")
