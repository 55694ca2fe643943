"""The RADIUS server, the hotspot gateway and the captive portals in the lab.

The RADIUS server is Debian's FreeRADIUS for real: `service freeradius start` makes its tree
under /jffs/etc/freeradius from the package's template tree, the real server checks it
(`freeradius -XC`) and, started from it, answers radclient on the LAN host. The template tree is
Debian's (/etc/freeradius/3.0) laid over /etc/freeradius, where the router's package keeps it,
with one change: Debian's server gives up root for a user of its own, the router's runs as root
(the tree on flash is root's alone, mode 0700). Debian calls the server "freeradius"; the
router's name for it, radiusd, is a link to it.

The hotspot gateway and the portals (chilli, wifidog, nodogsplash) are not packaged for Debian:
the fake tool stands in for them, and the tests check the files they would read and the
firewall rules the router's scripts and routines load into the kernel.
"""
import os
import shutil
import subprocess

import pytest

import fwlab
from fwlab import LAN_ADDR, LAN_HOST, LAN_NS, firewall
from conftest import LAB, sh

TREE = "/jffs/etc/freeradius"
TEMPLATE = "/etc/freeradius"
SECRET = "s'e\\c\"r ${e}t #x %{y} >"      # a shared secret with every quoting hazard
USER = "al'ice\"$#%{User-Name}"          # a user name with the same
PASSWORD = "p'w\" ${x} %{User-Name} #z"
PASSPHRASE = "a'b\\c\"d ${x} #y %{z}"
OTHER_SOURCE = "192.168.1.11"           # a LAN address that is no RADIUS client


def radius_string(text):
    """A string as radclient reads it (single quotes: "'" escaped, the rest as it is)."""
    return "'" + text.replace("'", "\\'") + "'"


def radclient(user, password, secret=SECRET, timeout=3):
    """One Access-Request from the LAN host to the router; radclient's output."""
    req = f"{LAB}/radius-request"
    with open(req, "w") as f:
        f.write(f"User-Name = {radius_string(user)}\nUser-Password = {radius_string(password)}\n")
    res = subprocess.run(["ip", "netns", "exec", LAN_NS, "radclient", "-x", "-t", str(timeout),
                          "-r", "1", "-f", req, f"{LAN_ADDR}:1812", "auth", secret],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, timeout=30)
    return res.stdout


def answer(output):
    for word in ("Access-Accept", "Access-Reject"):
        if f"Received {word}" in output:
            return word
    return "none"


@pytest.fixture(scope="module")
def radius(lab):
    router, _ = lab
    for prog in ("freeradius", "radclient", "openssl"):
        if not shutil.which(prog):
            pytest.fail(f"{prog} is missing: run scripts/install-deps.sh")
    fwlab.build(router)
    template = f"{LAB}/freeradius-template"
    shutil.rmtree(template, ignore_errors=True)
    sh("cp", "-a", "/etc/freeradius/3.0", template)
    sh("sed", "-i", r"s/^\(\s*\)\(user\|group\) = freerad/\1# \2 = freerad/",
       f"{template}/radiusd.conf")
    sh("mount", "--bind", template, TEMPLATE)
    if not os.path.lexists("/usr/sbin/radiusd"):
        os.symlink("/usr/sbin/freeradius", "/usr/sbin/radiusd")
    for d in ("/var/run/freeradius", "/var/log/freeradius", "/jffs"):
        os.makedirs(d, exist_ok=True)
    assert firewall(router) == 0
    router.nvram(radius_enabled="1", radius_passphrase=PASSPHRASE, radius_clientcount="4",
                 radius_client0_addr=LAN_HOST, radius_client0_secret=SECRET,
                 radius_client1_addr="", radius_client1_secret="unused",
                 radius_client2_addr="2001:db8::10", radius_client2_secret="v6 host",
                 radius_client3_addr="fd00::/8", radius_client3_secret="v6 net",
                 radius_usercount="3", radius_user0_name=USER, radius_user0_passwd=PASSWORD,
                 radius_user0_enabled="1", radius_user1_name="bob", radius_user1_passwd="bobpw",
                 radius_user1_enabled="1", radius_user1_downstream="1000",
                 radius_user1_upstream="500", radius_user2_name="carol",
                 radius_user2_passwd="carolpw", radius_user2_enabled="0")
    yield router
    router.service("freeradius", "stop")
    sh("umount", TEMPLATE)
    fwlab.teardown()


