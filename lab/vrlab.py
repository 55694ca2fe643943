"""The virtual router lab: runs inside tests/sandbox, whose network namespace is the router.

    ISP namespace "isp"                     router (the sandbox)              LAN host "lanhost"
    eth0 198.51.100.1/24  <---- veth ---->  ixp1 (WAN)   ixp0 (LAN)  <---- veth ---->  eth0
         2001:db8:ffff::1/64
    lo   203.0.113.80 (www.provider.example)
    dnsmasq: DHCP 198.51.100.100-199,                                        busybox udhcpc,
             DNS for www.provider.example                                    nslookup, HTTP,
    dhcp6s: DHCPv6, 2001:db8:100::/56 delegated to the router                IPv6 by SLAAC
    HTTP server on 203.0.113.80:80 and [2001:db8:ffff::1]:80

The router is a sandbox of its own inside the lab's sandbox (its own network, PID and mount
namespaces over the staged root), so that its pidof and killall see its own processes only, as
on a real router, and not the ISP's dnsmasq or the LAN host's DHCP client. A small agent inside it
(lab/router_agent.py) runs what the lab asks. The router boots as the init program boots it, every step through /sbin/service: devinit,
sysinit, post_sysinit, check_bootfails, init_start (which runs startservices and queues
modules_wait), from the settings of a profile (an nvram backup file; the default profile is
empty: factory defaults). Then the lab measures what a user would see. Nothing here assumes a
result: every row of the status table comes from the kernel, the ISP's files or a real exchange
between the namespaces. Only addresses inside these namespaces are ever contacted.
"""
import fcntl
import ipaddress
import json
import os
import re
import secrets
import select
import shutil
import subprocess
import threading
import time

LAB = "/vrouter"  # lab files, on the sandbox's throw-away root (not under /tmp: devinit mounts there)
SERVICE = "/sbin/service"
INIT = "/vrouter/bin/init"  # the init program (lab: a link named init to its staged binary)
NVRAM = "/usr/sbin/nvram"
ROUTER_PATH = "/sbin:/usr/sbin:/bin:/usr/bin"

ISP_ADDR = "198.51.100.1"
ISP_NET = ipaddress.ip_network("198.51.100.0/24")
# A name under the reserved top-level domain "example" (resolvers pass it on, unlike .test),
# outside the domain the ISP's DHCP gives the router (which its DNS forwarder answers itself),
# known to the ISP's DNS only.
WWW_NAME, WWW_ADDR = "www.provider.example", "203.0.113.80"
LAN_NET = ipaddress.ip_network("192.168.1.0/24")
# A PPPoE profile's link: the router's address from the ISP's pool and the ISP's end. The kernel
# here has no PPP: the session is simulated (see simulate_ppp_session).
PPP_LOCAL, PPP_PEER = "203.0.113.20", "203.0.113.254"
PPP_NET = ipaddress.ip_network("203.0.113.0/24")
PPP_FACE, ISP_PPP = "ppp0", "ppp-isp"
WAN_PPP_ROW = "WAN address over PPP (simulated session)"
LANHOST_MAC = "02:00:00:00:01:10"
# The router's LAN port has a MAC of its own (the router's system MAC, sysinit reads it), so
# that the ISP knows the DUID of the router's DHCPv6 client in advance: a link-layer DUID.
ROUTER_MAC = "02:00:00:00:00:01"
ROUTER_DUID = "00:03:00:01:" + ROUTER_MAC
ISP_ADDR6 = "2001:db8:ffff::1"
DELEGATED = ipaddress.ip_network("2001:db8:100::/56")
IPV6_TIMEOUT = 25.0  # seconds for the LAN host's global address (advertisements every 3-10 s)
NOT_BUILT = re.compile(r"^(\S+): not available in this build$", re.M)

QOS_PORT = 5201  # the ISP's iperf3 server of a QoS profile
WAN_TIMEOUT = 20.0  # seconds for the WAN address after the boot
LANHOST_DHCP_TIMEOUT = 20.0  # seconds the LAN host keeps asking for an address, as clients do
MODULES_WAIT_TIMEOUT = 30.0


class LabError(Exception):
    pass


def run(argv, ns=None, timeout=15, check=True, env=None, stdin=subprocess.DEVNULL):
    """Runs a command (in netns ns), returns CompletedProcess with text output."""
    if ns:
        argv = ["ip", "netns", "exec", ns] + list(argv)
    try:
        p = subprocess.run(argv, stdin=stdin, capture_output=True, text=True, timeout=timeout,
                           env=env)
    except subprocess.TimeoutExpired as e:
        raise LabError(f"{' '.join(argv)}: no answer in {timeout} s") from e
    if check and p.returncode != 0:
        raise LabError(f"{' '.join(argv)}: exit {p.returncode}: {p.stderr.strip()}")
    return p


def in_sandbox():
    """Inside tests/sandbox: it says so, and the machine's global kernel settings are out of
    reach (read-only), as they are there."""
    return os.environ.get("SANDBOX") == "1" and not os.access("/proc/sys/kernel/hostname",
                                                               os.W_OK)


def read_profile(text):
    """Settings (key -> value) and lab directives ("#lab: word args...") of a profile."""
    keys, directives = {}, []
    for line in text.splitlines():
        if line.startswith("#lab:"):
            directives.append(line[5:].split())
        elif line and not line.startswith("#") and "=" in line:
            k, v = line.split("=", 1)
            keys[k] = v
    return keys, directives


def valid_ipv4(text):
    try:
        ipaddress.IPv4Address(text)
        return True
    except ValueError:
        return False


class JournalTail(threading.Thread):
    """Follows the stamped journal file; keeps the parsed lines and prints the breadcrumbs of
    the watched process (the boot step running) as they appear."""

    LINE = re.compile(r"^(\d+\.\d+) (\d+) (\S+) ?(.*)$")

    def __init__(self, path, say):
        super().__init__(daemon=True)
        self.path, self.say = path, say
        self.lines, self.watch_pid, self.watch_t0 = [], None, 0.0
        # the init program's process: each "run /sbin/service NAME start" of it is a boot step
        self.init_pid, self.init_step = None, None
        self.taken = 0  # bytes of the file read
        self.lock = threading.Lock()
        self.stop = threading.Event()

    def run(self):
        buf = b""
        with open(self.path, "rb") as f:
            while not self.stop.is_set():
                chunk = f.read()
                if not chunk:
                    time.sleep(0.01)
                    continue
                buf += chunk
                *complete, buf = buf.split(b"\n")
                for raw in complete:
                    self.take(raw.decode("utf-8", "replace"))
                with self.lock:
                    self.taken += len(chunk)

    def take(self, raw):
        m = self.LINE.match(raw)
        with self.lock:
            self.lines.append(raw)
        if not m:
            return
        t, pid, kind, text = float(m.group(1)), int(m.group(2)), m.group(3), m.group(4)
        if pid == self.init_pid and kind == "run":
            self.step_boundary(t, text)
        elif self.init_step and self.init_step[2] is None and kind == "debug" and \
                text == f"call service for {self.init_step[0]}":
            self.init_step[2] = pid  # the step's own process
            self.watch_pid = pid
        if kind == "crumb" and pid == self.watch_pid and text.startswith(("start_", "stop_")):
            self.say(f"          {t - self.watch_t0:8.3f}s  · {text}")

    def step_boundary(self, t, text):
        """A run line of the init program: the step before it has ended, the next begins."""
        self.end_init_step(t)
        words = text.split()
        if len(words) >= 3 and words[0].endswith("/service"):
            self.init_step = [words[1], t, None]
            self.say(f"[{t - self.watch_t0:8.3f}s] {words[1]}")

    def end_init_step(self, t):
        if self.init_step:
            name, start, _ = self.init_step
            self.say(f"[{t - self.watch_t0:8.3f}s] {name} done: {(t - start) * 1000:.1f} ms")
            self.init_step = None

    def find(self, kind, text, since):
        """(pid, t) of the first stamped line of that kind and text at or after since."""
        with self.lock:
            lines = list(self.lines)
        for raw in lines:
            m = self.LINE.match(raw)
            if m and m.group(3) == kind and m.group(4) == text and float(m.group(1)) >= since:
                return int(m.group(2)), float(m.group(1))
        return None

    def last_time_of(self, pid):
        with self.lock:
            lines = list(self.lines)
        t = None
        for raw in lines:
            m = self.LINE.match(raw)
            if m and int(m.group(2)) == pid:
                t = float(m.group(1))
        return t

    def sync(self, timeout=2.0):
        """Waits until every line written to the journal so far has been taken."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self.lock:
                taken = self.taken
            if taken >= os.path.getsize(self.path):
                return
            time.sleep(0.005)

    def events(self):
        """The stamped lines so far: [{t, pid, kind, text}]."""
        with self.lock:
            lines = list(self.lines)
        out = []
        for raw in lines:
            m = self.LINE.match(raw)
            if m:
                out.append({"t": float(m.group(1)), "pid": int(m.group(2)), "kind": m.group(3),
                            "text": m.group(4)})
        return out

    def text(self):
        with self.lock:
            return "\n".join(self.lines) + ("\n" if self.lines else "")


class Router:
    """The router's sandbox and the agent inside it."""

    def __init__(self, top, stage, say):
        self.top, self.stage, self.say = top, stage, say
        self.tag = secrets.token_hex(6)
        self.proc = self.pid = None
        self.lock = threading.Lock()

    def start(self):
        req_r, req_w = os.pipe()
        rep_r, rep_w = os.pipe()
        # above the descriptors the sandbox's own scripts use
        req_r, rep_w = (high_fd(fd) for fd in (req_r, rep_w))
        self.proc = subprocess.Popen(
            [os.path.join(self.top, "tests/sandbox"), "--stage", self.stage, "--",
             "/usr/bin/python3", os.path.join(self.top, "lab/router_agent.py"),
             "--request-fd", str(req_r), "--reply-fd", str(rep_w), "--tag", self.tag],
            pass_fds=(req_r, rep_w), cwd=os.getcwd())
        os.close(req_r)
        os.close(rep_w)
        self.wf = os.fdopen(req_w, "w")
        self.rf = os.fdopen(rep_r, "r")
        ready = self.read()
        if "ready" not in ready:
            raise LabError(f"the router's sandbox did not start: {ready}")
        self.pid = self.find_agent()
        if os.stat(f"/proc/{self.pid}/ns/net").st_ino != ready["netns"]:
            raise LabError("found the wrong process for the router's agent")

    def find_agent(self):
        """The agent's PID as the lab numbers it (the agent knows its own PID namespace's)."""
        for _ in range(100):
            for d in os.listdir("/proc"):
                if d.isdigit():
                    try:
                        cmd = open(f"/proc/{d}/cmdline", "rb").read().split(b"\0")
                    except OSError:
                        continue
                    if self.tag.encode() in cmd and any(c.endswith(b"router_agent.py")
                                                        for c in cmd):
                        return int(d)
            time.sleep(0.02)
        raise LabError("the router's agent is not to be found")

    def read(self):
        line = self.rf.readline()
        if not line:
            raise LabError("the router's agent is gone")
        return json.loads(line)

    def call(self, req, on_started=None):
        with self.lock:
            self.wf.write(json.dumps(req) + "\n")
            self.wf.flush()
            rep = self.read()
            if "started" in rep:
                if on_started:
                    on_started(rep)
                rep = self.read()
        if "error" in rep:
            raise LabError(f"router: {req['op']}: {rep['error']}")
        return rep

    def cmd(self, argv, env=None, check=True, timeout=30):
        rep = self.call({"op": "cmd", "argv": argv, "env": env, "timeout": timeout})
        if check and rep["rc"] != 0:
            raise LabError(f"router: {' '.join(argv)}: exit {rep['rc']}: {rep['stderr'].strip()}")
        return rep

    def path(self, p):
        """A file of the router, seen through its agent's root."""
        return f"/proc/{self.pid}/root{p}"

    def close(self):
        if self.proc and self.proc.poll() is None:
            try:
                self.wf.close()  # the agent ends at the end of its requests
            except OSError:
                pass
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.terminate()
                self.proc.wait()


