"""Remote access, file sharing and SNMP with real logins: the router's daemons (Debian's dropbear,
smbd, proftpd, snmpd) started by `service <name> start` from the files the router writes, and
the LAN host logging in with Debian's clients. Scenarios run in file order and each sets the
settings it needs.

The router's root is that of the firmware image where it matters: /etc/passwd is the link to
the password file the router writes (/tmp/etc/passwd), there is no /etc/shadow and accounts come
from the files alone (Debian's systemd name service would make up a locked root of its own)."""
import os
import subprocess

import pytest

import fwlab
from fwlab import LAN_ADDR, LAN_NS, changed, wait_until
from conftest import LAB, sh

PASSWORD = "Lab-s3cret pass"
CLIENT_HOME = LAB + "/lanhome"
CLIENT_KEY = CLIENT_HOME + "/id_ed25519"


def lan(*argv, env=None, timeout=20):
    """A command on the LAN host: (exit status, output)."""
    res = subprocess.run(["ip", "netns", "exec", LAN_NS, *argv], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         env=dict(os.environ, HOME=CLIENT_HOME, **(env or {})), timeout=timeout)
    return res.returncode, res.stdout


@pytest.fixture(scope="module")
def rt(lab):
    router, _ = lab
    fwlab.build_lan()
    for path in ("/etc/passwd", "/etc/shadow"):
        if os.path.lexists(path):
            os.unlink(path)
    os.symlink("/tmp/etc/passwd", "/etc/passwd")
    with open("/etc/nsswitch.conf", "w") as f:
        f.write("passwd: files\ngroup: files\nshadow: files\nhosts: files dns\n")
    os.makedirs(CLIENT_HOME, mode=0o700, exist_ok=True)
    sh("dropbearkey", "-t", "ed25519", "-f", CLIENT_KEY)
    router.nvram(sshd_port="22", sshd_passwd_auth="1", sshd_forwarding="0",
                 telnetd_enable="0", sshd_enable="1")
    yield router
    for name in ("sshd", "samba3", "ftpsrv", "snmp"):
        router.service(name, "stop")
    fwlab.teardown()


def public_key():
    out = sh("dropbearkey", "-y", "-f", CLIENT_KEY)
    return next(line for line in out.splitlines() if line.startswith("ssh-ed25519 "))


def ssh(*options, password=None):
    env = {"DROPBEAR_PASSWORD": password} if password is not None else {}
    return lan("dbclient", "-y", "-y", *options, f"root@{LAN_ADDR}", "echo logged-in-as-$(id -u)",
               env=env)


def test_ssh_stays_off_with_the_factory_password(rt):
    # the build's factory password hash (CMakeLists.txt): "admin", salt "tarnixfd"
    factory = sh("openssl", "passwd", "-1", "-salt", "tarnixfd", "admin").strip()
    rt.nvram(http_username="anyone-else", http_passwd=factory)
    assert rt.service("sshd", "start") == 0
    assert not wait_until(lambda: bool(sh("pidof", "dropbear", check=False).strip()), 1)


def test_ssh_login_with_the_password_set_and_with_an_authorized_key(rt):
    rt.nvram(sshd_authorized_keys=public_key())
    sh("service", "setuserpasswd", "main", "root", PASSWORD)
    assert rt.service("sshd", "start") == 0
    assert wait_until(lambda: "0.0.0.0:22 " in sh("ss", "-ltn")), "dropbear does not listen"
    # the host key was made once and is kept in the settings, in OpenSSH form
    key = rt.get("sshd_ed25519_host_key")
    assert key.startswith("-----BEGIN OPENSSH PRIVATE KEY-----")
    assert os.stat("/tmp/root/.ssh/ssh_host_ed25519_key").st_mode & 0o777 == 0o600

    status, out = ssh(password=PASSWORD)
    assert status == 0 and "logged-in-as-0" in out, out
    status, out = ssh(password="wrong password")
    assert status != 0 and "logged-in" not in out, out
    status, out = ssh("-i", CLIENT_KEY)
    assert status == 0 and "logged-in-as-0" in out, out

    # a restart keeps the host key
    assert rt.service("sshd", "restart") == 0
    assert rt.get("sshd_ed25519_host_key") == key


def test_ssh_without_password_logins_takes_only_keys(rt):
    with changed(rt, sshd_passwd_auth="0"):
        assert rt.service("sshd", "start") == 0
        assert wait_until(lambda: "0.0.0.0:22 " in sh("ss", "-ltn"))
        status, out = ssh(password=PASSWORD)
        assert status != 0 and "logged-in" not in out, out
        status, out = ssh("-i", CLIENT_KEY)
        assert status == 0 and "logged-in-as-0" in out, out
