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
from fwlab import ISP_PEER, LAN_ADDR, LAN_NS, WAN_ADDR, changed, wait_until
from conftest import ISP_NS, LAB, sh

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


# ---------------------------------------------------------------- file sharing

SONG = "la la la, from the router's disk\n"
SMB_USERS = "alice>Alice-pw1>3 bob>Bob-pw2>2"
SHARES = "/mnt/disk>music>Music>rw>0>alice /mnt/disk>films>Films>ro>0>alice,bob"


@pytest.fixture(scope="module")
def disk(rt):
    os.makedirs("/mnt/disk", exist_ok=True)
    sh("mount", "-t", "tmpfs", "disk", "/mnt/disk")
    for sub in ("music", "films"):
        os.makedirs(f"/mnt/disk/{sub}")
    with open("/mnt/disk/music/song.txt", "w") as f:
        f.write(SONG)
    rt.nvram(samba3_users=SMB_USERS, samba3_shares=SHARES, router_name="Tarnix",
             samba3_srvstr="Tarnix", samba3_workgrp="WORKGROUP", samba3_guest="Bad User",
             samba3_min_proto="SMB2", samba3_max_proto="SMB3")
    yield rt
    for name in ("samba3", "ftpsrv"):
        rt.service(name, "stop")
    sh("umount", "/mnt/disk", check=False)


def smb(user, password, *argv):
    return lan("smbclient", "-U", user, *argv, env={"PASSWD": password})


def test_smb_share_listed_and_read_by_a_configured_user_only(disk):
    disk.nvram(samba3_enable="1")
    assert disk.service("samba3", "start") == 0
    assert wait_until(lambda: ":445 " in sh("ss", "-ltn"), 15), "smbd does not listen"
    status, out = smb("alice", "Alice-pw1", "-L", f"//{LAN_ADDR}")
    assert status == 0 and "Music" in out, out
    status, out = smb("alice", "Alice-pw1", f"//{LAN_ADDR}/Music", "-c", "get song.txt -")
    assert status == 0 and SONG.strip() in out, out
    # a wrong password, and a user without the SMB right, get nothing
    status, out = smb("alice", "wrong", f"//{LAN_ADDR}/Music", "-c", "get song.txt -")
    assert status != 0 and SONG.strip() not in out, out
    status, out = smb("bob", "Bob-pw2", f"//{LAN_ADDR}/Music", "-c", "get song.txt -")
    assert status != 0 and SONG.strip() not in out, out


FTP_GET = r"""
import ftplib, io, sys
host, user, password, path = sys.argv[1:5]
try:
    ftp = ftplib.FTP(host, timeout=5)
    ftp.login(user, password)
    data = io.BytesIO()
    ftp.retrbinary("RETR " + path, data.write)
    print("GOT", data.getvalue().decode().strip())
except ftplib.all_errors as e:
    print("FAIL", str(e).splitlines()[0])
"""


def ftp_get(user, password, path):
    return lan("python3", "-c", FTP_GET, LAN_ADDR, user, password, path)[1].strip()


def test_ftp_download_by_a_configured_user(disk):
    disk.nvram(proftpd_enable="1", proftpd_port="21", lan_ipaddr=LAN_ADDR, proftpd_rad="0",
               proftpd_anon="0")
    mark = disk.mark()
    assert disk.service("ftpsrv", "start") == 0
    assert wait_until(lambda: ":21 " in sh("ss", "-ltn"), 10), "proftpd does not listen"
    # a started server hands over to the storage scripts
    assert "run service run_rc_usb start" in disk.since(mark), disk.since(mark)
    assert ftp_get("alice", "Alice-pw1", "Music/song.txt") == "GOT " + SONG.strip()
    assert ftp_get("alice", "wrong", "Music/song.txt").startswith("FAIL 530")
    # the session is locked in her home: nothing of the router's own files
    assert ftp_get("alice", "Alice-pw1", "/etc/passwd").startswith("FAIL 550")


def test_ftp_start_fails_when_another_program_holds_its_port(disk):
    # proftpd binds its port only in the background: the start must see the port taken
    disk.service("ftpsrv", "stop")
    squatter = fwlab.Servers()
    squatter.start(None, "0.0.0.0", 21, "squatter")
    try:
        assert disk.service("ftpsrv", "start") != 0
        assert not sh("pidof", "proftpd", check=False).strip()
    finally:
        squatter.stop()
    assert disk.service("ftpsrv", "start") == 0
    assert wait_until(lambda: ":21 " in sh("ss", "-ltn"), 10), "proftpd does not listen"
    assert ftp_get("alice", "Alice-pw1", "Music/song.txt") == "GOT " + SONG.strip()


# Debian's proftpd writes its pid file only once it is in the background: a path it cannot
# write ends it there, after its command has exited 0.
PROFTPD_PID = "/run/proftpd.pid"