def high_fd(fd):
    high = fcntl.fcntl(fd, fcntl.F_DUPFD, 20)
    os.close(fd)
    return high


class Lab:
    def __init__(self, top, stage, profile_name, profile_text, say):
        self.top, self.stage = top, stage
        self.profile_name, self.profile_text, self.say = profile_name, profile_text, say
        self.keys, self.directives = read_profile(profile_text)
        self.nonce = secrets.token_hex(6)
        self.procs = []
        self.router = None
        self.journal_path = f"{LAB}/journal"
        # The router's environment: its PATH, and the stamped journal of every step.
        self.env = {"PATH": ROUTER_PATH, "HOME": "/root", "TERM": os.environ.get("TERM", "dumb"),
                    "SANDBOX": "1", "SERVICE_JOURNAL": self.journal_path,
                    "SERVICE_JOURNAL_STAMP": "1"}
        self.tail = None
        self.boots = []
        self.lanhost_http = self.directive("lanhost-http")
        self.forward = self.directive("forward")
        for d, n in ((self.lanhost_http, 1), (self.forward, 3)):
            if d is not None and (len(d) != n or not all(w.isdigit() for w in d[-2:])):
                raise LabError(f"profile: bad #lab: line {d}")
        # "#lab: pppoe-server AC-NAME SERVICE": the ISP runs a PPPoE server
        self.pppoe = self.directive("pppoe-server")
        if self.pppoe is not None and (len(self.pppoe) != 2 or not all(
                re.fullmatch(r"[A-Za-z0-9._-]+", w) for w in self.pppoe)):
            raise LabError(f"profile: bad #lab: line pppoe-server {self.pppoe}")
        # "#lab: ddns-provider PATH": the ISP's web server answers dynamic DNS updates on PATH
        self.ddns = self.directive("ddns-provider")
        if self.ddns is not None and (len(self.ddns) != 1 or
                                      not re.fullmatch(r"(/[A-Za-z0-9._-]+)+", self.ddns[0])):
            raise LabError(f"profile: bad #lab: line ddns-provider {self.ddns}")
        self.trace = None  # (tracer path, settle seconds): boot under bench/boot_trace
        # "#lab: radius USER PASSWORD SECRET": the router's RADIUS server is asked from the LAN
        self.radius = self.directive("radius")
        if self.radius is not None and len(self.radius) != 3:
            raise LabError(f"profile: bad #lab: line radius {self.radius}")
        # "#lab: board NAME": the router boots on tests/boards/NAME.board, its radios present
        self.board = self.directive("board")
        if self.board is not None and (len(self.board) != 1 or not re.fullmatch(
                r"[A-Za-z0-9_-]+", self.board[0]) or not os.path.isfile(
                os.path.join(top, "tests/boards", self.board[0] + ".board"))):
            raise LabError(f"profile: bad #lab: line board {self.board}")
        # "#lab: qos": the ISP runs an iperf3 server; the table shows the shaped rates
        self.qos = self.directive("qos")
        # "#lab: openvpn-server": the router serves OpenVPN on its WAN address; the lab makes
        # the certificates and a client in the ISP namespace tries the tunnel
        self.openvpn_server = self.directive("openvpn-server")

    def directive(self, word):
        for d in self.directives:
            if d and d[0] == word:
                return d[1:]
        return None

    # ------------------------------------------------------------------ the network
    def setup_network(self):
        if not in_sandbox():
            raise LabError("the lab runs inside tests/sandbox only")
        shutil.rmtree(LAB, ignore_errors=True)  # a throw-away root: a lab before this one's
        for d in ("isp/www", "lanhost/www", "steps"):
            os.makedirs(f"{LAB}/{d}", exist_ok=True)
        self.router = Router(self.top, self.stage, self.say)
        self.router.start()
        rpid = str(self.router.pid)
        cmds = [
            ["ip", "netns", "add", "isp"],
            ["ip", "netns", "add", "lanhost"],
            # the board's two Ethernet ports, each the router's end of a cable
            ["ip", "link", "add", "ixp1", "type", "veth", "peer", "name", "eth0", "netns", "isp"],
            ["ip", "link", "add", "ixp0", "address", ROUTER_MAC, "type", "veth", "peer", "name",
             "eth0", "netns", "lanhost"],
            ["ip", "link", "set", "ixp1", "netns", rpid],
            ["ip", "link", "set", "ixp0", "netns", rpid],
            ["ip", "-n", "isp", "link", "set", "lo", "up"],
            ["ip", "-n", "isp", "link", "set", "eth0", "up"],
            ["ip", "-n", "isp", "addr", "add", f"{ISP_ADDR}/24", "dev", "eth0"],
            ["ip", "-n", "isp", "addr", "add", f"{WWW_ADDR}/32", "dev", "lo"],
            ["ip", "-n", "isp", "-6", "addr", "add", f"{ISP_ADDR6}/64", "dev", "eth0", "nodad"],
            ["ip", "-n", "lanhost", "link", "set", "lo", "up"],
            ["ip", "-n", "lanhost", "link", "set", "eth0", "address", LANHOST_MAC],
            ["ip", "-n", "lanhost", "link", "set", "eth0", "up"],
        ]
        for c in cmds:
            run(c)
        self.dhcpv6_client_files()
        if self.board:
            self.install_board()

    # ------------------------------------------------------------------ the radios
    def board_keys(self):
        keys = {}
        for line in open(self.router.path("/etc/board")):
            if line.strip() and not line.startswith("#"):
                k, _, v = line.rstrip("\n").partition(" ")
                keys[k] = v
        return keys

    def radios(self):
        """(radio number, its phy index, the board's keys) of each radio of the board."""
        keys = self.board_keys()
        n = int(keys.get("radios", "0") or 0)
        return [(i, int(keys.get(f"wlan{i}_phy", i)), keys) for i in range(n)]

    def install_board(self):
        """The router's board file, and its radios present as the board describes them (each
        phy's directory with its index and MAC: what a driver shows in sysfs). The radio tools
        of the stage list the interfaces they make there."""
        board = os.path.join(self.top, "tests/boards", self.board[0] + ".board")
        dest = self.router.path("/etc/board")
        if os.path.lexists(dest):
            os.unlink(dest)
        shutil.copyfile(board, dest)
        for i, phy, keys in self.radios():
            d = self.router.path(f"{keys.get('ieee80211_dir', '/sys/class/ieee80211')}/phy{phy}")
            os.makedirs(d, exist_ok=True)
            with open(f"{d}/index", "w") as f:
                f.write(f"{phy}\n")
            with open(f"{d}/macaddress", "w") as f:
                f.write(keys.get(f"wlan{i}_mac", f"02:00:5e:10:00:{i:02x}") + "\n")

    def dhcpv6_client_files(self):
        """Debian's dhcp6c keeps its DUID in /var/lib/dhcpv6, the router's build in /var: a
        link in the router's root stands for the router's build, so that the client uses the
        DUID the router wrote (the one the ISP delegates to). dhcp6c gives its event script
        no environment of its own: a wrapper puts the journal back, so that the events show."""
        os.makedirs(self.router.path("/var/lib/dhcpv6"), exist_ok=True)
        link = self.router.path("/var/lib/dhcpv6/dhcp6c_duid")
        if not os.path.lexists(link):
            os.symlink("/var/dhcp6c_duid", link)
        script = self.router.path("/sbin/dhcp6c-state")
        if os.path.exists(script):
            event = f"{LAB}/bin/dhcp6c-state"  # the init program under the script's name
            os.makedirs(os.path.dirname(self.router.path(event)), exist_ok=True)
            if not os.path.lexists(self.router.path(event)):
                os.symlink("/sbin/rc", self.router.path(event))
            os.unlink(script)
            with open(script, "w") as f:
                f.write(f"#!/bin/sh\nSERVICE_JOURNAL={self.journal_path} SERVICE_JOURNAL_STAMP=1 "
                        f"exec {event} \"$@\"\n")
            os.chmod(script, 0o755)

    def start_isp(self):
        conf = f"""# the ISP: DHCP for the router's WAN port, DNS for the web server's name, nothing upstream
interface=eth0
bind-interfaces
port=53
no-resolv
no-hosts
no-poll
host-record={WWW_NAME},{WWW_ADDR}
dhcp-range=198.51.100.100,198.51.100.199,255.255.255.0,1h
dhcp-option=option:router,{ISP_ADDR}
dhcp-option=option:dns-server,{ISP_ADDR}
dhcp-option=option:domain-name,isp.example
dhcp-authoritative
dhcp-leasefile={LAB}/isp/leases
pid-file={LAB}/isp/dnsmasq.pid
log-facility={LAB}/isp/dnsmasq.log
log-dhcp
no-ping
user=root
"""
        with open(f"{LAB}/isp/dnsmasq.conf", "w") as f:
            f.write(conf)
        run(["dnsmasq", "--test", f"--conf-file={LAB}/isp/dnsmasq.conf"], ns="isp")
        self.spawn(["dnsmasq", "--keep-in-foreground", f"--conf-file={LAB}/isp/dnsmasq.conf"],
                   ns="isp", log=f"{LAB}/isp/dnsmasq.out")
        with open(f"{LAB}/isp/www/probe-{self.nonce}.txt", "w") as f:
            f.write(f"isp {self.nonce}\n")
        if self.ddns:
            # the provider's answer to an update (its server ignores the query for the file)
            answer = f"{LAB}/isp/www{self.ddns[0]}"
            os.makedirs(os.path.dirname(answer), exist_ok=True)
            with open(answer, "w") as f:
                f.write("good\n")
        self.spawn_http("isp", WWW_ADDR, 80)
        self.spawn_http("isp", ISP_ADDR6, 80, name="http6")
        self.wait_for(lambda: os.path.exists(f"{LAB}/isp/dnsmasq.pid"), 5, "the ISP's dnsmasq")
        if self.pppoe:
            # Debian's PPPoE server: it answers the discovery for real; a session would start
            # pppd, which it may not (/bin/true in its place: there is no kernel PPP here).
            run(["pppoe-server", "-I", "eth0", "-C", self.pppoe[0], "-S", self.pppoe[1], "-L",
                 PPP_PEER, "-R", PPP_LOCAL, "-q", "/bin/true", "-X",
                 f"{LAB}/isp/pppoe-server.pid"], ns="isp")
        self.start_dhcp6s()
        if self.qos is not None:
            self.spawn(["iperf3", "-s", "-B", ISP_ADDR, "-p", str(QOS_PORT)], ns="isp",
                       log=f"{LAB}/isp/iperf3.log")
        if self.lanhost_http:
            with open(f"{LAB}/lanhost/www/lanhost-{self.nonce}.txt", "w") as f:
                f.write(f"lanhost {self.nonce}\n")
            self.spawn_http("lanhost", "0.0.0.0", int(self.lanhost_http[0]))

    def start_dhcp6s(self):
        """The ISP's DHCPv6 server (Debian's dhcp6s): name server and domain for every client,
        the /56 for the router's DUID."""
        conf = f"{LAB}/isp/dhcp6s.conf"
        with open(conf, "w") as f:
            f.write(f"option domain-name-servers {ISP_ADDR6};\n"
                    'option domain-name "isp.example";\n'
                    f"host router {{ duid {ROUTER_DUID}; prefix {DELEGATED} 3600 7200; }};\n")
        self.spawn(["dhcp6s", "-f", "-d", "-c", conf, "-P", f"{LAB}/isp/dhcp6s.pid", "eth0"],
                   ns="isp", log=f"{LAB}/isp/dhcp6s.log")
        self.wait_for(lambda: ":547 " in run(["ss", "-lun"], ns="isp").stdout, 5,
                      "the ISP's dhcp6s")

    def spawn_http(self, ns, addr, port, name="http"):
        out = f"{LAB}/{ns}/{name}.out"
        self.spawn(["/usr/bin/python3", "-u", "-m", "http.server", "--bind", addr, "--directory",
                    f"{LAB}/{ns}/www", str(port)], ns=ns, log=out, err=f"{LAB}/{ns}/{name}.log")
        self.wait_for(lambda: "Serving HTTP" in open(out).read(), 10, f"the web server in {ns}")

    def spawn(self, argv, ns, log, err=None):
        out = open(log, "w")
        errf = open(err, "w") if err else subprocess.STDOUT
        p = subprocess.Popen(["ip", "netns", "exec", ns] + argv, stdin=subprocess.DEVNULL,
                             stdout=out, stderr=errf)
        self.procs.append(p)
        return p

    @staticmethod
    def wait_for(cond, timeout, what):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                if cond():
                    return
            except OSError:
                pass
            time.sleep(0.02)
        raise LabError(f"{what} did not come up in {timeout} s")

    # ------------------------------------------------------------------ the boot
    def nvram(self, *args, check=True):
        return self.router.cmd([NVRAM] + list(args), env=self.env, check=check)

    def apply_profile(self):
        """The profile becomes the settings saved in flash, as a user's backup restored before a
        reboot: restore into the store, commit the flash image."""
        path = f"{LAB}/profile.nvram"
        with open(self.router.path(path), "w") as f:
            f.write(self.profile_text)
        os.chmod(self.router.path(path), 0o600)
        self.nvram("restore", path)
        if self.openvpn_server is not None:
            self.openvpn_certificates()
        self.nvram("commit")
        self.prepare_remote_access()

    # ------------------------------------------------------------------ OpenVPN server profile
    OVPN_DIR = f"{LAB}/openvpn"
    OVPN_PORT = 8098  # the LAN host's listener for the tunnel's check

    def openvpn_certificates(self):
        """A CA, the router's server certificate and the ISP client's, made here (EC P-256) and
        given to the router's settings: no key ever lives in the profile."""
        d = self.OVPN_DIR
        os.makedirs(d, exist_ok=True)
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        run(["openssl", "req", "-x509", *ec, "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.crt",
             "-days", "3", "-subj", "/CN=vrouter-ca"])
        for name, usage in (("server", "serverAuth"), ("client", "clientAuth")):
            with open(f"{d}/{name}.ext", "w") as f:
                f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyAgreement\n"
                        f"extendedKeyUsage={usage}\n")
            run(["openssl", "req", *ec, "-keyout", f"{d}/{name}.key", "-out", f"{d}/{name}.csr",
                 "-subj", f"/CN={name}"])
            run(["openssl", "x509", "-req", "-in", f"{d}/{name}.csr", "-CA", f"{d}/ca.crt",
                 "-CAkey", f"{d}/ca.key", "-CAcreateserial", "-out", f"{d}/{name}.crt",
                 "-days", "3", "-extfile", f"{d}/{name}.ext"])
        for key, path in (("openvpn_ca", "ca.crt"), ("openvpn_crt", "server.crt"),
                          ("openvpn_key", "server.key")):
            self.nvram("set", f"{key}={open(f'{d}/{path}').read()}")

    def openvpn_client(self, name, wan, user, password):
        """Debian's openvpn as a client in the ISP namespace (named isp-openvpn), logging to
        LAB/openvpn/NAME.log; the process."""
        d = self.OVPN_DIR
        prog = f"{d}/isp-openvpn"
        if not os.path.lexists(prog):
            os.symlink(shutil.which("openvpn") or "/usr/sbin/openvpn", prog)
        with open(f"{d}/{name}.pass", "w") as f:
            f.write(f"{user}\n{password}\n")
        os.chmod(f"{d}/{name}.pass", 0o600)
        with open(f"{d}/{name}.conf", "w") as f:
            f.write(f"client\ndev tun9\nproto udp\nremote {wan} 1194\nnobind\nca {d}/ca.crt\n"
                    f"cert {d}/client.crt\nkey {d}/client.key\nremote-cert-tls server\n"
                    f"auth-user-pass {d}/{name}.pass\nauth-retry none\nconnect-retry 1\nverb 3\n")
        log = f"{d}/{name}.log"
        if os.path.exists(log):
            os.unlink(log)
        p = self.spawn([prog, "--config", f"{d}/{name}.conf", "--log", log], ns="isp",
                       log=f"{d}/{name}.out")
        return p, log

    def stop_proc(self, p):
        if p.poll() is None:
            p.terminate()
        p.wait()
        self.procs.remove(p)

    def check_openvpn_server(self, boot):
        """A client in the ISP namespace connects to the router's WAN address with the profile's
        user, gets an address of the server's pool and reaches the LAN host through the tunnel
        (the ISP has no other route to the LAN); a wrong password is refused."""
        name = "OpenVPN client from the ISP reaches the LAN host (tunnel)"
        wan = (boot.get("wan") or {}).get("address", "").split("/")[0]
        lease = boot.get("lanhost")
        if not wan or not lease:
            return row(name, False, "no WAN address" if not wan else "the LAN host has no address")
        user, _, password = self.keys.get("openvpn_userpass", "").split()[0].partition("=")
        pool = ipaddress.ip_network(f"{self.keys.get('openvpn_net')}/"
                                    f"{self.keys.get('openvpn_tunmask')}", strict=False)
        listener = self.spawn(["/usr/bin/python3", "-c", self.PEER_LISTENER, str(self.OVPN_PORT),
                               "lanhost"], ns="lanhost", log=f"{LAB}/lanhost/vpn-probe.out")
        client, log = self.openvpn_client("isp-client", wan, user, password)
        text = lambda: open(log).read() if os.path.exists(log) else ""
        try:
            try:
                self.wait_for(lambda: "Initialization Sequence Completed" in text() or
                              client.poll() is not None, 20, "the ISP's OpenVPN client")
            except LabError:
                pass
            if "Initialization Sequence Completed" not in text():
                last = (text().strip().splitlines() or ["no log"])[-1]
                return row(name, False, f"no tunnel to {wan}:1194: {last}")
            m = re.search(r"inet (\d+\.\d+\.\d+\.\d+)/", run(["ip", "-4", "addr", "show", "dev",
                                                                 "tun9"], ns="isp").stdout)
            addr = m.group(1) if m else ""
            answer = ""
            for _ in range(50):  # the listener takes a moment to bind
                answer = self.probe("isp", lease["ip"], self.OVPN_PORT)
                if not answer.startswith("FAIL"):
                    break
                time.sleep(0.05)
        finally:
            self.stop_proc(client)
        wrong, wlog = self.openvpn_client("isp-wrong", wan, user, password + "*")
        try:
            self.wait_for(lambda: "AUTH_FAILED" in open(wlog).read() or wrong.poll() is not None,
                          20, "the wrong password's answer")
            refused = "AUTH_FAILED" in open(wlog).read()
        except (LabError, OSError):
            refused = False
        finally:
            self.stop_proc(wrong)
            self.stop_proc(listener)
        in_pool = bool(addr) and ipaddress.ip_address(addr) in pool
        ok = in_pool and answer == f"lanhost {addr}" and refused
        return row(name, ok, f"{user}@{wan}:1194 udp: tunnel address {addr or 'none'} "
                             f"(pool {pool}), the LAN host {lease['ip']} answered "
                             f"{answer!r}; a wrong password {'refused' if refused else 'NOT refused'}")

    PEER_LISTENER = ("import socket, sys\n"
                     "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                     "s.bind(('0.0.0.0', int(sys.argv[1]))); s.listen(8)\n"
                     "while True:\n"
                     "    c, a = s.accept(); c.sendall((sys.argv[2] + ' ' + a[0] + '\\n').encode())"
                     "; c.close()\n")

    def start_journal(self):
        path = self.router.path(self.journal_path)
        fd = os.open(path, os.O_CREAT | os.O_WRONLY | os.O_APPEND, 0o600)
        os.close(fd)
        self.tail = JournalTail(path, self.say)
        self.tail.start()

    def run_step(self, name, boot):
        """One boot step through /sbin/service, timed by the agent; its output saved."""
        log = f"{boot['index']}-{len(boot['steps']):02d}-{name}"

        def started(rep):
            self.tail.watch_pid, self.tail.watch_t0 = rep["started"], boot["t0"]

        rep = self.router.call({"op": "run", "argv": [SERVICE, name, "start"], "env": self.env,
                                "log": log}, on_started=started)
        step = {"name": name, "pid": rep["pid"], "start": rep["start"], "end": rep["end"],
                "rc": rep["rc"], "processes": rep["processes"], "cpu_children": rep["cpu_children"],
                "unavailable": NOT_BUILT.findall(rep["stderr"]), "stderr": rep["stderr"]}
        boot["steps"].append(step)
        self.progress(step, boot)
        return step

    def progress(self, step, boot):
        self.say(f"[{step['end'] - boot['t0']:8.3f}s] {step_line(step)}")

    def last_pid(self):
        return self.router.call({"op": "last_pid"})["last_pid"]

    def wait_modules_wait(self, boot, since):
        """modules_wait runs in a process of its own, queued by init_start (startservice_f):
        found by its breadcrumb, waited for through a pidfd."""
        step = {"name": "modules_wait", "pid": None, "start": None, "end": None, "rc": None,
                "processes": None, "unavailable": [], "stderr": ""}
        t_search = time.monotonic()
        found = None
        while time.monotonic() < t_search + 5.0 and not found:
            found = self.tail.find("crumb", "modules_wait", since)
            if not found:
                time.sleep(0.01)
        if not found:
            step["stderr"] = "modules_wait was not started within 5 s of the end of init_start"
            step["rc"] = "not started"
            step["start"] = step["end"] = None
            boot["steps"].append(step)
            self.say(f"[{time.monotonic() - boot['t0']:8.3f}s] modules_wait     not started "
                     "(no breadcrumb in the journal)")
            return step
        pid, t_start = found
        step.update(pid=pid, start=t_start)
        rep = self.router.call({"op": "waitpid", "pid": pid, "timeout": MODULES_WAIT_TIMEOUT})
        t_end = rep["end"]
        if rep["gone"]:
            t_end = self.tail.last_time_of(pid) or t_start
        elif t_end is None:
            step["stderr"] = f"still running after {MODULES_WAIT_TIMEOUT:.0f} s"
            step["rc"] = "timeout"
            t_end = time.monotonic()
        # PIDs are given out in order: from its own to the last one is what started meanwhile
        step.update(end=t_end, rc=step["rc"] if step["rc"] else 0,
                    processes=self.last_pid() - pid + 1)
        boot["steps"].append(step)
        self.progress(step, boot)
        return step

    def install_init(self):
        """The init program under its own name: it acts by the name it is called by, and the
        router's root has it under its command names only (rc, startservices ...)."""
        link = self.router.path(INIT)
        os.makedirs(os.path.dirname(link), exist_ok=True)
        if not os.path.islink(link):
            os.symlink("/sbin/rc", link)
        self.install_radius_package()

    def install_radius_package(self):
        """The router's RADIUS package, from Debian's FreeRADIUS: its template tree where the
        router's package keeps it (/etc/freeradius; outside /tmp, which the boot mounts afresh),
        running as root as the router's build does (Debian's gives up root for a user of its
        own), and the server under the router's name for it, radiusd."""
        if self.radius is None:
            return
        self.router.cmd(["sh", "-c",
                         "rm -rf /opt/freeradius-template && "
                         "cp -a /etc/freeradius/3.0 /opt/freeradius-template && "
                         "sed -i 's/^\\(\\s*\\)\\(user\\|group\\) = freerad/\\1# \\2 = freerad/' "
                         "/opt/freeradius-template/radiusd.conf && "
                         "mount --bind /opt/freeradius-template /etc/freeradius && "
                         "ln -sf /usr/sbin/freeradius /usr/sbin/radiusd && mkdir -p /jffs"])

    def first_boot(self):
        """The boot as the init program runs it (`init boot`: devinit, sysinit ... init_start,
        each through /sbin/service and waited for), then the modules_wait it queues. The steps
        are read from the journal: each "run /sbin/service NAME start" line of the init program
        begins one, the next ends it; PIDs are given out one after the other in the router's
        PID namespace, so the difference of two steps' PIDs is the number of processes the
        first one started."""
        if self.trace is not None:
            return self.traced_first_boot()
        self.install_init()
        self.router.call({"op": "umount_tmp"})
        boot = {"index": len(self.boots), "steps": []}
        self.boots.append(boot)
        pid0 = self.last_pid()
        boot["t0"] = self.tail.watch_t0 = time.monotonic()

        def started(rep):
            self.tail.init_pid = rep["started"]

        rep = self.router.call({"op": "run", "argv": [INIT, "boot"], "env": self.env,
                                "log": f"{boot['index']}-boot"}, on_started=started)
        self.tail.sync()
        self.tail.end_init_step(rep["end"])
        self.tail.watch_pid = None
        init_pid = rep["pid"]
        last_pid_at_end = pid0 + rep["processes"]
        events = self.tail.events()
        runs = [e for e in events if e["pid"] == init_pid and e["kind"] == "run"]
        unavailable = NOT_BUILT.findall(rep["stderr"])
        for n, r in enumerate(runs):
            words = r["text"].split()
            if len(words) < 3 or not words[0].endswith("/service"):
                continue
            end = runs[n + 1]["t"] if n + 1 < len(runs) else rep["end"]
            own = next((e["pid"] for e in events if e["t"] >= r["t"] and e["pid"] != init_pid
                        and e["kind"] == "debug" and e["text"] == f"call service for {words[1]}"),
                       None)
            boot["steps"].append({"name": words[1], "pid": own, "start": r["t"], "end": end,
                                  "rc": None, "processes": None, "unavailable": [],
                                  "stderr": ""})
        steps = boot["steps"]
        for n, st in enumerate(steps):
            nxt = steps[n + 1]["pid"] if n + 1 < len(steps) else last_pid_at_end + 1
            if st["pid"] and nxt:
                st["processes"] = nxt - st["pid"]
        if steps:
            steps[-1]["stderr"] = rep["stderr"]
        # one standard error for the whole boot: what is not built is known for the boot
        boot["unavailable"] = unavailable
        boot["init"] = {"pid": init_pid, "rc": rep["rc"], "start": rep["start"],
                        "end": rep["end"], "cpu_children": rep["cpu_children"],
                        "stderr": rep["stderr"]}
        self.wait_modules_wait(boot, rep["start"])
        return self.finish_boot(boot, pid0)

    def finish_boot(self, boot, pid0):
        boot["t_end"] = max(s["end"] for s in boot["steps"] if s["end"])
        boot["duration"] = boot["t_end"] - boot["t0"]
        # the agent starts nothing but the commands asked for: the count is the router's
        boot["processes"] = self.last_pid() - pid0
        if boot["index"] == 0:
            self.say("the boot's steps (end, duration, processes started):\n" +
                     format_steps(boot))
        return boot

    def boot_steps(self, sequence):
        """Steps run one by one through /sbin/service (init_stop, init_start), each timed, and
        the modules_wait that init_start queues."""
        boot = {"index": len(self.boots), "steps": [], "t0": time.monotonic()}
        pid0 = self.last_pid()
        boot["t0"] = time.monotonic()
        self.boots.append(boot)
        for name in sequence:
            self.run_step(name, boot)
        self.tail.watch_pid = None
        if sequence[-1] == "init_start":
            self.wait_modules_wait(boot, boot["steps"][-1]["start"])
        return self.finish_boot(boot, pid0)

    def traced_first_boot(self):
        """The same boot under bench/boot_trace, which follows every process the init program
        starts and records its CPU time; the steps are the init program's children."""
        tracer, settle = self.trace
        self.install_init()
        self.router.call({"op": "umount_tmp"})
        out = f"{LAB}/trace.tsv"
        boot = {"index": len(self.boots), "steps": [], "traced": True}
        self.boots.append(boot)
        self.say(f"tracing the boot (every process followed, {settle:g} s after init ends)")
        rep = self.router.call({"op": "run", "argv": [tracer, "--settle", str(settle), "--out",
                                                      out, f"boot:{INIT} boot"],
                                "env": self.env, "log": f"{boot['index']}-trace"})
        if rep["rc"] != 0:
            raise LabError(f"boot_trace: exit {rep['rc']}: {rep['stderr'].strip()}")
        tsteps, procs = [], []
        for line in open(self.router.path(out)):
            f = line.rstrip("\n").split("\t")
            if f[0] == "step":
                tsteps.append({"name": f[1], "start": float(f[2]), "end": float(f[3]),
                               "rc": int(f[4])})
            elif f[0] == "proc":
                procs.append({"pid": int(f[1]), "ppid": int(f[2]), "step": int(f[3]),
                              "start": float(f[4]), "end": float(f[5]), "cpu_ns": int(f[6]),
                              "cpu_at_exec_ns": int(f[7]), "image_before": f[8], "image": f[9],
                              "alive": f[10] == "1", "thread": f[11] == "1", "argv": f[12]})
        init = min((p for p in procs if p["step"] == 0), key=lambda p: p["start"])
        boot["t0"] = init["start"]
        boot["unavailable"] = NOT_BUILT.findall(rep["stderr"])
        kids = sorted((p for p in procs if p["ppid"] == init["pid"] and not p["thread"]
                       and len(p["argv"].split()) >= 3
                       and p["argv"].split()[0].endswith("/service")),
                      key=lambda p: p["start"])
        for n, k in enumerate(kids):
            until = kids[n + 1]["start"] if n + 1 < len(kids) else init["end"]
            boot["steps"].append({
                "name": k["argv"].split()[1], "pid": k["pid"], "start": k["start"],
                "end": k["end"], "rc": None, "unavailable": [], "stderr": "",
                "processes": sum(1 for p in procs if not p["thread"] and
                                 k["start"] <= p["start"] < until)})
        mw = [p for p in procs if p["argv"].split()[1:3] == ["modules_wait", "start"]]
        if mw:
            m = min(mw, key=lambda p: p["start"])
            boot["steps"].append({"name": "modules_wait", "pid": m["pid"], "start": m["start"],
                                  "end": m["end"], "rc": None, "unavailable": [], "stderr": "",
                                  "processes": None})
        boot["t_end"] = max(s["end"] for s in boot["steps"])
        boot["duration"] = boot["t_end"] - boot["t0"]
        boot["processes"] = sum(1 for p in procs if not p["thread"] and
                                p["start"] <= boot["t_end"])
        boot["trace"] = procs
        boot["init"] = {"pid": init["pid"], "start": init["start"], "end": init["end"]}
        self.say(format_steps(boot))
        return boot

    # ------------------------------------------------------------------ what the user sees
    def wan_port(self):
        try:
            for line in open(self.router.path("/etc/board")):
                if line.startswith("wan_port "):
                    return line.split()[1]
        except OSError:
            pass
        return "ixp1"

    def wan_face(self):
        """The interface the WAN's traffic takes: the PPP link's, or the WAN port."""
        return PPP_FACE if self.pppoe else self.wan_port()

    def wan_state(self):
        """(address/prefix or None, gateway or None) of the WAN face, from the kernel."""
        dev = self.wan_face()
        rep = self.router.cmd(["ip", "-j", "-4", "addr", "show", "dev", dev], check=False)
        addrs = json.loads(rep["stdout"] or "[]") if rep["rc"] == 0 else []
        addr = None
        for a in addrs:
            for info in a.get("addr_info", []):
                if ipaddress.ip_address(info["local"]) in (PPP_NET if self.pppoe else ISP_NET):
                    addr = f"{info['local']}/{info['prefixlen']}"
        routes = json.loads(self.router.cmd(["ip", "-j", "-4", "route", "show", "default"])
                            ["stdout"] or "[]")
        gw = next((r.get("gateway") for r in routes if r.get("dev") == dev), None)
        return addr, gw

    def isp_lease_for(self, mac):
        try:
            for line in open(f"{LAB}/isp/leases"):
                f = line.split()
                if len(f) >= 3 and f[1].lower() == mac.lower():
                    return f[2]
        except OSError:
            pass
        return None

    # ------------------------------------------------------------------ a PPPoE WAN
    def pppoe_options(self):
        """Device, service name and Host-Uniq of the options file the router wrote."""
        try:
            text = open(self.router.path("/tmp/ppp/options.pppoe")).read()
        except OSError:
            return None
        nic = re.search(r"^nic-(\S+)$", text, re.M)
        service = re.search(r'rp_pppoe_service "((?:[^"\\]|\\.)*)"', text)
        uniq = re.search(r"host-uniq (\S+)", text)
        return (nic.group(1) if nic else None,
                re.sub(r"\\(.)", r"\1", service.group(1)) if service else None,
                uniq.group(1) if uniq else None)

    def check_pppoe_discovery(self):
        """Real: the whole PPPoE discovery (PADI, PADO, PADR, PADS) from the router's WAN port to
        the ISP's pppoe-server, made by Debian's PPPoE client with the device, service name and
        Host-Uniq of the router's options file."""
        name = "PPPoE discovery with the ISP's server (real)"
        opts = self.pppoe_options()
        if not opts or not opts[0]:
            return row(name, False, "the router wrote no /tmp/ppp/options.pppoe with a device")
        nic, service, uniq = opts
        argv = ["pppoe", "-d", "-I", nic, "-t", "3"] + (["-S", service] if service else []) + \
            (["-W", uniq] if uniq else [])
        rep = self.router.cmd(argv, env=self.env, check=False, timeout=30)
        isp_mac = json.loads(run(["ip", "-n", "isp", "-j", "link", "show", "eth0"]).stdout)[0]["address"]
        m = re.fullmatch(r"(\d+):(\S+)\n", rep["stdout"])
        ok = bool(m) and m.group(2).lower() == isp_mac.lower()
        what = f"from {nic}, service {service or '(any)'}" + (f", Host-Uniq {uniq}" if uniq else "")
        if not ok:
            return row(name, False, f"{what}: {(rep['stdout'] + rep['stderr']).strip() or 'no answer'}")
        return row(name, True, f"PADI/PADO/PADR/PADS {what}: session {m.group(1)} with the ISP's "
                               f"pppoe-server at {m.group(2)} (Debian's pppoe client with the "
                               "settings of /tmp/ppp/options.pppoe)")

    def simulate_ppp_session(self, boot):
        """Simulated: the PPP session. The kernel here has no PPP, and pppd in the router is the
        stage's stand-in, which only notes that it was started. In its place the lab makes the
        PPP interface (ppp0, a veth whose far end holds the ISP's end of the link; no ARP and one
        MAC address at both ends, so that it carries packets as a point-to-point link does) and
        runs /tmp/ppp/ip-up as pppd runs it once IPCP is up: pppd's arguments, an environment of
        pppd's variables only. What follows (the WAN's completion, the firewall, NAT) is the
        router's own, measured by the rows below."""
        name = "PPP session (simulated: no kernel PPP here)"
        started = self.tail.find("run", "pppd file /tmp/ppp/options.pppoe", boot["t0"])
        self.router.cmd(["ip", "link", "del", PPP_FACE], check=False)
        run(["ip", "-n", "isp", "link", "del", ISP_PPP], check=False)
        run(["ip", "link", "add", PPP_FACE, "type", "veth", "peer", "name", ISP_PPP])
        mac = open(f"/sys/class/net/{PPP_FACE}/address").read().strip()
        run(["ip", "link", "set", ISP_PPP, "address", mac, "netns", "isp"])
        run(["ip", "link", "set", PPP_FACE, "netns", str(self.router.pid)])
        run(["ip", "-n", "isp", "addr", "add", PPP_PEER, "peer", PPP_LOCAL, "dev", ISP_PPP])
        run(["ip", "-n", "isp", "link", "set", ISP_PPP, "arp", "off", "up"])
        self.router.cmd(["ip", "link", "set", PPP_FACE, "arp", "off", "up"])
        env = {"IFNAME": PPP_FACE, "DEVICE": self.pppoe_options()[0] if self.pppoe_options() else "",
               "SPEED": "0", "ORIG_UID": "0", "PPPLOGNAME": "root", "PPPD_PID": "0",
               "IPLOCAL": PPP_LOCAL, "IPREMOTE": PPP_PEER, "DNS1": ISP_ADDR,
               # the lab's window on what the router does; not pppd's
               "SERVICE_JOURNAL": self.journal_path, "SERVICE_JOURNAL_STAMP": "1"}
        rep = self.router.cmd(["/tmp/ppp/ip-up", PPP_FACE, env["DEVICE"], "0", PPP_LOCAL, PPP_PEER,
                               ""], env=env, check=False, timeout=120)
        wanup = self.settings(["wanup"])["wanup"]
        ok = started is not None and rep["rc"] == 0 and wanup == "1"
        return row(name, ok, f"pppd {'started' if started else 'NOT started'} by the router (a "
                             f"stand-in); {PPP_FACE} is a veth to the ISP; /tmp/ppp/ip-up run as "
                             f"pppd runs it (IPLOCAL {PPP_LOCAL}, IPREMOTE {PPP_PEER}, DNS1 "
                             f"{ISP_ADDR}): exit {rep['rc']}, wanup {wanup}")

    def check_wan(self, boot):
        dev = self.wan_face()
        t_wait = time.monotonic()
        addr = gw = None
        while time.monotonic() < t_wait + WAN_TIMEOUT:
            addr, gw = self.wan_state()
            if addr and gw:
                break
            time.sleep(0.05)
        seen = time.monotonic() - boot["t0"]
        static = self.keys.get("wan_proto") == "static"
        name = WAN_PPP_ROW if self.pppoe else "WAN address from the ISP"
        if not addr:
            return row(name, False,
                       f"no address on {dev} within {WAN_TIMEOUT:.0f} s of the boot's end")
        mac = open(self.router.path(f"/sys/class/net/{dev}/address")).read().strip()
        ip = addr.split("/")[0]
        if self.pppoe:
            ok = addr == f"{PPP_LOCAL}/32" and gw == PPP_PEER
            how = "the addresses of the simulated PPP session, as the link-up stored them"
        elif static:
            want = self.keys.get("wan_ipaddr"), self.keys.get("wan_gateway")
            ok = ip == want[0] and gw == want[1]
            how = f"static, as the profile sets ({want[0]} via {want[1]})"
        else:
            lease = self.isp_lease_for(mac)
            ok = lease == ip and gw == ISP_ADDR
            how = f"ISP lease for {mac}: {lease or 'none'}"
        boot["wan"] = {"address": addr, "gateway": gw, "seen_at": seen}
        return row(name, ok,
                   f"{addr} via {gw or 'no default route'} on {dev}, seen {seen:.2f} s after "
                   f"the boot began ({how})")

    def lanhost_dhcp(self):
        """The LAN host asks for an address; its script only records the offer, the lab checks
        every value before it configures the host with it."""
        script = f"{LAB}/lanhost/udhcpc.sh"
        with open(script, "w") as f:
            f.write('#!/bin/sh\ncase $1 in bound|renew)\n'
                    f'\tprintf "ip=%s\\nmask=%s\\nrouter=%s\\ndns=%s\\nserverid=%s\\n" '
                    f'"$ip" "$mask" "$router" "$dns" "$serverid" >{LAB}/lanhost/lease ;;\nesac\n')
        os.chmod(script, 0o700)
        for p in (f"{LAB}/lanhost/lease",):
            if os.path.exists(p):
                os.unlink(p)
        run(["ip", "-n", "lanhost", "addr", "flush", "dev", "eth0"])
        # udhcpc gives up after one round (six discovers, or three unanswered requests); a
        # client on a LAN keeps asking, so the host starts a new round until the deadline, and
        # the rounds that failed show in the row.
        failed = []
        deadline = time.monotonic() + LANHOST_DHCP_TIMEOUT
        while True:
            p = run(["busybox", "udhcpc", "-i", "eth0", "-f", "-q", "-n", "-t", "6", "-T", "1",
                     "-A", "1", "-s", script], ns="lanhost", timeout=30, check=False)
            if os.path.exists(f"{LAB}/lanhost/lease"):
                break
            last = (p.stderr.strip().splitlines() or ["no lease"])[-1]
            failed.append(f"{time.monotonic() - deadline + LANHOST_DHCP_TIMEOUT:.1f} s: {last}")
            if time.monotonic() >= deadline:
                return None, f"{len(failed)} rounds of udhcpc, none got a lease ({'; '.join(failed)})"
        lease = {"failed_rounds": failed}
        for line in open(f"{LAB}/lanhost/lease"):
            k, _, v = line.strip().partition("=")
            lease[k] = v
        ip, mask, router = lease.get("ip", ""), lease.get("mask", ""), lease.get("router", "")
        dns = lease.get("dns", "").split()
        if not (valid_ipv4(ip) and mask.isdigit() and 0 < int(mask) <= 32):
            return None, f"unusable offer {lease}"
        run(["ip", "-n", "lanhost", "addr", "add", f"{ip}/{mask}", "dev", "eth0"])
        if valid_ipv4(router.split()[0] if router else ""):
            run(["ip", "-n", "lanhost", "route", "replace", "default", "via", router.split()[0]])
        servers = [d for d in dns if valid_ipv4(d)]
        os.makedirs("/etc/netns/lanhost", exist_ok=True)
        with open("/etc/netns/lanhost/resolv.conf", "w") as f:
            f.write("".join(f"nameserver {d}\n" for d in servers))
        lease["dns"] = servers
        return lease, None

    def check_lanhost(self, boot):
        lease, why = self.lanhost_dhcp()
        boot["lanhost"] = lease
        name = "LAN host address from the router"
        if not lease:
            return row(name, False, f"no lease: {why}")
        ip = lease["ip"]
        router_lan = self.keys.get("lan_ipaddr", "192.168.1.1")
        want = None
        for rec in self.keys.get("static_leases", "").split():
            f = rec.split("=")
            if len(f) >= 3 and f[0].lower() == LANHOST_MAC:
                want = f[2]
        ok = ipaddress.ip_address(ip) in LAN_NET and lease.get("serverid") == router_lan and \
            (want is None or ip == want)
        detail = f"{ip}/{lease['mask']} from {lease.get('serverid') or '?'}, " \
                 f"gateway {lease.get('router') or 'none'}, DNS {' '.join(lease['dns']) or 'none'}"
        if want:
            detail += f" (static lease {want})"
        if lease["failed_rounds"]:
            detail += f"; {len(lease['failed_rounds'])} earlier round(s) of udhcpc got none " \
                      f"({'; '.join(lease['failed_rounds'])})"
        return row(name, ok, detail)

    def check_dns(self, boot):
        name = "name resolution from the LAN host"
        lease = boot.get("lanhost")
        if not lease or not lease["dns"]:
            return row(name, False, "the LAN host has no name server")
        p = run(["busybox", "nslookup", WWW_NAME, lease["dns"][0]], ns="lanhost", timeout=10,
                check=False)
        answers = re.findall(r"Address(?: \d+)?:\s*(\S+)", p.stdout.split("Name:", 1)[-1]) \
            if "Name:" in p.stdout else []
        ok = WWW_ADDR in answers
        got = ", ".join(answers) or (p.stdout + p.stderr).strip().splitlines()[-1:] or ["nothing"]
        return row(name, ok, f"{WWW_NAME} -> {got if isinstance(got, str) else got[0]} "
                             f"(asked {lease['dns'][0]})")

    @staticmethod
    def fetch(ns, url):
        """(ok, body or the error) of an HTTP GET from inside namespace ns."""
        code = ("import sys, urllib.request\n"
                "try:\n"
                "    sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=5).read()"
                ".decode())\n"
                "except Exception as e:\n"
                "    sys.exit(str(getattr(e, 'reason', e)))\n")
        p = run(["/usr/bin/python3", "-c", code, url], ns=ns, timeout=15, check=False)
        return p.returncode == 0, p.stdout if p.returncode == 0 else p.stderr.strip()

    @staticmethod
    def http_client_of(log, path):
        """Source address of the last request for path in a web server's log."""
        src = None
        try:
            for line in open(log):
                if f'"GET {path} ' in line:
                    src = line.split()[0]
        except OSError:
            pass
        return src

    def probe_fetch(self, ns, host, path, log, answer):
        """An HTTP GET of http://host/path from namespace ns: (fetched, the body or the error,
        whether the body is answer, the client the web server's log names for the request)."""
        fetched, body = self.fetch(ns, f"http://{host}{path}")
        return fetched, body, fetched and body.strip() == answer, self.http_client_of(log, path)

    def check_http(self, boot):
        name = "HTTP from the LAN host to the ISP (NAT)"
        if not boot.get("lanhost"):
            return row(name, False, "the LAN host has no address")
        path = f"/probe-{self.nonce}.txt"
        fetched, body, answered, src = self.probe_fetch("lanhost", WWW_ADDR, path,
                                                        f"{LAB}/isp/http.log", f"isp {self.nonce}")
        wan = (boot.get("wan") or {}).get("address", "").split("/")[0]
        ok = answered and src == wan
        if not fetched:
            return row(name, False, f"http://{WWW_ADDR}{path}: {body}")
        return row(name, ok, f"http://{WWW_ADDR}{path}: {len(body)} bytes, the ISP saw "
                             f"{src or 'no request'} (WAN address {wan or 'none'})")

    def check_forward(self, boot):
        proto, ext, _ = (self.forward + ["", "", ""])[:3]
        name = f"port forward WAN {proto} {ext} -> LAN host"
        wan = (boot.get("wan") or {}).get("address", "").split("/")[0]
        if not wan:
            return row(name, False, "no WAN address")
        path = f"/lanhost-{self.nonce}.txt"
        fetched, body, answered, src = self.probe_fetch("isp", f"{wan}:{ext}", path,
                                                        f"{LAB}/lanhost/http.log",
                                                        f"lanhost {self.nonce}")
        ok = answered and src == ISP_ADDR
        if not fetched:
            return row(name, False, f"from the ISP, http://{wan}:{ext}{path}: {body}")
        return row(name, ok, f"from the ISP, http://{wan}:{ext}{path}: the LAN host answered, "
                             f"saw {src}")

    # seconds for the updater's first update after the WAN came up: its first start after a
    # boot waits 30 s before it begins
    DDNS_TIMEOUT = 45.0

    def check_ddns(self, boot):
        """The update for the router's WAN address reaches the provider (the ISP's web server,
        whose log names the request), and the router records the update it made."""
        name = "dynamic DNS update seen by the provider"
        wan = (boot.get("wan") or {}).get("address", "").split("/")[0]
        if not wan:
            return row(name, False, "no WAN address")
        path = self.ddns[0]
        end = time.monotonic() + self.DDNS_TIMEOUT
        seen, state = None, {}
        while time.monotonic() < end:
            try:
                for line in open(f"{LAB}/isp/http.log"):
                    m = re.search(r'"GET (' + re.escape(path) + r'\?\S*) ', line)
                    if m:
                        seen = (line.split()[0], m.group(1))
            except OSError:
                pass
            state = self.settings(["ddns_cache", "ddns_hostname_buf"])
            if seen and state["ddns_cache"]:
                break
            time.sleep(0.2)
        if not seen:
            journal = self.tail.text() if self.tail else ""
            told = [line.split(" ", 2)[-1] for line in journal.splitlines()
                    if "ddns" in line or "inadyn" in line][-6:]
            return row(name, False, f"no request for {path} at the provider within "
                                    f"{self.DDNS_TIMEOUT:.0f} s; the router's journal: " +
                       " | ".join(told))
        src, request = seen
        ok = f"={wan}" in request and src == wan and state["ddns_cache"] == wan
        return row(name, ok, f"the provider saw {request} from {src}; the router recorded "
                             f"{state['ddns_cache'] or 'nothing'} for "
                             f"{state['ddns_hostname_buf'] or 'no host'}")

    PROBE_PORT = 8097  # a listener of the lab's own, on the router and on the LAN host

    @staticmethod
    def probe(ns, addr, port):
        """What a TCP connection from namespace ns to addr:port reads ("FAIL ..." when none)."""
        code = ("import socket, sys\n"
                "try:\n"
                "    s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=1.5)\n"
                "    print(s.recv(64).decode().strip())\n"
                "except Exception as e:\n"
                "    print('FAIL', e)\n")
        return run(["/usr/bin/python3", "-c", code, addr, str(port)], ns=ns, timeout=10,
                   check=False).stdout.strip()

    LISTENER = ("import socket, sys\n"
                "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                "s.bind(('0.0.0.0', int(sys.argv[1]))); s.listen(8)\n"
                "while True:\n"
                "    c, a = s.accept(); c.sendall((sys.argv[2] + '\\n').encode()); c.close()\n")

    def check_wan_closed(self, boot):
        """New connections from the ISP reach neither the router nor the LAN host (also when the
        ISP routes straight to the LAN's addresses), while the same listeners answer the LAN."""
        name = "WAN side closed to new connections"
        wan = (boot.get("wan") or {}).get("address", "").split("/")[0]
        lease = boot.get("lanhost")
        if not wan or not lease:
            return row(name, False, "no WAN address" if not wan else "the LAN host has no address")
        port, router_lan = self.PROBE_PORT, self.keys.get("lan_ipaddr", "192.168.1.1")
        started = self.router.cmd(["/bin/sh", "-c", '/usr/bin/python3 -c "$0" "$1" router '
                                   '</dev/null >/dev/null 2>&1 & echo $!', self.LISTENER,
                                   str(port)])["stdout"].split()
        lanhost = self.spawn(["/usr/bin/python3", "-c", self.LISTENER, str(port), "lanhost"],
                             ns="lanhost", log=f"{LAB}/lanhost/probe.out")
        run(["ip", "-n", "isp", "route", "replace", str(LAN_NET), "via", wan])
        try:
            seen = {}
            for _ in range(50):  # the listeners take a moment to bind
                seen["LAN host -> router"] = self.probe("lanhost", router_lan, port)
                seen["LAN host itself"] = self.probe("lanhost", lease["ip"], port)
                if seen["LAN host -> router"] == "router" and \
                        seen["LAN host itself"] == "lanhost":
                    break
                time.sleep(0.05)
            for addr in (wan, router_lan, lease["ip"]):
                seen[f"ISP -> {addr}"] = self.probe("isp", addr, port)
        finally:
            run(["ip", "-n", "isp", "route", "del", str(LAN_NET)], check=False)
            lanhost.terminate()
            lanhost.wait()
            self.procs.remove(lanhost)
            if started and started[0].isdigit():
                self.router.cmd(["kill", started[0]], check=False)
        listening = seen["LAN host -> router"] == "router" and \
            seen["LAN host itself"] == "lanhost"
        opened = [k for k, v in seen.items() if k.startswith("ISP") and not v.startswith("FAIL")]
        if not listening:
            return row(name, False, "the lab's listeners did not answer from the LAN: " +
                       ", ".join(f"{k} {v}" for k, v in seen.items()))
        if opened:
            return row(name, False, f"tcp {port} open from the ISP: " + ", ".join(
                f"{k} answered {seen[k]!r}" for k in opened))
        return row(name, True, f"tcp {port} from the ISP to {wan}, {router_lan} and "
                               f"{lease['ip']}: no answer; the same listeners answer the LAN")

    def lanhost_ipv6(self, timeout):
        """The LAN host's usable global IPv6 address from the delegated prefix, waited for up
        to timeout seconds (None when it has none)."""
        end = time.monotonic() + timeout
        while True:
            out = json.loads(run(["ip", "-j", "-6", "addr", "show", "dev", "eth0", "scope",
                                  "global"], ns="lanhost").stdout or "[]")
            for a in out:
                for info in a.get("addr_info", []):
                    if ipaddress.ip_address(info["local"]) in DELEGATED and \
                            not info.get("tentative"):
                        return info["local"]
            if time.monotonic() >= end:
                return None
            time.sleep(0.2)

    def check_ipv6(self, boot):
        """The LAN host's global address by SLAAC from the prefix the ISP delegated to the
        router, and an HTTP fetch over IPv6 from it to the ISP, which sees that address (IPv6
        is routed, not translated)."""
        name = "IPv6 from the LAN host to the ISP"
        state = self.settings(["ipv6_enable", "ipv6_typ", "ipv6_prefix"])
        on = state["ipv6_enable"] == "1"
        addr = self.lanhost_ipv6(IPV6_TIMEOUT if on else 0)
        boot["lanhost_ipv6"] = addr
        if not on:
            return row(name, None, f"IPv6 is off in this profile (ipv6_enable "
                                   f"{state['ipv6_enable'] or 'unset'}); the LAN host has "
                                   f"{addr or 'no global address'}")
        if not addr:
            return row(name, False, f"no global address from {DELEGATED} on the LAN host within "
                                    f"{IPV6_TIMEOUT:.0f} s ({state['ipv6_typ']}, the router's "
                                    f"prefix {state['ipv6_prefix'] or 'none'})")
        # the prefix the router recorded from the DHCPv6 reply is the one it announces
        state = self.settings(["ipv6_prefix"])
        try:
            recorded = ipaddress.ip_network(f"{state['ipv6_prefix']}/64")
        except ValueError:
            recorded = None
        if not recorded or not recorded.subnet_of(DELEGATED) or \
                ipaddress.ip_address(addr) not in recorded:
            return row(name, False, f"{addr} on the LAN host, but the router recorded the prefix "
                                    f"{state['ipv6_prefix'] or 'none'} of {DELEGATED}")
        # the ISP routes the prefix it delegated to the router's WAN port, as an ISP does
        wan = json.loads(self.router.cmd(["ip", "-j", "-6", "addr", "show", "dev",
                                          self.wan_port(), "scope", "link"])["stdout"] or "[]")
        ll = next((i["local"] for a in wan for i in a.get("addr_info", [])), None)
        if not ll:
            return row(name, False, f"{addr} on the LAN host, but the router's WAN port has no "
                                    "link-local address")
        run(["ip", "-n", "isp", "-6", "route", "replace", str(DELEGATED), "via", ll, "dev",
             "eth0"])
        path = f"/probe-{self.nonce}.txt"
        fetched, body, answered, src = self.probe_fetch("lanhost", f"[{ISP_ADDR6}]", path,
                                                        f"{LAB}/isp/http6.log", f"isp {self.nonce}")
        ok = answered and src == addr
        if not fetched:
            return row(name, False, f"{addr} (SLAAC), http://[{ISP_ADDR6}]{path}: {body}")
        return row(name, ok, f"{addr} (SLAAC in {recorded} of the delegated {DELEGATED}), "
                             f"http://[{ISP_ADDR6}]{path}: {len(body)} bytes, the ISP saw "
                             f"{src or 'no request'}")

    def check_radius(self, boot):
        """radclient on the LAN host asks the router's RADIUS server (port 1812 of its LAN
        address) for the profile's user: the right password is accepted, a wrong one rejected."""
        name = "RADIUS from the LAN host (real FreeRADIUS, radclient)"
        lease = boot.get("lanhost")
        if not lease:
            return row(name, False, "the LAN host has no address")
        user, password, secret = self.radius
        router_lan = self.settings(["lan_ipaddr"]).get("lan_ipaddr") or "192.168.1.1"
        got = {}
        for pw in (password, password + "-wrong"):
            req = f"{LAB}/radius-request"
            with open(req, "w") as f:
                f.write(f"User-Name = '{user}'\nUser-Password = '{pw}'\n")
            p = run(["radclient", "-x", "-t", "3", "-r", "1", "-f", req, f"{router_lan}:1812",
                     "auth", secret], ns="lanhost", timeout=20, check=False)
            m = re.search(r"Received (Access-\w+)", p.stdout)
            got[pw] = m.group(1) if m else "no answer"
        ok = got[password] == "Access-Accept" and got[password + "-wrong"] == "Access-Reject"
        return row(name, ok, f"{user} from {lease['ip']} to {router_lan}:1812: "
                             f"{got[password]}; a wrong password: {got[password + '-wrong']}")

    # Fields of the router's supplicant build that Debian's wpa_supplicant 2.10 does not know
    # (it refuses the whole block for them): left out of the copy its parser reads.
    SUPPLICANT_NEWER = ("disable_he", "smps", "htmode", "he", "noscan", "ssid_protection")

    def check_supplicant_files(self):
        """Every station supplicant file the router wrote, read by the real wpa_supplicant."""
        name = "station supplicant files (real wpa_supplicant)"
        tmp = self.router.path("/tmp")
        files = sorted(f for f in os.listdir(tmp) if f.endswith("_wpa_supplicant.conf"))
        if not files:
            return row(name, None, "no station interface in this profile")
        bad = []
        for f in files:
            with open(os.path.join(tmp, f), encoding="utf-8", errors="replace") as fp:
                lines = fp.read().splitlines()
            keep = []
            for line in lines:
                field = line.strip().split("=", 1)[0]
                if field in self.SUPPLICANT_NEWER:
                    continue
                line = line.replace("WPA-EAP-SHA384 ", "")
                if line.strip() != "key_mgmt=":
                    keep.append(line)
            copy = f"/tmp/.parse-{f}"
            with open(self.router.path(copy), "w", encoding="utf-8") as fp:
                fp.write("\n".join(keep) + "\n")
            rep = self.router.cmd(["timeout", "10", "wpa_supplicant", "-i", "parsecheck0",
                                   "-Dnl80211", "-c", copy], check=False)
            out = rep["stdout"] + rep["stderr"]
            if "Line " in out or "Failed to read or parse" in out or \
                    "Failed to initialize driver" not in out:
                bad.append(f"{f}: " + " / ".join(l for l in out.splitlines() if "Line " in l)[:200])
        if bad:
            return row(name, False, "; ".join(bad))
        return row(name, True, f"{len(files)} file(s) parsed: {', '.join(files)}")

    def check_duallink(self):
        """Dual-link routing as the kernel holds it: the mark's policy rule, the LAN mark, the
        two tables' default routes."""
        name = "dual-link routing (kernel rules and tables)"
        side = self.nvram("get", "duallink", check=False)["stdout"].strip()
        if side not in ("master", "slave"):
            return row(name, None, "off")
        table = "200" if side == "master" else "100"
        rules = self.router.cmd(["ip", "rule"], check=False)["stdout"]
        mangle = self.router.cmd(["iptables", "-t", "mangle", "-S", "PREROUTING"],
                                 check=False)["stdout"]
        routes = self.router.cmd(["ip", "route", "show", "table", "all"], check=False)["stdout"]
        rule = sum(1 for l in rules.splitlines() if f"fwmark 0x1 lookup {table}" in l)
        mark = sum(1 for l in mangle.splitlines() if "-i br0" in l and "MARK" in l)
        defaults = [t for t in ("100", "200") if f"default via" in routes and
                    any(l.startswith("default via") and f"table {t}" in l
                        for l in routes.splitlines())]
        ok = rule == 1 and mark == 1
        return row(name, ok, f"{side}: {rule} rule(s) fwmark 1 -> table {table}, {mark} LAN "
                             f"mark rule(s), default routes in tables {', '.join(defaults) or 'none'}")
    def hostapd_parse(self, conf):
        """Debian's hostapd parser on one of the router's access-point files: "" when it names
        no error and goes on to its driver (which this kernel lacks), else what it said. The
        router's own options are taken out first, as in tests/unit/test_hostapd_programs.cpp."""
        router_only = {"noscan", "dynamic_ht40", "require_he", "no_country_ie", "frequency",
                       "apup", "signal_connect", "signal_stay", "signal_poll_time",
                       "signal_strikes", "ssid_protection"}
        out = []
        for line in open(self.router.path(conf)).read().splitlines():
            key = line.split("=", 1)[0]
            if key in router_only:
                continue
            if key.endswith("_idx_freq"):
                mhz = int(line.split("=", 1)[1])
                line = f"{key[:-5]}={(mhz - 5000) // 5 if mhz > 4000 else (mhz - 2407) // 5}"
            if key == "wpa_key_mgmt":
                line = line.replace("WPA-EAP-SHA384 ", "")
            out.append(line)
        check = f"{LAB}/{os.path.basename(conf)}.check"
        with open(self.router.path(check), "w") as f:
            f.write("\n".join(out) + "\n")
        os.chmod(self.router.path(check), 0o600)
        rep = self.router.cmd(["/usr/lib/tarnix/hostapd-parser", check], check=False, timeout=10)
        said = rep["stdout"] + rep["stderr"]
        if "errors found" in said or re.search(r"^Line \d+:", said, re.M) or "nl80211" not in said:
            return said.strip() or f"exit {rep['rc']}"
        return ""

    def check_radios(self, boot):
        """A row per radio: its interfaces as the kernel has them (bridge or address), its
        hostapd and its file read by Debian's hostapd parser."""
        rows = []
        links = {l["ifname"]: l for l in json.loads(self.router.cmd(
            ["ip", "-j", "link"])["stdout"] or "[]")}
        addrs = {a["ifname"]: [f"{i['local']}/{i['prefixlen']}" for i in a.get("addr_info", [])]
                 for a in json.loads(self.router.cmd(["ip", "-j", "-4", "addr"])["stdout"] or "[]")}
        wait = next((s for s in boot["steps"] if s["name"] == "wifi_drivers"), None)
        for i, phy, keys in self.radios():
            dev = f"wlan{i}"
            net = self.router.path(f"{keys.get('ieee80211_dir')}/phy{phy}/device/net")
            ifs = sorted(os.listdir(net)) if os.path.isdir(net) else []
            parts, ok = [], bool(ifs)
            for name in ifs:
                link = links.get(name)
                if not link:
                    parts.append(f"{name} missing")
                    ok = False
                elif link.get("master"):
                    parts.append(f"{name} in {link['master']}")
                elif addrs.get(name):
                    parts.append(f"{name} {addrs[name][0]}")
                else:
                    parts.append(f"{name} neither bridged nor addressed")
                    ok = False
            conf = f"/tmp/{dev}_hostap.conf"
            pid = 0
            try:
                # /var/run is a link to /run, which the lab would resolve in its own root
                pid = int(open(self.router.path(f"/run/{dev}_hostapd.pid")).read())
                comm = open(self.router.path(f"/proc/{pid}/comm")).read().strip()
            except (OSError, ValueError):
                comm = ""
            if comm != "hostapd":
                ok = False
                parts.append("no hostapd")
            else:
                parts.append(f"hostapd {pid}")
            if os.path.exists(self.router.path(conf)):
                text = open(self.router.path(conf)).read()
                bss = [l.split("=", 1)[1] for l in text.splitlines()
                       if l.startswith(("interface=", "bss="))]
                verdict = self.hostapd_parse(conf)
                ok = ok and verdict == ""
                parts.append(f"{conf} ({', '.join(bss)}) " + (
                    "accepted by Debian's hostapd parser" if not verdict else
                    "refused by Debian's hostapd parser: " + verdict.splitlines()[0]))
            else:
                ok = False
                parts.append(f"no {conf}")
            chip = keys.get(f"wlan{i}_chip", "ath9k")
            rows.append(row(f"radio {dev} ({chip}, {keys.get(f'wlan{i}_bands', '2g')}, "
                            f"phy{phy}; simulated radio)", ok, "; ".join(parts)))
        if wait and wait["end"] is not None:
            rows.append(row("the boot's radio wait", (wait["end"] - wait["start"]) < 1.0,
                            f"wifi_drivers ended {(wait['end'] - wait['start']) * 1000:.0f} ms "
                            f"after it began, the radios being present"))
        return rows

    def checks(self, boot):
        rows = []
        if self.board:
            rows += self.check_radios(boot)
        if self.pppoe:
            rows += [self.check_pppoe_discovery(), self.simulate_ppp_session(boot)]
        rows += [self.check_wan(boot), self.check_lanhost(boot), self.check_dns(boot),
                 self.check_http(boot), self.check_wan_closed(boot), self.check_ipv6(boot)]
        if self.forward:
            rows.append(self.check_forward(boot))
        if self.radius:
            rows.append(self.check_radius(boot))
        rows += self.remote_access_checks(boot)
        if self.qos is not None:
            rows += self.check_qos(boot)
        rows += [self.check_supplicant_files(), self.check_duallink()]
        if self.openvpn_server is not None:
            rows.append(self.check_openvpn_server(boot))
        if self.ddns:
            rows.append(self.check_ddns(boot))
        unavailable = sorted({r for s in boot["steps"] for r in s["unavailable"]} |
                             set(boot.get("unavailable", [])))
        # a step that ran a routine exits 0, or 255 when the routine is not built yet; the
        # init program's own boot exits 0
        failed_steps = [f"{s['name']} ({'exit %d' % s['rc'] if isinstance(s['rc'], int) else s['rc']})"
                        for s in boot["steps"] if s["rc"] is not None and s["rc"] not in (0, 255)]
        if boot.get("init") and boot["init"].get("rc") not in (0, None):
            failed_steps.append(f"init boot (exit {boot['init']['rc']})")
        last = max(boot["steps"], key=lambda s: s["end"] or 0)["name"]
        rows.append(row("boot duration", None,
                        f"{boot['duration']:.3f} s ({boot['steps'][0]['name']} to the end of "
                        f"{last}, the step that ended last)"))
        how = "processes the tracer followed" if boot.get("traced") else \
            "PIDs given out in the router's PID namespace"
        rows.append(row("processes spawned", None, f"{boot['processes']} ({how})"))
        rows.append(row("not available in this build", None,
                        f"{len(unavailable)} routines" + (": " + ", ".join(unavailable)
                                                          if unavailable else "")))
        if failed_steps:
            rows.append(row("boot steps that failed", False, ", ".join(failed_steps)))
        boot["checks"] = rows
        boot["t_obs_end"] = time.monotonic()
        return rows

    # ------------------------------------------------------------------ remote access, sharing
    # "#lab: firmware-etc": the router's root has the firmware's accounts and host names
    # (/etc/passwd and /etc/hosts are the files the router writes, no /etc/shadow, names from
    # the files alone);
    # "#lab: storage DIR": a disk mounted there before the boot, with a probe file;
    # "#lab: ssh PASSWORD", "#lab: smb USER PASSWORD SHARE", "#lab: snmp COMMUNITY": rows that log
    # in from the LAN host with Debian's clients (dbclient, smbclient, snmpget).
    PROBE_FILE = "probe.txt"

    def prepare_remote_access(self):
        if self.directive("firmware-etc") is not None:
            self.router.cmd(["/bin/sh", "-c",
                             "rm -f /etc/passwd /etc/shadow /etc/hosts && "
                             "ln -s /tmp/etc/passwd /etc/passwd && ln -s /tmp/hosts /etc/hosts && "
                             "printf 'passwd: files\\ngroup: files\\nshadow: files\\n"
                             "hosts: files dns\\n' >/etc/nsswitch.conf"])
        storage = self.directive("storage")
        if storage:
            self.router.cmd(["mkdir", "-p", storage[0]])
            self.router.cmd(["mount", "-t", "tmpfs", "labdisk", storage[0]])
            with open(self.router.path(f"{storage[0]}/{self.PROBE_FILE}"), "w") as f:
                f.write(f"router-disk {self.nonce}\n")

    def lanhost_cmd(self, argv, env=None, timeout=20):
        home = f"{LAB}/lanhost/home"
        os.makedirs(home, mode=0o700, exist_ok=True)
        try:
            p = subprocess.run(["ip", "netns", "exec", "lanhost", *argv],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               timeout=timeout, env=dict(os.environ, HOME=home, **(env or {})))
        except subprocess.TimeoutExpired:
            return 124, f"{argv[0]}: no answer within {timeout} s"
        return p.returncode, (p.stdout + p.stderr).strip()

    def wait_listening(self, proto, port, timeout=15):
        flag = "-ltn" if proto == "tcp" else "-lun"
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if f":{port} " in self.router.cmd(["ss", flag], check=False)["stdout"]:
                return True
            time.sleep(0.1)
        return False

    def check_ssh(self, password):
        name = "SSH login from the LAN host"
        router_lan = self.keys.get("lan_ipaddr", "192.168.1.1")
        if not self.wait_listening("tcp", 22):
            return row(name, False, "nothing listens on tcp 22 on the router")

        def login(pw):
            return self.lanhost_cmd(["dbclient", "-y", "-y", f"root@{router_lan}",
                                     "echo login-$(id -u)"], env={"DROPBEAR_PASSWORD": pw})
        rc, out = login(password)
        wrong_rc, wrong_out = login(password + "-wrong")
        ok = rc == 0 and "login-0" in out and wrong_rc != 0 and "login-" not in wrong_out
        return row(name, ok, f"dbclient root@{router_lan} with the profile's password: "
                             f"{'logged in as root' if 'login-0' in out else out[-120:]}; a wrong "
                             f"password {'refused' if wrong_rc != 0 else 'ACCEPTED'}")

    def check_smb(self, user, password, share):
        name = "SMB share read from the LAN host"
        router_lan = self.keys.get("lan_ipaddr", "192.168.1.1")
        if not self.wait_listening("tcp", 445):
            return row(name, False, "nothing listens on tcp 445 on the router")

        def get(pw):
            return self.lanhost_cmd(["smbclient", "-U", user, f"//{router_lan}/{share}", "-c",
                                     f"get {self.PROBE_FILE} -"], env={"PASSWD": pw})
        rc, out = get(password)
        wrong_rc, wrong_out = get(password + "-wrong")
        want = f"router-disk {self.nonce}"
        ok = rc == 0 and want in out and wrong_rc != 0 and want not in wrong_out
        return row(name, ok, f"//{router_lan}/{share} as {user}: "
                             f"{'read ' + self.PROBE_FILE if want in out else out[-120:]}; a wrong "
                             f"password {'refused' if want not in wrong_out else 'ACCEPTED'}")

    def check_snmp(self, community):
        name = "SNMP answer to the LAN host"
        router_lan = self.keys.get("lan_ipaddr", "192.168.1.1")
        if not self.wait_listening("udp", 161):
            return row(name, False, "nothing listens on udp 161 on the router")
        sysname = self.keys.get("snmpd_sysname", "")

        def get(c):
            return self.lanhost_cmd(["snmpget", "-v2c", "-c", c, "-t", "1", "-r", "0", "-On",
                                     router_lan, "1.3.6.1.2.1.1.5.0"])
        rc, out = get(community)
        wrong_rc, wrong_out = get(community + "-wrong")
        ok = rc == 0 and f'"{sysname}"' in out and wrong_rc != 0 and sysname not in wrong_out
        answer = next((line for line in out.splitlines() if "sysName" in line or
                       "1.3.6.1.2.1.1.5.0" in line), out[-80:])
        return row(name, ok, f"sysName.0 with the profile's community: {answer}; a wrong "
                             f"community {'gets no answer' if wrong_rc != 0 else 'ANSWERED'}")

    def remote_access_checks(self, boot):
        rows = []
        ssh, smb, snmp = self.directive("ssh"), self.directive("smb"), self.directive("snmp")
        if ssh:
            rows.append(self.check_ssh(ssh[0]))
        if smb and len(smb) == 3:
            rows.append(self.check_smb(*smb))
        if snmp:
            rows.append(self.check_snmp(snmp[0]))
        return rows

    def check_qos(self, boot):
        """The WAN's shaped rates: iperf3 from the LAN host to the ISP's server, 2 seconds each
        way, beside the configured "wshaper_uplink" and "wshaper_downlink" (kbit/s); within
        15 % below and 5 % above counts."""
        rows = []
        for name, key, reverse in (("QoS uplink (LAN host to ISP)", "wshaper_uplink", False),
                                   ("QoS downlink (ISP to LAN host)", "wshaper_downlink", True)):
            want = self.keys.get(key, "")
            lease = boot.get("lanhost")
            if not lease or not want.isdigit():
                rows.append(row(name, False, "no LAN host address" if not lease else
                                f"{key} is not set in the profile"))
                continue
            measured = None
            for _ in range(3):  # the ISP's server may still be starting
                rep = run(["iperf3", "-c", ISP_ADDR, "-p", str(QOS_PORT), "-t", "2", "-J"] +
                          (["-R"] if reverse else []), ns="lanhost", timeout=20, check=False)
                try:
                    measured = json.loads(rep.stdout)["end"]["sum_received"]["bits_per_second"] / 1000
                    break
                except (ValueError, KeyError):
                    time.sleep(0.5)
            if measured is None:
                rows.append(row(name, False, f"iperf3 measured nothing (configured {want} kbit/s)"))
                continue
            ratio = measured / int(want)
            rows.append(row(name, 0.85 <= ratio <= 1.05,
                            f"measured {measured:.0f} kbit/s, configured {want} kbit/s "
                            f"({ratio * 100:.0f} %)"))
        return rows

    def check_stopped(self):
        """After init_stop: the WAN port is down (stop_wan takes it down; the kernel keeps its
        address, not its routes), no default route, "wanup" 0, and the router's DNS and DHCP
        daemons and its DHCP client are gone."""
        dev = self.wan_face()
        link = json.loads(self.router.cmd(["ip", "-j", "link", "show", "dev", dev])["stdout"])
        up = "UP" in link[0].get("flags", []) if link else None
        _, gw = self.wan_state()
        wanup = self.settings(["wanup"])["wanup"]
        left = {c: self.router.call({"op": "procs", "comm": c})["pids"]
                for c in ("dnsmasq", "udhcpc")}
        ok = up is False and not gw and wanup == "0" and not any(left.values())
        return row("init_stop took the router down", ok,
                   f"{dev} {'up' if up else 'down'}, default route {gw or 'none'}, wanup "
                   f"{wanup}, " + ", ".join(f"{c} {p or 'not running'}" for c, p in left.items()))

    def settings(self, keys):
        out = {}
        for k in keys:
            rep = self.nvram("get", k, check=False)
            out[k] = rep["stdout"].strip() if rep["rc"] == 0 else None
        return out

    def result(self):
        return {"profile": self.profile_name, "boots": self.boots,
                "journal": self.tail.text() if self.tail else "",
                "settings": self.settings(["wan_proto", "wan_ipaddr", "wan_gateway", "wanup",
                                           "sysup", "boot_fails", "lan_ipaddr"])}

    def close(self):
        if self.tail:
            self.tail.stop.set()
        if self.router:
            self.router.close()
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=2)
            except subprocess.TimeoutExpired:
                p.kill()
        if self.pppoe:
            try:
                os.kill(int(open(f"{LAB}/isp/pppoe-server.pid").read().split()[0]), 15)
            except (OSError, ValueError, IndexError):
                pass
        # gone with the lab's sandbox anyway; inside a test's sandbox, gone now
        for ns in ("isp", "lanhost"):
            run(["ip", "netns", "del", ns], check=False)
        if os.path.isdir("/etc/netns/lanhost"):
            shutil.rmtree("/etc/netns/lanhost", ignore_errors=True)


