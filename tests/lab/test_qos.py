"""QoS with real traffic: the router between the ISP and the LAN host, its WAN shaped by
`service firewall start` (which starts QoS last), measured with iperf3 between the LAN host and
the ISP. This kernel has htb, ifb, u32 and mirred but no imq and no u32 mark key: the trees use
the substitutes (the download device is an ifb device fed from the LAN bridge, classes chosen
with CLASSIFY rules), and the rates must still come out as configured.

Runs are short (2 to 3 seconds, 8 for two downloads sharing the link); the tolerance is 15 %
below and 5 % above the configured rate (TCP takes a moment to fill the pipe, and a shaper may
not let through more than its rate)."""
import json
import shutil
import subprocess

import pytest

import fwlab
from fwlab import LAN_ADDR, LAN_HOST, LAN_NS, WAN_ADDR, firewall
from conftest import ISP_ADDR, ISP_NS, LAB, sh

UPLINK = 4000     # kbit/s
DOWNLINK = 8000
LOW, HIGH = 0.85, 1.05
SECOND_HOST = "192.168.1.11"   # a second address of the LAN host: the per-address class
PORTS = (5201, 5202)


@pytest.fixture(scope="module")
def qos(lab):
    if not shutil.which("iperf3"):
        pytest.fail("iperf3 is missing: run scripts/install-deps.sh")
    router, _ = lab
    fwlab.build(router)
    sh("ip", "addr", "add", f"{SECOND_HOST}/24", "dev", "eth0", ns=LAN_NS)
    servers = [subprocess.Popen(["ip", "netns", "exec", ISP_NS, "iperf3", "-s", "-p", str(p),
                                 "-B", ISP_ADDR], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
               for p in PORTS]
    assert fwlab.wait_until(lambda: all(f"{ISP_ADDR}:{p} " in sh("ss", "-ltn", ns=ISP_NS)
                                        for p in PORTS)), "the ISP's iperf3 servers do not listen"
    yield router
    for s in servers:
        s.kill()
        s.wait()
    subprocess.run(["/sbin/service", "qos", "stop"], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    fwlab.teardown()


def shaped(router, **settings):
    values = dict(wshaper_enable="1", wshaper_dev="WAN", wshaper_uplink=str(UPLINK),
                  wshaper_downlink=str(DOWNLINK), qos_type="0", svqos_aqd="sfq", svqos_svcs="",
                  svqos_pkts="", svqos_ips="", svqos_macs="", svqos_devs="")
    values.update(settings)
    router.nvram(**values)
    assert firewall(router) == 0
    assert router.get("qos_done") == "1"


def iperf(src, seconds=2, download=False, port=PORTS[0]):
    """kbit/s received, measured by iperf3 from src on the LAN host to the ISP."""
    argv = ["ip", "netns", "exec", LAN_NS, "iperf3", "-c", ISP_ADDR, "-B", src, "-p", str(port),
            "-t", str(seconds), "-J"] + (["-R"] if download else [])
    return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)


def rate(proc):
    out, _ = proc.communicate(timeout=30)
    data = json.loads(out)
    assert "error" not in data, data.get("error")
    return data["end"]["sum_received"]["bits_per_second"] / 1000


def within(measured, configured):
    return LOW * configured <= measured <= HIGH * configured


def test_wan_shaped_to_the_configured_rates_in_both_directions(qos):
    shaped(qos)
    up = rate(iperf(LAN_HOST))
    down = rate(iperf(LAN_HOST, download=True))
    print(f"uplink {up:.0f} of {UPLINK} kbit/s, downlink {down:.0f} of {DOWNLINK} kbit/s")
    assert within(up, UPLINK), up
    assert within(down, DOWNLINK), down
    # the trees as the kernel holds them: root 1: with the five classes, and its counters
    for dev, total in ((qos.wan, UPLINK), ("imq0", DOWNLINK)):
        classes = sh("tc", "-s", "class", "show", "dev", dev)
        for c in ("1:1 ", "1:100 ", "1:10 ", "1:20 ", "1:30 ", "1:40 "):
            assert f"class htb {c}" in classes, (dev, c, classes)
        assert f"rate {total // 1000}Mbit" in classes, classes
        assert "qdisc htb 1: root" in sh("tc", "-s", "qdisc", "show", "dev", dev)
    # what leaves on the LAN is redirected into the download device
    assert "mirred (Egress Redirect to device imq0)" in sh("tc", "-s", "filter", "show", "dev", "br0")
    # the traffic went through the shaped default class of each tree
    sent = sh("tc", "-s", "class", "show", "dev", "imq0").split("class htb 1:30 ")[1]
    assert int(sent.split("Sent ")[1].split()[0]) > 1000000, sent


def test_lan_shaping_on_this_kernel_keeps_the_wan_rates(qos):
    """The LAN side needs imq here (no substitute sees the marks there): the LAN device gets its
    tree, and the WAN stays shaped in both directions."""
    shaped(qos, wshaper_dev="LAN")
    assert "class htb 1:30 " in sh("tc", "class", "show", "dev", "imq1")
    up = rate(iperf(LAN_HOST))
    down = rate(iperf(LAN_HOST, download=True))
    print(f"LAN mode: uplink {up:.0f} of {UPLINK}, downlink {down:.0f} of {DOWNLINK}")
    assert within(up, UPLINK), up
    assert within(down, DOWNLINK), down


def test_a_per_address_class_limits_one_address_while_the_other_gets_the_rest(qos):
    """The entry's class is guaranteed its own rate (rate = ceil) and never borrows from the
    link. A class left to borrow most of its rate competes with the default class for the busy
    link, loses its turns whenever the link is lent to the other address, and its small burst
    keeps no credit for them: such a class came out at 74 to 95 % of its rate while the
    other address took more than the rest. The
    kernel's counters of the class show which of the two it is. The downloads run 8 seconds:
    the packets reach the class merged into segments of up to 64 KB, and one segment more or
    less is 8 % of 3 seconds at this rate."""
    limit = 2000
    shaped(qos, svqos_ips=f"{SECOND_HOST}/32 {limit // 2} {limit} 0 0 |")
    limited = iperf(SECOND_HOST, seconds=8, download=True, port=PORTS[0])
    other = iperf(LAN_HOST, seconds=8, download=True, port=PORTS[1])
    r_limited, r_other = rate(limited), rate(other)
    print(f"limited {r_limited:.0f} of {limit}, other {r_other:.0f} of {DOWNLINK - limit}")
    assert within(r_limited, limit), r_limited
    assert r_other >= LOW * (DOWNLINK - limit), r_other
    assert r_limited + r_other <= HIGH * DOWNLINK
    # the address's download went through its default class (213), which never borrowed
    down = sh("tc", "-s", "class", "show", "dev", "imq0")
    leaf = down.split("class htb 1:213 parent 1:210 ")[1]
    assert int(leaf.split("Sent ")[1].split()[0]) > 500000, leaf
    entry = down.split("class htb 1:210 parent 1:1 ")[1]
    assert entry.startswith(f"rate {limit // 1000}Mbit ceil {limit // 1000}Mbit "), entry
    assert int(entry.split("borrowed: ")[1].split()[0]) == 0, entry
    # and its upload class on the WAN's tree
    r_up = rate(iperf(SECOND_HOST))
    print(f"limited upload {r_up:.0f} of {limit // 2}")
    assert within(r_up, limit // 2), r_up
    up = sh("tc", "class", "show", "dev", qos.wan)
    assert f"class htb 1:210 parent 1:1 rate {limit // 2000}Mbit ceil {limit // 2000}Mbit " in up, up


def test_a_mac_class_limits_the_downloads_of_its_connections(qos):
    """A MAC entry marks what the client sends (the MAC is seen on the way in only); the mark
    kept with the connection gives the replies from the WAN the client's download class."""
    mac = sh("cat", "/sys/class/net/eth0/address", ns=LAN_NS).strip()
    limit = 3000
    shaped(qos, svqos_macs=f"{mac} 1000 {limit} lanhost 0 0 |")
    # 8 seconds, as above: one merged segment more or less would be 6 % of 3 seconds
    down = rate(iperf(LAN_HOST, seconds=8, download=True))
    print(f"MAC class download {down:.0f} of {limit}")
    assert within(down, limit), down


def test_repeated_starts_keep_one_copy_of_each_rule(qos):
    for _ in range(2):
        shaped(qos, block_loopback="0")
    subprocess.run(["/sbin/service", "qos", "start"], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    mangle = sh("iptables-save", "-t", "mangle")
    rules = [l for l in mangle.splitlines() if l.startswith("-A ")]
    dupes = {r for r in rules if rules.count(r) > 1}
    assert not dupes, dupes
    assert sum(f"-d {WAN_ADDR}/32" in r for r in rules) == 1, mangle
    assert "! -i " in mangle


def test_loopback_mark_takes_lan_packets_to_the_wan_address(qos):
    """The negation "any interface but the WAN" in the form iptables reads: packets from the
    LAN host to the router's WAN address get the forwarding mark."""
    shaped(qos, block_loopback="0")
    fwlab.connect(LAN_NS, WAN_ADDR, 80)
    mangle = sh("iptables-save", "-c", "-t", "mangle")
    counted = [l for l in mangle.splitlines() if f"-d {WAN_ADDR}/32 ! -i {qos.wan} -j MARK" in l]
    assert len(counted) == 1, mangle
    packets = int(counted[0].split("]")[0].strip("[").split(":")[0])
    assert packets > 0, counted


def test_the_firewall_scripts_run_once_per_firewall_start(qos):
    count = f"{LAB}/rc_firewall_runs"
    subprocess.run(["rm", "-f", count])
    shaped(qos, rc_firewall=f"echo run >> {count}")
    with open(count) as f:
        assert f.read().splitlines() == ["run"]
    qos.nvram(rc_firewall="")


def test_shaping_turned_off_takes_the_trees_away_at_the_next_firewall_start(qos):
    shaped(qos)
    assert "htb" in sh("tc", "qdisc", "show", "dev", qos.wan)
    qos.nvram(wshaper_enable="0")
    assert firewall(qos) == 0
    assert "htb" not in sh("tc", "qdisc", "show", "dev", qos.wan)
    assert "imq0" not in sh("ip", "-o", "link", "show")
    assert "FILTER_IN" not in sh("iptables-save", "-t", "mangle")


@pytest.mark.parametrize("bad", [{"wshaper_uplink": "0"}, {"wshaper_downlink": "fast"},
                                 {"wshaper_uplink": ""}])
def test_rates_that_became_unusable_take_the_last_trees_away(qos, bad):
    shaped(qos, svqos_svcs="ssh tcp 22 10 |")
    assert "htb" in sh("tc", "qdisc", "show", "dev", qos.wan)
    qos.nvram(**bad)
    assert firewall(qos) == 0
    assert "htb" not in sh("tc", "qdisc", "show", "dev", qos.wan)
    assert "imq0" not in sh("ip", "-o", "link", "show")
    assert "FILTER_IN" not in sh("iptables-save", "-t", "mangle")
    assert qos.get("qos_done") == "0"


def test_stop_leaves_no_tree_queue_device_or_rule(qos):
    shaped(qos, svqos_ips=f"{SECOND_HOST}/32 1000 2000 0 0 |", block_loopback="0",
           svqos_svcs="ssh tcp 22 10 |", svqos_pkts="ICMP |")
    assert "FILTER_IN" in sh("iptables-save", "-t", "mangle")
    subprocess.run(["/sbin/service", "qos", "stop"], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    for dev in (qos.wan, "br0"):
        qdiscs = sh("tc", "qdisc", "show", "dev", dev)
        assert "htb" not in qdiscs, (dev, qdiscs)
    links = sh("ip", "-o", "link", "show")
    assert "imq0" not in links and "imq1" not in links, links
    mangle = sh("iptables-save", "-t", "mangle")
    for word in ("FILTER_", "SVQOS", "QOS_CLASSES", "CLASSIFY --set-class 1:", f"{WAN_ADDR}"):
        assert word not in mangle, (word, mangle)
    assert qos.get("qos_done") == "0"
    # and the traffic flows unshaped again
    assert rate(iperf(LAN_HOST, download=True)) > 5 * DOWNLINK
