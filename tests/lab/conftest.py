"""Fixtures of the lab: the router is the network namespace the lab runs in (tests/sandbox's own),
with /sbin/service, /sbin/rc and the nvram command at their real paths; the ISP is a network
namespace "isp" with a real dnsmasq serving DHCP and DNS on a veth whose router end is named as
the board's WAN port. Only documentation address ranges are used.

The whole lab runs inside one tests/sandbox invocation: it refuses to run anywhere else.
"""
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

ISP_NS = "isp"
ISP_IF = "isp0"
ISP_ADDR = "198.51.100.1"
ISP_DNS = ("198.51.100.1", "198.51.100.2")
ISP_ADDR6 = "2001:db8:ffff::1"
ISP_DNS6 = ("2001:db8:ffff::53",)
LEASE_SECONDS = 600
LAB = "/tmp/lab"
JOURNAL = LAB + "/journal"


def pytest_configure(config):
    if os.environ.get("SANDBOX") != "1":
        pytest.exit("REFUSING TO RUN: the lab changes interfaces and routes; run it through "
                    "tests/sandbox", returncode=2)


def sh(*argv, check=True, ns=None):
    """Runs a command (in the ISP namespace with ns) and returns its output."""
    if ns:
        argv = ("ip", "netns", "exec", ns) + argv
    res = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         stdin=subprocess.DEVNULL, timeout=60)
    if check and res.returncode:
        raise AssertionError(f"{' '.join(argv)}: exit {res.returncode}\n{res.stdout}")
    return res.stdout


def board_wan_port():
    with open(os.environ.get("BOARD_FILE", "/etc/board")) as f:
        for line in f:
            words = line.split()
            if len(words) == 2 and words[0] == "wan_port":
                return words[1]
    raise AssertionError("the board file names no wan_port")