def step_line(step):
    n = "-" if step["processes"] is None else str(step["processes"])
    extra = f", {len(step['unavailable'])} routines not built" if step["unavailable"] else ""
    rc = "" if step["rc"] in (0, None) else f", exit {step['rc']}"
    return f"{step['name']:<16} {(step['end'] - step['start']) * 1000:8.1f} ms {n:>5} processes" \
           f"{extra}{rc}"


def format_steps(boot):
    """The boot's steps: when each ended, how long it took, how many processes it started."""
    return "\n".join(f"  {s['end'] - boot['t0']:7.3f}s  {step_line(s)}"
                     for s in boot["steps"] if s["start"] is not None)


def row(name, ok, detail):
    return {"check": name, "ok": ok, "detail": detail}


def format_table(rows):
    width = max(len(r["check"]) for r in rows)
    lines = []
    for r in rows:
        mark = {True: "PASS", False: "FAIL", None: "    "}[r["ok"]]
        lines.append(f"  {r['check']:<{width}}  {mark}  {r['detail']}")
    return "\n".join(lines)


def same_state(first, second):
    """Rows comparing the state after a second boot with the first."""
    def key(b):
        return {"WAN address": (b.get("wan") or {}).get("address"),
                "WAN gateway": (b.get("wan") or {}).get("gateway"),
                "LAN host address": (b.get("lanhost") or {}).get("ip"),
                "checks passed": [c["check"] for c in b.get("checks", []) if c["ok"]]}
    a, b = key(first), key(second)
    return [row(f"same {k} as the first boot", a[k] == b[k] and a[k] not in (None, []),
                f"{b[k]}" if a[k] == b[k] else f"{a[k]} then {b[k]}") for k in a]
