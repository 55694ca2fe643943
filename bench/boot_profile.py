#!/usr/bin/python3
"""Where the boot's time goes: our own processes against the programs they run.

    bench/boot_profile.py TRACED.json UNTRACED.json...

TRACED.json is the result of a lab boot under bench/boot_trace (lab/vrouter --trace), which
knows every process of the router and the CPU time each spent; the UNTRACED.json files are plain
lab boots of the same profile, which give the wall times and process counts (the tracer stops each
process at its fork, exec and exit, which costs wall time but hardly the processes' CPU time).

CPU time is split by the program a process ran: ours (the service command, the init program's
commands, the nvram command), the fakes standing in for the board's own tools (the sandbox
cannot run those), and every other program (iptables, dnsmasq, udhcpc, ip, the shell ...). A
process's time up to its exec (its side of the fork and the exec system call itself) is shown
apart as start-up: kernel work that grows with the number of processes, whoever spawns them.
"""
import json
import os
import statistics
import sys

TOP = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
OWN = {"service", "nvram", "rc", "startservices", "stopservices", "startservice", "stopservice",
       "startservice_f", "restart"}
LAB = {"boot_trace"}


def fake_names():
    names = set()
    with open(os.path.join(TOP, "tests/fakes/names.txt")) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                names.add(os.path.basename(line))
    return names


def category(image, fakes):
    base = os.path.basename(image)
    if base in OWN:
        return "own"
    if base in LAB:
        return "lab"
    if base in fakes:
        return "fakes"
    return "programs"


def split(procs, fakes, lab_steps):
    """CPU seconds by category of a set of process records. A process's time up to its exec
    (the child's side of the fork and the exec itself: kernel work, whatever the program) is
    "startup"; after it, the program's category."""
    out = {"own": 0.0, "programs": 0.0, "fakes": 0.0, "lab": 0.0, "startup": 0.0}
    for p in procs:
        if p["step"] in lab_steps:
            out["lab"] += p["cpu_ns"] / 1e9
            continue
        execd = p["image"] != p["image_before"] or p["cpu_at_exec_ns"] > 0
        before = p["cpu_at_exec_ns"] if execd else 0
        out["startup"] += before / 1e9
        out[category(p["image"], fakes)] += (p["cpu_ns"] - before) / 1e9
    return out


def subtree(procs, root_pid):
    kids = {}
    for p in procs:
        kids.setdefault(p["ppid"], []).append(p)
    out, todo = [], [root_pid]
    while todo:
        pid = todo.pop()
        for p in kids.get(pid, []):
            out.append(p)
            todo.append(p["pid"])
    return out


def ms(x):
    return f"{x * 1000:8.1f}"