@pytest.mark.parametrize("block, reason", [
    (lambda: os.mkdir(PROFTPD_PID), "Is a directory"),
    (lambda: os.symlink("/run/no-such-dir/proftpd.pid", PROFTPD_PID), "No such file or directory"),
], ids=["directory-in-the-way", "directory-missing"])
def test_ftp_start_fails_when_proftpd_ends_in_the_background(disk, block, reason):
    disk.service("ftpsrv", "stop")
    block()
    try:
        mark = disk.mark()
        assert disk.service("ftpsrv", "start") != 0
        assert not sh("pidof", "proftpd", check=False).strip()
        log = [line for line in disk.since(mark) if line.startswith("log proftpd:")]
        assert any("not started" in line and "error writing PidFile" in line and reason in line
                   for line in log), log
        assert not any("successfully started" in line for line in log), log
    finally:
        (os.rmdir if os.path.isdir(PROFTPD_PID) and not os.path.islink(PROFTPD_PID)
         else os.unlink)(PROFTPD_PID)
        # the way cleared, the next start serves again (and the scenarios after this one have
        # their FTP server)
        restarted = disk.service("ftpsrv", "start")
    assert restarted == 0
    assert wait_until(lambda: ":21 " in sh("ss", "-ltn"), 10), "proftpd does not listen"


# ---------------------------------------------------------------- SNMP

def snmpget(community):
    return lan("snmpget", "-v2c", "-c", community, "-t", "1", "-r", "0", "-On", LAN_ADDR,
               "1.3.6.1.2.1.1.5.0")


def test_snmp_answers_the_configured_community_only(rt):
    rt.nvram(snmpd_enable="1", snmpd_sysname="lab-router", snmpd_syslocation="rack 1",
             snmpd_syscontact="", snmpd_rocommunity="Lab-ro-c0mm", snmpd_rwcommunity="")
    assert rt.service("snmp", "start") == 0
    assert wait_until(lambda: ":161 " in sh("ss", "-lun"), 10), "snmpd does not listen"
    status, out = snmpget("Lab-ro-c0mm")
    assert status == 0 and '"lab-router"' in out, out
    status, out = snmpget("public")
    assert status != 0 and "lab-router" not in out, out
    assert os.stat("/tmp/snmpd.conf").st_mode & 0o777 == 0o600


# ---------------------------------------------------------------- the WAN side

def isp_snmpget(host):
    res = subprocess.run(["ip", "netns", "exec", ISP_NS, "snmpget", "-v2c", "-c", "Lab-ro-c0mm",
                          "-t", "1", "-r", "0", "-On", host, "1.3.6.1.2.1.1.5.0"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, timeout=20)
    return res.returncode, res.stdout


def test_nothing_of_the_daemons_answers_the_isp_with_remote_management_off(disk):
    """With the daemons above running (SSH, SMB, FTP, SNMP) and the firewall up without remote
    management, a host on the ISP side reaches none of them, at the WAN address nor at the LAN
    address routed through the WAN; a restart of each changes nothing; the LAN host still gets
    in."""
    rt = disk
    fwlab.pin_legacy_iptables()
    sh("ip", "addr", "replace", f"{WAN_ADDR}/24", "dev", rt.wan)
    sh("ip", "link", "set", rt.wan, "up")
    sh("ip", "route", "replace", "192.168.1.0/24", "via", WAN_ADDR, ns=ISP_NS)
    rt.nvram(wan_proto="static", wan_ipaddr=WAN_ADDR, wan_netmask="255.255.255.0",
             wan_gateway=ISP_PEER, lan_ipaddr=LAN_ADDR, filter="on", block_wan="1",
             block_snmp="1", remote_management="0", remote_mgt_ssh="0", remote_mgt_telnet="0",
             proftpd_wan="0", ipv6_enable="0", log_enable="0", sfe="0")
    ports = [21, 22, 23, 139, 445]
    wait_until(lambda: ":445 " in sh("ss", "-ltn") and ":22 " in sh("ss", "-ltn"), 10)
    # before the firewall: SSH and FTP answer on every address (both may be opened to the WAN
    # on purpose); the file server has no WAN use and is bound to the LAN on its own
    assert fwlab.open_ports(ISP_NS, WAN_ADDR, ports) == [21, 22]
    assert fwlab.firewall(rt) == 0
    for step in ("firewall", "restarts"):
        if step == "restarts":
            for name in ("sshd", "samba3", "ftpsrv", "snmp"):
                assert rt.service(name, "restart") == 0, name
            assert wait_until(lambda: ":445 " in sh("ss", "-ltn") and ":22 " in sh("ss", "-ltn"), 15)
        for host in (WAN_ADDR, LAN_ADDR):
            assert fwlab.open_ports(ISP_NS, host, ports) == [], (step, host)
            status, out = isp_snmpget(host)
            assert status != 0 and "lab-router" not in out, (step, host, out)
        assert {21, 22, 445} <= set(fwlab.open_ports(LAN_NS, LAN_ADDR, ports)), step