class Router:
    """The router side: settings, the service command, the journal of what it ran."""

    def __init__(self, wan):
        self.wan = wan

    def nvram(self, **values):
        for key, value in values.items():
            sh("nvram", "set", f"{key}={value}")

    def get(self, key):
        res = subprocess.run(["nvram", "get", key], stdout=subprocess.PIPE, text=True,
                             stdin=subprocess.DEVNULL)
        return res.stdout.rstrip("\n") if res.returncode == 0 else None

    def service(self, *args):
        # Output to a file: the DHCP client started by the service keeps it open.
        with open(LAB + "/service.log", "a") as log:
            return subprocess.run(["service", *args], stdin=subprocess.DEVNULL, stdout=log,
                                  stderr=log, timeout=120).returncode

    def service_resolving(self, nameserver, *args):
        """The service command with nameserver as its resolver: a private mount namespace of
        its own has a file of the lab bound over /etc/resolv.conf (nothing else sees it)."""
        conf = LAB + "/resolv.conf"
        with open(conf, "w") as f:
            f.write(f"nameserver {nameserver}\n")
        with open(LAB + "/service.log", "a") as log:
            return subprocess.run(
                ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                 'mount --bind "$0" /etc/resolv.conf && exec service "$@"', conf, *args],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, timeout=120).returncode

    def journal(self):
        try:
            with open(JOURNAL) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def mark(self):
        """A position in the journal: lines after it are what happened since."""
        return len(self.journal())

    def since(self, mark):
        return self.journal()[mark:]

    def wait_for(self, what, test, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if test():
                return
            time.sleep(0.1)
        raise AssertionError(f"timed out waiting for {what}\njournal tail:\n" +
                             "\n".join(self.journal()[-40:]))

    def udhcpc_pid(self):
        with open("/var/run/udhcpc.pid") as f:
            return int(f.read().strip())

    def wait_event_end(self, what):
        """Waits until the DHCP client's event has run to its end: the client waits for each
        event's process, its only child."""
        children = "/proc/{0}/task/{0}/children".format(self.udhcpc_pid())
        self.wait_for(what, lambda: not open(children).read().strip())

    def uptime(self):
        with open("/proc/uptime") as f:
            return float(f.read().split()[0])


class Isp:
    """The ISP: a namespace with dnsmasq answering DHCP and DNS on isp0.

    The router's routines stop every process whose name is "dnsmasq" (stop_process scans
    /proc by name), and the router's /proc shows every process of the lab: a PID namespace of
    the ISP's own would not hide it, since a PID namespace sees all those below it. So the
    ISP's dnsmasq runs under a name of its own, "isp-dnsmasq" (the kernel names a process
    after the path it was started by, here a symbolic link), and writes no pid file; alive()
    tells whether it survived the router's stops."""

    NAME = "isp-dnsmasq"
    DNS_NAME = "isp-dns2"
    RANGE = ("198.51.100.100", "198.51.100.150", "255.255.255.0")

    def __init__(self):
        self.proc = None
        self.dns_proc = None
        self.dhcp6s_proc = None

    def alive(self):
        if not self.proc or self.proc.poll() is not None:
            return False
        with open(f"/proc/{self.proc.pid}/comm") as f:
            return f.read().strip() == self.NAME

    def _spawn(self, name, args, ready):
        """dnsmasq in the ISP namespace, named name (a link to the program) and without pid
        file, once `ss -lun` shows ready (the socket it listens on)."""
        prog = os.path.join(LAB, name)
        if os.path.realpath(prog) != os.path.realpath(shutil.which("dnsmasq")):
            if os.path.lexists(prog):
                os.unlink(prog)
            os.symlink(shutil.which("dnsmasq"), prog)
        proc = subprocess.Popen(
            ["ip", "netns", "exec", ISP_NS, prog, "--keep-in-foreground", "--conf-file=/dev/null",
             "--bind-interfaces", "--no-resolv", "--no-hosts", "--user=root", "--pid-file=",
             *args], stdin=subprocess.DEVNULL)
        end = time.monotonic() + 10
        while ready not in sh("ss", "-lun", ns=ISP_NS, check=False):
            assert proc.poll() is None, "dnsmasq ended: see " + LAB + "/dnsmasq.log"
            assert time.monotonic() < end, "dnsmasq does not listen"
            time.sleep(0.05)
        return proc

    def start_dnsmasq(self, domain="isp.example", router=ISP_ADDR, dns=ISP_DNS, netmask=None,
                      dhcp_range=RANGE, hosts=()):
        """The ISP's DHCP and DNS server. Its options are those a lease carries: the domain,
        the router, the name servers, a netmask option that differs from the range's (a host
        lease: "255.255.255.255"), fixed addresses ("MAC,address")."""
        self.stop_dnsmasq()
        options = [f"--dhcp-option=option:router,{router}",
                   "--dhcp-option=option:dns-server," + ",".join(dns),
                   f"--dhcp-option=option:domain-name,{domain}"]
        if netmask:
            options.append(f"--dhcp-option=option:netmask,{netmask}")
        self.proc = self._spawn(self.NAME, [
            f"--interface={ISP_IF}", "--except-interface=lo",
            "--address=/vpn.isp.example/198.51.100.10",
            f"--dhcp-range={','.join(dhcp_range)},{LEASE_SECONDS}", *options,
            *(f"--dhcp-host={h}" for h in hosts),
            f"--dhcp-leasefile={LAB}/isp.leases", "--dhcp-authoritative", "--no-ping",
            "--log-dhcp", f"--log-facility={LAB}/dnsmasq.log"], ":67 ")
        assert self.alive(), f"the ISP's dnsmasq does not run as {self.NAME}"

    def start_name_server(self, addr, answer):
        """A second name server of the ISP on addr (an address of the ISP's loopback, beyond its
        router), which answers vpn.isp.example with answer."""
        self.stop_name_server()
        self.dns_proc = self._spawn(self.DNS_NAME, [
            f"--listen-address={addr}", f"--address=/vpn.isp.example/{answer}",
            f"--log-facility={LAB}/dns2.log"], f"{addr}:53 ")

    def stop_name_server(self):
        if self.dns_proc and self.dns_proc.poll() is None:
            self.dns_proc.send_signal(signal.SIGTERM)
            self.dns_proc.wait(timeout=10)
        self.dns_proc = None

    DHCP6S_NAME = "isp-dhcp6s"

    def dhcp6s_alive(self):
        return bool(self.dhcp6s_proc) and self.dhcp6s_proc.poll() is None

    def start_dhcp6s(self, prefix, duid, pltime=20, vltime=40, dns=ISP_DNS6, domain="isp.example"):
        """The ISP's DHCPv6 server (Debian's dhcp6s) on isp0: it delegates prefix to the client
        with DUID duid, with the given lifetimes (the client renews after 18 s at the soonest),
        and gives it name servers and a domain. It runs under a name of its own, as the ISP's
        dnsmasq does, and logs to LAB/dhcp6s.log."""
        self.stop_dhcp6s()
        conf = f"{LAB}/isp-dhcp6s.conf"
        with open(conf, "w") as f:
            f.write(f"option domain-name-servers {' '.join(dns)};\n"
                    f'option domain-name "{domain}";\n'
                    f"host router {{ duid {duid}; prefix {prefix} {pltime} {vltime}; }};\n")
        prog = os.path.join(LAB, self.DHCP6S_NAME)
        if not os.path.lexists(prog):
            os.symlink(shutil.which("dhcp6s"), prog)
        self.dhcp6s_log = open(f"{LAB}/dhcp6s.log", "a")
        self.dhcp6s_proc = subprocess.Popen(
            ["ip", "netns", "exec", ISP_NS, prog, "-D", "-f", "-c", conf, "-P",
             f"{LAB}/isp-dhcp6s.pid", ISP_IF], stdin=subprocess.DEVNULL, stdout=self.dhcp6s_log,
            stderr=subprocess.STDOUT)
        end = time.monotonic() + 10
        while ":547 " not in sh("ss", "-lun", ns=ISP_NS, check=False):
            assert self.dhcp6s_alive(), "dhcp6s ended: see " + LAB + "/dhcp6s.log"
            assert time.monotonic() < end, "dhcp6s does not listen"
            time.sleep(0.05)

    def stop_dhcp6s(self):
        if self.dhcp6s_alive():
            self.dhcp6s_proc.send_signal(signal.SIGTERM)
            self.dhcp6s_proc.wait(timeout=10)
        self.dhcp6s_proc = None

    def stop_dnsmasq(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=10)
        self.proc = None


@pytest.fixture(scope="session")
def lab():
    """The ISP namespace and the veth to the router, the router's base settings."""
    for prog in ("/sbin/service", "/sbin/rc", "/usr/sbin/nvram"):
        if not os.path.exists(prog):
            pytest.skip(f"{prog} is not in this build's stage yet")
    for prog in ("udhcpc", "dnsmasq", "ip", "ifconfig", "route"):
        if not shutil.which(prog):
            pytest.fail(f"{prog} is missing: run scripts/install-deps.sh")
    os.makedirs(LAB, exist_ok=True)
    os.makedirs("/tmp/board/leds", exist_ok=True)
    os.environ["SERVICE_JOURNAL"] = JOURNAL
    wan = board_wan_port()
    sh("ip", "netns", "add", ISP_NS)
    sh("ip", "link", "add", wan, "type", "veth", "peer", "name", ISP_IF)
    sh("ip", "link", "set", ISP_IF, "netns", ISP_NS)
    sh("ip", "link", "set", "lo", "up", ns=ISP_NS)
    sh("ip", "addr", "add", f"{ISP_ADDR}/24", "dev", ISP_IF, ns=ISP_NS)
    sh("ip", "addr", "add", f"{ISP_DNS[1]}/24", "dev", ISP_IF, ns=ISP_NS)
    sh("ip", "link", "set", ISP_IF, "up", ns=ISP_NS)
    router = Router(wan)
    router.nvram(wan_ifname=wan, lan_ifname="br0", lan_ipaddr="192.0.2.1",
                 lan_netmask="255.255.255.0", lan_gateway="0.0.0.0", et0macaddr="02:00:5E:10:00:00",
                 wan_hostname="tarnix")
    isp = Isp()
    yield router, isp
    isp.stop_dnsmasq()
    isp.stop_name_server()
    isp.stop_dhcp6s()
    subprocess.run(["service", "wan", "stop"], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["ip", "netns", "del", ISP_NS], stdin=subprocess.DEVNULL)


def nameservers(path):
    """The name servers of a resolver file, in its order."""
    with open(path) as f:
        return [l.split()[1] for l in f.read().splitlines() if l.startswith("nameserver")]


def ipv4_of(ifname):
    m = re.search(r"inet (\d+\.\d+\.\d+\.\d+)/(\d+)", sh("ip", "-4", "addr", "show", "dev", ifname))
    return (m.group(1), int(m.group(2))) if m else None
