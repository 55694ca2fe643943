"""The virtual router, end to end: lab/vrouter boots the router between the ISP and the LAN host
exactly as a user runs it, and the status table it measured must say the router works; a second
boot (init_stop, init_start) must come back to the same state; the profiles must boot their
configuration; a kept lab must open shells and go away when told. The timeline is checked against
the journal it was drawn from, and its builder on a small journal of known times.

Runs inside tests/sandbox like every test (the lab then starts only the router's sandbox inside
it); VROUTER_BUILD names the build directory whose stage/ the router runs (default build/).
"""
import json
import os
import re
import struct
import subprocess
import sys

import pytest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
sys.path.insert(0, os.path.join(TOP, "lab"))
sys.dont_write_bytecode = True
import timeline  # noqa: E402

BUILD = os.environ.get("VROUTER_BUILD", os.path.join(TOP, "build"))
VROUTER = os.path.join(TOP, "lab", "vrouter")
OUT = "/vrouter-test"  # in the sandbox's throw-away root
USER_CHECKS = ["WAN address from the ISP", "LAN host address from the router",
               "name resolution from the LAN host", "HTTP from the LAN host to the ISP (NAT)",
               "WAN side closed to new connections"]


def vrouter(*args, stdin=None, timeout=300):
    return subprocess.run(["/usr/bin/python3", VROUTER, "--build", BUILD, *args],
                          input=stdin, capture_output=True, text=True, timeout=timeout)


def boot_lab(name, *args):
    out = f"{OUT}/{name}"
    p = vrouter("--out", out, *args)
    # pytest shows this with a failing test: the whole status table and the boot's steps
    print(p.stdout[-20000:], p.stderr[-5000:], sep="\n")
    path = os.path.join(out, "result.json")
    assert os.path.exists(path), f"no result:\n{p.stderr[-3000:]}"
    with open(path) as f:
        result = json.load(f)
    failed = [c for b in result["boots"] for c in b.get("checks", []) if c["ok"] is False]
    journal = os.path.join(out, "journal.txt")
    if failed and os.path.exists(journal):
        with open(journal, errors="replace") as f:
            print("the router's journal, its end:\n" + "".join(f.readlines()[-400:]))
    return {"proc": p, "out": out, "result": result}


def checks(boot):
    return {c["check"]: c for c in boot["checks"]}


def machine_state():
    """What the lab may not leave behind in the sandbox it ran in."""
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    links = re.sub(r"^\d+: ", "", links, flags=re.M)  # the numbering moves on
    netns = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    agents = []
    for d in os.listdir("/proc"):
        try:
            if d.isdigit() and b"router_agent.py" in open(f"/proc/{d}/cmdline", "rb").read():
                agents.append(d)
        except OSError:
            pass
    return links, netns, agents


@pytest.fixture(scope="module", autouse=True)
def in_sandbox():
    if os.environ.get("SANDBOX") != "1" or os.access("/proc/sys/kernel/hostname", os.W_OK):
        pytest.exit("REFUSING TO RUN: the lab test runs through tests/sandbox", returncode=2)


@pytest.fixture(scope="module")
def default():
    before = machine_state()
    lab = boot_lab("default", "--reboot")
    lab["before"], lab["after"] = before, machine_state()
    return lab


@pytest.mark.parametrize("name", USER_CHECKS)
def test_status_after_the_boot(default, name):
    row = checks(default["result"]["boots"][0])[name]
    assert row["ok"] is True, row["detail"]