def test_radius_tree_passes_the_servers_check_and_the_server_answers_the_lan(radius):
    router = radius
    assert router.service("freeradius", "start") == 0
    # the real server reads the whole tree, the EAP module's encrypted key with the pass phrase
    # included
    check = subprocess.run(["freeradius", "-XC", "-d", TREE], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert check.returncode == 0, check.stdout[-3000:]
    assert "Configuration appears to be OK" in check.stdout
    for path in ("clients.conf", "mods-config/files/authorize", "mods-available/eap",
                 "certs/server.pem", "certs/ca.key", "certs/server.key"):
        assert os.stat(f"{TREE}/{path}").st_mode & 0o777 == 0o600, path
    assert os.stat(TREE).st_mode & 0o777 == 0o700
    assert not os.path.exists(f"{TREE}/certs/passphrase")
    # the certificate the server uses was signed by the authority made beside it
    sh("openssl", "verify", "-CAfile", f"{TREE}/certs/ca.pem", f"{TREE}/certs/server.crt")
    assert fwlab.wait_until(lambda: ":1812 " in sh("ss", "-lun"))
    # accounting listens beside authentication, on the next port
    assert ":1813 " in sh("ss", "-lun")

    assert answer(radclient(USER, PASSWORD)) == "Access-Accept"
    assert answer(radclient("bob", "bobpw")) == "Access-Accept"
    assert answer(radclient("bob", "wrong")) == "Access-Reject"
    assert answer(radclient(USER, PASSWORD + "x")) == "Access-Reject"
    assert answer(radclient("carol", "carolpw")) == "Access-Reject"  # disabled
    # a wrong shared secret: the server cannot read the password, no Accept
    assert answer(radclient("bob", "bobpw", secret="wrong")) != "Access-Accept"


def test_radius_ignores_a_source_that_is_no_client(radius):
    router = radius
    assert router.service("freeradius", "start") == 0
    assert fwlab.wait_until(lambda: ":1812 " in sh("ss", "-lun"))
    sh("ip", "addr", "add", f"{OTHER_SOURCE}/32", "dev", "eth0", ns=LAN_NS)
    sh("ip", "route", "add", f"{LAN_ADDR}/32", "dev", "eth0", "src", OTHER_SOURCE, ns=LAN_NS)
    try:
        out = radclient("bob", "bobpw", timeout=1)
    finally:
        sh("ip", "route", "del", f"{LAN_ADDR}/32", ns=LAN_NS)
        sh("ip", "addr", "del", f"{OTHER_SOURCE}/32", "dev", "eth0", ns=LAN_NS)
    assert answer(out) == "none", out
    assert "No reply from server" in out
    # and the configured client is still answered
    assert answer(radclient("bob", "bobpw")) == "Access-Accept"


def test_radius_second_start_reloads_and_keeps_the_certificates(radius):
    router = radius
    assert router.service("freeradius", "start") == 0
    with open(f"{TREE}/certs/server.pem") as f:
        pem = f.read()
    mark = router.mark()
    router.nvram(radius_user1_passwd="newpw")
    assert router.service("freeradius", "start") == 0
    assert not any("openssl" in line for line in router.since(mark))
    with open(f"{TREE}/certs/server.pem") as f:
        assert f.read() == pem
    # the running server was started afresh on the new files
    assert fwlab.wait_until(lambda: ":1812 " in sh("ss", "-lun"))
    assert answer(radclient("bob", "newpw")) == "Access-Accept"
    assert answer(radclient("bob", "bobpw")) == "Access-Reject"
    router.nvram(radius_user1_passwd="bobpw")


# ---------------------------------------------------------------- gateway and portals

def fake_daemon(name):
    os.makedirs("/tmp/fakes", exist_ok=True)
    with open(f"/tmp/fakes/{name}", "w") as f:
        f.write("daemon 1\n")


def rules(table="filter"):
    return [line for line in sh("iptables", "-t", table, "-S").splitlines()
            if line.startswith("-A ")]


def run_hook(script, **env):
    res = subprocess.run(["/bin/sh", script], env=dict(os.environ, **env),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, timeout=30)
    return res.stdout


def test_chilli_interface_scripts_open_and_close_the_filter_on_the_kernel(radius):
    router = radius
    if "wlan0" not in sh("ip", "link"):
        sh("ip", "link", "add", "wlan0", "type", "veth", "peer", "name", "wlan0p")
    with open("/proc/sys/net/ipv4/conf/wlan0/rp_filter", "w") as f:
        f.write("0")
    fake_daemon("chilli")
    router.nvram(chilli_enable="1", hotss_enable="0", chilli_interface="wlan0",
                 chilli_radius=LAN_ADDR, chilli_pass="radius secret",
                 chilli_url="https://192.168.1.1/login")
    assert router.service("chilli", "start") == 0
    assert fwlab.wait_until(lambda: subprocess.run(["pidof", "chilli"],
                                                   stdout=subprocess.DEVNULL).returncode == 0)
    before, before_nat = rules(), rules("nat")
    env = {"DEV": "tun0", "NET": "10.1.0.0", "MASK": "255.255.255.0"}
    # chilli runs its up script at each start of the tunnel: the rules stand once
    for _ in range(2):
        out = run_hook("/tmp/chilli/ip-up.sh", **env)
    added = [r for r in rules() if r not in before]
    assert sorted(added) == sorted([
        "-A INPUT -i tun0 -j ACCEPT", "-A FORWARD -i tun0 -j ACCEPT",
        "-A FORWARD -o tun0 -j ACCEPT",
        "-A INPUT ! -s 10.1.0.0/24 -i wlan0 -j DROP"]), out
    assert [r for r in rules("nat") if r not in before_nat] == [
        f"-A POSTROUTING -s 10.1.0.0/24 -o {router.wan} -j SNAT --to-source {fwlab.WAN_ADDR}"]
    with open("/proc/sys/net/ipv4/conf/wlan0/rp_filter") as f:
        assert f.read().strip() == "1"
    run_hook("/tmp/chilli/ip-down.sh", **env)
    assert rules() == before and rules("nat") == before_nat
    assert router.service("chilli", "stop") == 0
    assert not os.path.exists("/tmp/chilli/chilli.conf")


def test_wifidog_lets_the_captive_interface_reach_its_server_once(radius):
    router = radius
    fake_daemon("wifidog")
    router.nvram(wd_enable="1", wd_iface="br0", wd_hostname="192.0.2.80", wd_gwport="2060",
                 wd_sslavailable="0", wd_httpport="80", wd_path="/", wd_auth="0")
    before = rules()
    for _ in range(2):
        assert router.service("wifidog", "start") == 0
    assert [r for r in rules() if r not in before] == [
        "-A FORWARD -d 192.0.2.80/32 -i br0 -j ACCEPT"]
    assert router.service("wifidog", "stop") == 0


def test_radius_certificates_made_again_on_request(radius):
    router = radius
    with open(f"{TREE}/certs/server.pem") as f:
        old = f.read()
    assert router.service("gen_radius_cert", "start") == 0
    with open(f"{TREE}/certs/server.pem") as f:
        assert f.read() != old
    assert router.get("cert_running") == "0"
    sh("openssl", "verify", "-CAfile", f"{TREE}/certs/ca.pem", f"{TREE}/certs/server.crt")
    check = subprocess.run(["freeradius", "-XC", "-d", TREE], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert check.returncode == 0, check.stdout[-3000:]