def report(traced, untraced):
    fakes = fake_names()
    boot = traced["boots"][0]
    procs = [p for p in boot["trace"]]
    plain = [r["boots"][0] for r in untraced]
    init = boot["init"]

    def wall(name):
        v = [s["end"] - s["start"] for b in plain for s in b["steps"]
             if s["name"] == name and s["start"] is not None and s["end"] is not None]
        return statistics.median(v) if v else None

    def nproc(name):
        v = [s["processes"] for b in plain for s in b["steps"] if s["name"] == name and
             s["processes"] is not None]
        return int(statistics.median(v)) if v else None

    lines = []
    say = lines.append
    walls = [b["duration"] for b in plain]
    counts = [b["processes"] for b in plain]
    W = statistics.median(walls)
    say(f"Boot profile, profile {traced['profile']}: {len(plain)} plain boots, 1 traced boot")
    say(f"boot wall time (devinit to the end of modules_wait), median of {len(plain)}: "
        f"{W * 1000:.1f} ms (runs: {', '.join(f'{w * 1000:.0f}' for w in walls)} ms)")
    say(f"processes spawned by the boot, median: {int(statistics.median(counts))} "
        f"(runs: {', '.join(str(c) for c in counts)}); the traced boot followed "
        f"{boot['processes']}")
    say(f"traced boot wall time: {boot['duration'] * 1000:.1f} ms (the tracer's stops)")
    say("")
    hdr = f"{'step':<26} {'wall ms':>8} {'procs':>6} {'own CPU':>8} {'programs':>8} " \
          f"{'fakes':>8} {'start-up':>8}"
    say(hdr)
    say("-" * len(hdr))
    totals = {"own": 0.0, "programs": 0.0, "fakes": 0.0, "lab": 0.0, "startup": 0.0}

    def line(name, c, w, n):
        # (a step's CPU is that of the processes started while it ran, also where they run on
        # after it or beside it on another CPU: no per-step share of the wall time)
        say(f"{name:<26} {ms(w) if w is not None else '       -'} "
            f"{n if n is not None else '-':>6} {ms(c['own'])} {ms(c['programs'])} "
            f"{ms(c['fakes'])} {ms(c['startup'])}")
        for k in totals:
            totals[k] += c[k]

    mw = [p for p in procs if p["argv"].split()[1:3] == ["modules_wait", "start"]]
    mw_root = min(mw, key=lambda p: p["start"]) if mw else None
    mw_set = {id(p) for p in ([mw_root] + subtree(procs, mw_root["pid"]))} if mw_root else set()
    init_proc = [p for p in procs if p["pid"] == init["pid"]]
    line("init (its own process)", split(init_proc, fakes, ()), None, 1)
    steps = [s for s in boot["steps"] if s["name"] != "modules_wait"]
    for n, s in enumerate(steps):
        until = steps[n + 1]["start"] if n + 1 < len(steps) else init["end"]
        mine = [p for p in procs if s["start"] <= p["start"] < until and id(p) not in mw_set
                and p["pid"] != init["pid"]]
        line(s["name"], split(mine, fakes, ()), wall(s["name"]), nproc(s["name"]))
    if mw_root:
        line("modules_wait", split([p for p in procs if id(p) in mw_set], fakes, ()),
             wall("modules_wait"), nproc("modules_wait"))
    say("-" * len(hdr))
    say(f"{'the boot':<26} {ms(W)} {int(statistics.median(counts)):>6} {ms(totals['own'])} "
        f"{ms(totals['programs'])} {ms(totals['fakes'])} {ms(totals['startup'])}")
    say("wall, procs: plain boots (median); CPU ms: the traced boot, by the program a process ran"
        " after its exec;\nstart-up: CPU up to the exec (fork and exec), whatever the program")
    plain_cpu = [b["init"]["cpu_children"] for b in plain if b.get("init", {}).get("cpu_children")]
    traced_cpu = sum(p["cpu_ns"] for p in procs if not p["alive"] and p["start"] <= init["end"]
                     and p["end"] <= init["end"]) / 1e9
    if plain_cpu:
        say(f"CPU of the processes the init program waited for: plain (rusage, median) "
            f"{statistics.median(plain_cpu) * 1000:.1f} ms, traced {traced_cpu * 1000:.1f} ms "
            f"(the tracer's cost inside the processes: the CPU figures are upper bounds)")
    say("")
    # What ran on its own after the steps: the DHCP client's events (the WAN completion ...).
    after = [p for p in procs if p["start"] >= init["end"] and id(p) not in mw_set]
    roots = [p for p in after if p["ppid"] not in {q["pid"] for q in after}]
    if roots:
        say("after the boot, started by what it left running (not in the boot's wall time):")
        for r in sorted(roots, key=lambda p: p["start"]):
            tree = [r] + subtree(procs, r["pid"])
            c = split(tree, fakes, ())
            say(f"  {r['argv'][:52]:<52} {len(tree):4d} procs, CPU ms: own "
                f"{c['own'] * 1000:.1f}, programs {c['programs'] * 1000:.1f}, fakes "
                f"{c['fakes'] * 1000:.1f}, start-up {c['startup'] * 1000:.1f}")
        say("")
    busy = totals["own"] + totals["programs"] + totals["fakes"] + totals["startup"]
    say(f"our own CPU time: {totals['own'] * 1000:.1f} ms = {100 * totals['own'] / W:.1f}% of "
        f"the boot's wall time (goal: under 5%)")
    waits = [s for s in steps if (wall(s["name"]) or 0) > 1.0]
    if waits:
        rest = W - sum(wall(s["name"]) for s in waits)
        say(f"  without the step(s) that mostly wait ({', '.join(s['name'] for s in waits)}, "
            f"over 1 s each): {100 * totals['own'] / rest:.1f}% of the remaining "
            f"{rest * 1000:.0f} ms")
    say(f"programs' CPU time: {totals['programs'] * 1000:.1f} ms, the fakes' "
        f"{totals['fakes'] * 1000:.1f} ms, process start-up {totals['startup'] * 1000:.1f} ms; "
        f"CPU busy {100 * busy / W:.0f}% of the wall time, the rest is waiting")
    by_prog = {}
    for p in procs:
        if p["start"] <= init["end"] or id(p) in mw_set:
            base = os.path.basename(p["image"])
            n, cpu = by_prog.get(base, (0, 0.0))
            by_prog[base] = (n + (0 if p["thread"] else 1), cpu + p["cpu_ns"] / 1e9)
    say("")
    say("programs by CPU time during the boot (processes, CPU ms incl. start-up):")
    for base, (n, cpu) in sorted(by_prog.items(), key=lambda kv: -kv[1][1])[:12]:
        say(f"  {base:<24} {n:5d} {cpu * 1000:8.1f}  [{category(base, fakes)}]")
    return "\n".join(lines) + "\n"


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    traced = json.load(open(argv[1]))
    untraced = [json.load(open(a)) for a in argv[2:]]
    sys.stdout.write(report(traced, untraced))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