def test_the_boot_is_the_init_programs_and_measured(default):
    boot = default["result"]["boots"][0]
    names = [s["name"] for s in boot["steps"]]
    it = iter(names)
    assert all(n in it for n in ["devinit", "sysinit", "post_sysinit", "check_bootfails",
                                 "init_start", "modules_wait"]), names
    # the init program's steps one after the other; modules_wait queued by init_start, so it
    # begins while init_start ends
    *init_steps, mw = boot["steps"]
    for a, b in zip(init_steps, init_steps[1:]):
        assert a["start"] <= a["end"] <= b["start"] + 1e-6, (a["name"], b["name"])
    assert init_steps[-1]["start"] < mw["start"] <= mw["end"]
    # to the end of the step that ends last (init_start may end after the modules_wait it queued)
    assert boot["duration"] == pytest.approx(max(s["end"] for s in boot["steps"]) - boot["t0"])
    # every process the journal saw is one of those counted
    events, _ = timeline.parse_journal(default["result"]["journal"])
    seen = {e["pid"] for e in events if boot["t0"] <= e["t"] <= boot["t_end"]}
    counted = sum(s["processes"] for s in init_steps if s["processes"])
    assert len(seen) <= boot["processes"] and counted <= boot["processes"]
    table = checks(boot)
    assert table["processes spawned"]["detail"].startswith(f"{boot['processes']} ")
    assert table["boot duration"]["detail"].startswith(f"{boot['duration']:.3f} s")
    assert "boot steps that failed" not in table


def test_second_boot_comes_back_to_the_same_state(default):
    first, stop, again = default["result"]["boots"]
    assert [s["name"] for s in stop["steps"]] == ["init_stop"]
    assert [s["name"] for s in again["steps"]] == ["init_start", "modules_wait"]
    table = checks(again)
    down = table["init_stop took the router down"]
    assert down["ok"] is True, down["detail"]
    for name in USER_CHECKS + [c for c in table if c.startswith("same ")]:
        assert table[name]["ok"] is True, f"{name}: {table[name]['detail']}"
    assert again["wan"]["address"] == first["wan"]["address"]
    assert default["proc"].returncode == 0, default["proc"].stderr[-3000:]


def test_nothing_is_left_behind(default):
    assert default["after"] == default["before"]


def test_timeline_shows_every_step_from_the_journal(default):
    out = default["out"]
    svg = open(os.path.join(out, "timeline.svg")).read()
    boot = default["result"]["boots"][0]
    labels = re.findall(r"<text x=\"[\d.]+\" y=\"[\d.]+\"(?: font-weight=\"bold\")?>([^<]+)</text>",
                        svg)
    for s in boot["steps"]:
        assert s["name"] in labels
    # init_start's own breadcrumbs, in the order the journal has them
    pid = next(s["pid"] for s in boot["steps"] if s["name"] == "init_start")
    crumbs = [line.split(" ", 3)[3] for line in default["result"]["journal"].splitlines()
              if line.split(" ")[1:3] == [str(pid), "crumb"]][1:]
    shown = [lb for lb in labels if lb in set(crumbs)]
    assert crumbs and shown[:len(crumbs)] == crumbs
    with open(os.path.join(out, "timeline.png"), "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = struct.unpack(">II", head[16:24])
    assert width > 1000 and height > 20 * len(boot["steps"])


def test_static_wan_profile():
    lab = boot_lab("static", "--profile", "static-wan")
    table = checks(lab["result"]["boots"][0])
    wan = table["WAN address from the ISP"]
    assert wan["ok"] is True and wan["detail"].startswith("198.51.100.2/24 via 198.51.100.1"), \
        wan["detail"]
    for name in USER_CHECKS[1:]:
        assert table[name]["ok"] is True, table[name]["detail"]
    assert lab["result"]["settings"]["wan_proto"] == "static"


def test_ipv6_off_in_the_default_profile_is_said_so(default):
    row = checks(default["result"]["boots"][0])["IPv6 from the LAN host to the ISP"]
    assert row["ok"] is None and row["detail"].startswith("IPv6 is off in this profile"), row


def test_ipv6_profile():
    """The ISP delegates a prefix to the router's DHCPv6 client; the LAN host's address from it
    (SLAAC) reaches the ISP, which sees that address."""
    lab = boot_lab("ipv6", "--profile", "ipv6")
    table = checks(lab["result"]["boots"][0])
    row = table["IPv6 from the LAN host to the ISP"]
    assert row["ok"] is True and row["detail"].startswith("2001:db8:100:"), row["detail"]
    for name in USER_CHECKS:
        assert table[name]["ok"] is True, table[name]["detail"]
    assert lab["proc"].returncode == 0, lab["proc"].stderr[-3000:]


def test_port_forward_profile():
    lab = boot_lab("forward", "--profile", "port-forward")
    table = checks(lab["result"]["boots"][0])
    fwd = table["port forward WAN tcp 8080 -> LAN host"]
    assert fwd["ok"] is True, fwd["detail"]
    lan = table["LAN host address from the router"]
    assert lan["ok"] is True and lan["detail"].startswith("192.168.1.10/24"), lan["detail"]


def test_pppoe_profile():
    """Real PPPoE discovery with the ISP's server, a simulated session (labelled so), and the
    router's own completion behind it: the LAN host's traffic leaves on the PPP link."""
    lab = boot_lab("pppoe", "--profile", "pppoe")
    table = checks(lab["result"]["boots"][0])
    disc = table["PPPoE discovery with the ISP's server (real)"]
    assert disc["ok"] is True and "PADI/PADO/PADR/PADS from ixp1, service isp-service, " \
        "Host-Uniq 0a1b2c3d: session " in disc["detail"], disc["detail"]
    session = table["PPP session (simulated: no kernel PPP here)"]
    assert session["ok"] is True and "exit 0, wanup 1" in session["detail"], session["detail"]
    wan = table["WAN address over PPP (simulated session)"]
    assert wan["ok"] is True and wan["detail"].startswith("203.0.113.20/32 via 203.0.113.254 on ppp0"), \
        wan["detail"]
    assert "WAN address from the ISP" not in table
    for name in USER_CHECKS[1:]:
        assert table[name]["ok"] is True, table[name]["detail"]
    assert "ISP saw 203.0.113.20" in table["HTTP from the LAN host to the ISP (NAT)"]["detail"]
    assert lab["result"]["settings"]["wan_proto"] == "pppoe"
    assert lab["proc"].returncode == 0, lab["proc"].stderr[-3000:]


def test_wifi_profile():
    """The two-radio board: each radio's interfaces in the LAN bridge or with their own
    address, a hostapd per radio, and its file accepted by Debian's hostapd parser; the boot
    does not wait for radios that are present; the LAN still works behind them."""
    lab = boot_lab("wifi", "--profile", "wifi")
    table = checks(lab["result"]["boots"][0])
    r0 = table["radio wlan0 (ath9k, 2g, phy0; simulated radio)"]
    assert r0["ok"] is True and r0["detail"].startswith("wlan0 in br0; hostapd "), r0["detail"]
    assert "/tmp/wlan0_hostap.conf (wlan0) accepted by Debian's hostapd parser" in r0["detail"]
    r1 = table["radio wlan1 (ath11k, 5g, phy1; simulated radio)"]
    assert r1["ok"] is True and "wlan1 in br0; wlan1.1 192.168.9.1/24; hostapd " in \
        r1["detail"], r1["detail"]
    assert "(wlan1, wlan1.1) accepted by Debian's hostapd parser" in r1["detail"]
    assert table["the boot's radio wait"]["ok"] is True


def test_openvpn_server_profile():
    """The router serves OpenVPN on its WAN address: a client in the ISP namespace gets a pool
    address and reaches the LAN host through the tunnel; a wrong password is refused."""
    lab = boot_lab("openvpn", "--profile", "openvpn-server")
    table = checks(lab["result"]["boots"][0])
    vpn = table["OpenVPN client from the ISP reaches the LAN host (tunnel)"]
    assert vpn["ok"] is True, vpn["detail"]
    assert re.search(r"tunnel address 192\.0\.2\.\d+ \(pool 192\.0\.2\.0/24\), the LAN host "
                     r"192\.168\.1\.\d+ answered 'lanhost 192\.0\.2\.\d+'; a wrong password "
                     r"refused", vpn["detail"]), vpn["detail"]
    for name in USER_CHECKS:
        assert table[name]["ok"] is True, table[name]["detail"]
    assert lab["proc"].returncode == 0, lab["proc"].stderr[-3000:]


def test_a_kept_lab_opens_shells_and_goes_down():
    out = f"{OUT}/kept"
    p = vrouter("--keep", "--out", out)
    assert p.returncode == 0, p.stderr[-3000:]
    result = json.load(open(os.path.join(out, "result.json")))
    lease = result["boots"][0]["lanhost"]["ip"]
    state = json.load(open(os.path.join(out, "lab.pid")))
    try:
        sh = vrouter("--out", out, "shell", "lanhost", stdin="ip -4 -o addr show dev eth0\n")
        assert f"inet {lease}/" in sh.stdout, sh.stdout + sh.stderr
        sh = vrouter("--out", out, "shell", "router",
                     stdin="nvram get wanup; cat /proc/sys/kernel/ns_last_pid\n")
        assert sh.stdout.split()[0] == "1", sh.stdout + sh.stderr
        # the shell is in the router's own PID namespace: its PIDs are small
        assert int(sh.stdout.split()[1]) < 10000
    finally:
        down = vrouter("--out", out, "down")
    assert down.returncode == 0, down.stderr
    assert not os.path.exists(f"/proc/{state['sandbox']}")
    assert not os.path.exists(os.path.join(out, "lab.pid"))
    assert machine_state()[2] == []


# ---------------------------------------------------------------- the timeline's builder

JOURNAL = """\
10.000000 50 debug call service for init_start
10.000010 50 crumb init_start
10.000020 50 debug call start for init_start
10.001000 50 crumb start_lan
10.003000 50 run ip link set br0 up
10.011000 50 crumb start_wan_boot
10.012000 50 run udhcpc -i ixp1 -s /tmp/dhcpc
10.020000 50 run startservices
10.021000 51 run /sbin/service dnsmasq start
10.021500 52 debug call service for dnsmasq
10.021600 52 crumb dnsmasq
10.022000 52 debug call start for dnsmasq
10.025000 52 run dnsmasq -C /tmp/dnsmasq.conf
10.030000 51 run /sbin/service cron start
10.030500 53 debug call service for cron
10.030600 53 crumb cron
10.040000 50 crumb start_httpd
10.050000 60 debug call service for dhcpc
10.050010 60 crumb dhcpc
10.050020 60 debug call main for dhcpc
10.050030 60 crumb dhcpc bound
10.051000 60 crumb wan_done
10.090000 60 crumb start_firewall
10.150000 60 run iptables-restore /tmp/.ipt
fake ledtool 1 1
"""


def test_timeline_rows_from_a_journal():
    events, unstamped = timeline.parse_journal(JOURNAL)
    assert unstamped == 1
    steps = [{"name": "init_start", "pid": 50, "start": 10.0, "end": 10.045, "processes": 9}]
    rows = timeline.build(events, steps, not_built=["start_httpd", "start_cron"])
    got = [(r["label"], r["depth"], round((r["end"] - r["start"]) * 1000, 3), r["commands"],
            r["unavailable"]) for r in rows]
    assert got == [
        ("init_start", 0, 45.0, 3, False),
        ("(before its first step)", 1, 1.0, 0, False),
        ("start_lan", 1, 10.0, 1, False),
        ("start_wan_boot", 1, 9.0, 1, False),
        ("startservices", 1, 20.0, 1, False),
        ("dnsmasq start", 2, 9.0, 1, False),
        ("cron start", 2, 10.0, 0, True),
        ("start_httpd", 1, 5.0, 0, True),
        ("dhcpc main bound", 0, 100.0, 1, False),
        ("(before its first step)", 1, 1.0, 0, False),
        ("wan_done", 1, 39.0, 0, False),
        ("start_firewall", 1, 60.0, 1, False),
    ]


def test_a_long_quiet_stretch_is_drawn_narrow():
    rows = [{"label": "a", "start": 0.0, "end": 0.1, "kind": "boot", "depth": 0},
            {"label": "wait", "start": 0.1, "end": 6.1, "kind": "boot", "depth": 0},
            {"label": "b", "start": 6.1, "end": 6.3, "kind": "boot", "depth": 0}]
    times = [t for r in rows for t in (r["start"], r["end"])]
    breaks = timeline.quiet_stretches(times, 0.0, 6.3)
    assert breaks == [(0.1, 6.1)]
    x_of, shown = timeline.axis(0.0, 6.3, breaks, 0, 1036, gap_px=36)
    assert shown == pytest.approx(0.3)
    # 0.3 s of events over 1000 px, the 6 s wait over 36 px
    assert (x_of(0.1), x_of(6.1), x_of(6.3)) == pytest.approx((333.3, 369.3, 1036.0), abs=0.1)
    svg = timeline.render_svg(rows, 0.0, "t")
    assert "6.00 s" in svg and "quiet" in svg


def test_ddns_profile():
    """The router's dynamic DNS update for its WAN address reaches the provider, and the router
    records it."""
    lab = boot_lab("ddns", "--profile", "ddns")
    boot = lab["result"]["boots"][0]
    table = checks(boot)
    row = table["dynamic DNS update seen by the provider"]
    wan = boot["wan"]["address"].split("/")[0]
    assert row["ok"] is True and row["detail"].startswith(
        f"the provider saw /nic/update?hostname=home.provider.example&myip={wan} from {wan}"), \
        row["detail"]
    for name in USER_CHECKS:
        assert table[name]["ok"] is True, table[name]["detail"]


def test_radius_profile():
    """The router as its LAN's RADIUS server: the real FreeRADIUS, started by the boot from the
    tree the router wrote, accepts the profile's user from the LAN host and rejects a wrong
    password."""
    lab = boot_lab("radius", "--profile", "radius")
    table = checks(lab["result"]["boots"][0])
    row = table["RADIUS from the LAN host (real FreeRADIUS, radclient)"]
    assert row["ok"] is True, row["detail"]
    assert row["detail"].endswith(": Access-Accept; a wrong password: Access-Reject"), row["detail"]
    for name in USER_CHECKS:
        assert table[name]["ok"] is True, table[name]["detail"]


def test_remote_access_profile():
    """With the administrator's own password the LAN host logs in over SSH, reads a share of the
    router's disk over SMB and gets an SNMP answer; wrong credentials get nothing (each row says
    so)."""
    lab = boot_lab("remote", "--profile", "remote-access")
    table = checks(lab["result"]["boots"][0])
    for name in ("SSH login from the LAN host", "SMB share read from the LAN host",
                 "SNMP answer to the LAN host"):
        assert table[name]["ok"] is True, f"{name}: {table[name]['detail']}"
    assert "logged in as root; a wrong password refused" in \
        table["SSH login from the LAN host"]["detail"]
    for name in USER_CHECKS:
        assert table[name]["ok"] is True, table[name]["detail"]
    assert "boot steps that failed" not in table


def test_qos_profile_shows_the_measured_rates_beside_the_configured_ones():
    """The WAN shaped at boot (the firewall starts QoS); iperf3 from the LAN host to the ISP
    measures both directions within the stated tolerance of the profile's rates."""
    lab = boot_lab("qos", "--profile", "qos")
    table = checks(lab["result"]["boots"][0])
    for name, want in (("QoS uplink (LAN host to ISP)", 4000), ("QoS downlink (ISP to LAN host)", 8000)):
        assert table[name]["ok"] is True, table[name]["detail"]
        assert f"configured {want} kbit/s" in table[name]["detail"]
    for name in USER_CHECKS:
        assert table[name]["ok"] is True, table[name]["detail"]


def test_repeater_profile():
    """Stations on the two-radio board: each station supplicant file the router wrote is read
    by Debian's wpa_supplicant without an error."""
    lab = boot_lab("repeater", "--profile", "repeater")
    table = checks(lab["result"]["boots"][0])
    row = table["station supplicant files (real wpa_supplicant)"]
    assert row["ok"] is True, row["detail"]
    assert "wlan0_wpa_supplicant.conf" in row["detail"], row["detail"]
    assert "wlan1_wpa_supplicant.conf" in row["detail"], row["detail"]
    assert table["dual-link routing (kernel rules and tables)"]["detail"] == "off"
    # (a router whose first radio is a station takes its WAN over that station, which has no
    # upstream here: the Ethernet WAN rows are not this profile's)
