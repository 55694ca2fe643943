#!/usr/bin/python3
"""Boot timeline of the virtual router: from the stamped journal and the boot steps to an SVG.

The service command, run with SERVICE_JOURNAL_STAMP set, starts every journal line with
"<monotonic seconds> <pid> ". The boot steps (devinit ... modules_wait) are timed exactly by the
lab, which starts and waits for them; inside a step the breadcrumbs of the step's own process
mark its sub-steps, and the "run" lines of the init program's commands (startservices ...) mark
the services it starts one after the other. Processes that no step waited for (the DHCP client's
events, forced starts) are shown on rows of their own.

    lab/timeline.py RESULT.json OUT.svg     (re-renders the timeline of a saved lab run)
"""
import json
import re
import sys
from xml.sax.saxutils import escape

LINE = re.compile(r"^(\d+\.\d+) (\d+) (\S+) ?(.*)$")
# Commands of the init program: a step's process waits for the first two and their services.
INIT_COMMANDS = {"startservices", "stopservices", "startservice", "stopservice",
                 "startservice_f", "restart"}
WAITED_INIT_COMMANDS = {"startservices", "stopservices"}


def parse_journal(text):
    """Stamped journal lines as dicts (t, pid, kind, text); unstamped lines (the fake board
    tools write their own) are counted but have no time."""
    events, unstamped = [], 0
    for raw in text.splitlines():
        m = LINE.match(raw)
        if not m:
            if raw.strip():
                unstamped += 1
            continue
        events.append({"t": float(m.group(1)), "pid": int(m.group(2)), "kind": m.group(3),
                       "text": m.group(4)})
    events.sort(key=lambda e: e["t"])
    return events, unstamped


def command_word(text):
    """First word of a journalled command line, without its directory."""
    word = text.split(" ", 1)[0].strip("'")
    return word.rsplit("/", 1)[-1]


def service_call(text):
    """(service, action) of a "run /sbin/service NAME ACTION ..." line, else None."""
    words = text.split()
    if len(words) >= 3 and command_word(words[0]) == "service":
        return words[1], words[2]
    return None


def by_pid(events):
    out = {}
    for e in events:
        out.setdefault(e["pid"], []).append(e)
    return out


def process_label(lines):
    """What a service process did, from the dispatcher's debug line ("call main for dhcpc") and
    the breadcrumb a main routine leaves with its argument ("dhcpc bound"); and how many of its
    first breadcrumbs only say so."""
    for i, e in enumerate(lines):
        if e["kind"] != "debug":
            continue
        m = re.match(r"call (start|stop|restart|main) for (\S+)", e["text"])
        if not m:
            continue
        label, skip = f"{m.group(2)} {m.group(1)}", 1
        nxt = next((x for x in lines[i + 1:] if x["kind"] == "crumb"), None)
        if nxt and nxt["text"].startswith(m.group(2) + " "):
            label += nxt["text"][len(m.group(2)):]
            skip = 2
        return label, skip
    for e in lines:
        if e["kind"] == "crumb":
            return e["text"], 1
    return f"pid {lines[0]['pid']}", 0


def commands_in(lines, start, end):
    return sum(1 for e in lines if e["kind"] in ("run", "sh") and start <= e["t"] < end)


def segments_of(lines, start, end, skip_crumbs):
    """Sub-steps of one process: each breadcrumb (but the first skip_crumbs, the dispatcher's),
    and each init-program command it runs, lasts until the next one (or the end)."""
    marks = []
    crumbs_seen = 0
    for i, e in enumerate(lines):
        if e["kind"] == "crumb":
            crumbs_seen += 1
            if crumbs_seen <= skip_crumbs:
                continue
            marks.append((i, e["text"], "step"))
        elif e["kind"] in ("run", "sh") and command_word(e["text"]) in INIT_COMMANDS:
            marks.append((i, e["text"].rstrip("&").strip(), "init"))
    segs = []
    if marks and lines[marks[0][0]]["t"] - start > 0.0005:
        # what the process did before its first breadcrumb (the dispatcher, early work)
        first = lines[marks[0][0]]["t"]
        segs.append({"label": "(before its first step)", "start": start, "end": first,
                     "kind": "step", "commands": commands_in(lines, start, first)})
    for n, (i, label, kind) in enumerate(marks):
        s = lines[i]["t"]
        last = n + 1 == len(marks)
        e = end if last else lines[marks[n + 1][0]]["t"]
        # the last one keeps the process's last line
        segs.append({"label": label, "start": s, "end": max(e, s), "kind": kind,
                     "commands": commands_in(lines, s, e + (1e-9 if last else 0.0))})
    return segs


def build(events, steps, not_built=()):
    """Rows of the timeline: [{label, start, end, kind, depth, commands, unavailable}]; the
    routines named in not_built (and in the steps') mark their rows as not built."""
    pids = by_pid(events)
    step_pids = {s["pid"] for s in steps if s.get("pid")}
    rows, placed = [], set(step_pids)

    def unavailable(routines, label):
        name = label.split()[0]
        if name in routines:
            return True
        parts = label.split()
        return len(parts) == 2 and f"{parts[1]}_{parts[0]}" in routines

    routines = {r for step in steps for r in step.get("unavailable", [])} | set(not_built)
    for step in steps:
        if step.get("start") is None:
            continue
        own = pids.get(step.get("pid"), [])
        rows.append({"label": step["name"], "start": step["start"], "end": step["end"],
                     "kind": "boot", "depth": 0, "commands": commands_in(own, step["start"], step["end"]),
                     "processes": step.get("processes"),
                     "unavailable": step["name"] in routines or f"start_{step['name']}" in routines})
        for seg in segments_of(own, step["start"], step["end"], process_label(own)[1] if own else 1):
            seg.update(depth=1, unavailable=unavailable(routines, seg["label"]),
                       parent=step["name"])
            rows.append(seg)
            if seg["kind"] != "init" or command_word(seg["label"]) not in WAITED_INIT_COMMANDS:
                continue
            # The init program's process: it runs "/sbin/service NAME ACTION" one after the
            # other; each of those ran until its next line.
            for pid, lines in pids.items():
                if pid in placed or any(e["kind"] == "crumb" for e in lines):
                    continue
                calls = [e for e in lines if e["kind"] == "run" and service_call(e["text"])
                         and seg["start"] <= e["t"] <= seg["end"]]
                if not calls:
                    continue
                placed.add(pid)
                for n, c in enumerate(calls):
                    s = c["t"]
                    e = calls[n + 1]["t"] if n + 1 < len(calls) else seg["end"]
                    name, action = service_call(c["text"])
                    label = f"{name} {action}"
                    rows.append({"label": label, "start": s, "end": e, "kind": "service",
                                 "depth": 2, "commands": 0,
                                 "unavailable": unavailable(routines, label)})
                    # the service's own process (and what it ran), if it journalled
                    for cpid, clines in pids.items():
                        if cpid not in placed and s <= clines[0]["t"] <= e and \
                                clines[-1]["t"] <= e:
                            placed.add(cpid)
                            rows[-1]["commands"] += sum(
                                1 for x in clines if x["kind"] in ("run", "sh"))
    # Processes that ran while a waited command of another process was open belong to it;
    # what is left ran on its own: event scripts, forced starts.
    waited = [(r["start"], r["end"]) for r in rows if r["kind"] in ("service",)]
    for pid, lines in sorted(pids.items(), key=lambda kv: kv[1][0]["t"]):
        if pid in placed:
            continue
        s, e = lines[0]["t"], lines[-1]["t"]
        if any(ws <= s and e <= we for ws, we in waited):
            continue
        if not any(x["kind"] == "crumb" for x in lines):
            continue
        label, skip = process_label(lines)
        rows.append({"label": label, "start": s, "end": e, "kind": "async",
                     "depth": 0, "commands": sum(1 for x in lines if x["kind"] in ("run", "sh")),
                     "unavailable": False, "open_end": True})
        for seg in segments_of(lines, s, e, skip):
            seg.update(depth=1, unavailable=False, parent=label)
            rows.append(seg)
    return rows


def fmt_ms(seconds):
    ms = seconds * 1000.0
    return f"{ms:.0f} ms" if ms >= 10 else f"{ms:.1f} ms"


COLORS = {"boot": "#1f4e79", "step": "#2e75b6", "init": "#7f6000", "service": "#548235",
          "async": "#c55a11"}


def quiet_stretches(times, t0, end):
    """Long stretches in which nothing happened (no journal line, no bar began or ended): the
    axis shows each as a narrow break, so that a long wait does not squeeze the rest."""
    span = end - t0
    pts = sorted(t for t in times if t0 <= t <= end)
    return [(a, b) for a, b in zip(pts, pts[1:]) if b - a > max(0.25, 0.1 * span)]


def axis(t0, end, breaks, left, width, gap_px=36):
    """x of a time: linear, but each break takes gap_px."""
    shown = (end - t0) - sum(b - a for a, b in breaks)
    scale = (width - gap_px * len(breaks)) / max(shown, 1e-6)

    def x_of(t):
        x, last = left, t0
        for a, b in breaks:
            if t <= a:
                break
            x += (a - last) * scale
            if t < b:
                return x + (t - a) / (b - a) * gap_px
            x += gap_px
            last = b
        return x + (t - last) * scale
    return x_of, shown


def render_svg(rows, t0, title, subtitle="", events=()):
    """The timeline as an SVG document (text)."""
    label_w, bar_w, right_w, row_h, top = 300, 820, 170, 17, 84
    end = max((r["end"] for r in rows), default=t0 + 0.001)
    end = max(end, t0 + 0.001)
    times = [t for r in rows for t in (r["start"], r["end"])] + [e["t"] for e in events]
    breaks = quiet_stretches(times, t0, end)
    x_of, shown = axis(t0, end, breaks, label_w, bar_w)
    # a round scale: ticks every 1, 2 or 5 times a power of ten milliseconds, about ten of them
    step_ms = 1.0
    while shown * 1000.0 / step_ms > 10:
        for f in (2.0, 2.5, 2.0):
            step_ms *= f
            if shown * 1000.0 / step_ms <= 10:
                break
    height = top + row_h * len(rows) + 60
    width = label_w + bar_w + right_w
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'viewBox="0 0 {width} {height}" font-family="DejaVu Sans, sans-serif" font-size="11">',
           f'<rect width="{width}" height="{height}" fill="#ffffff"/>',
           f'<text x="10" y="22" font-size="16" font-weight="bold">{escape(title)}</text>',
           f'<text x="10" y="42" fill="#444444">{escape(subtitle)}</text>']
    # time axis: ticks outside the breaks, each break marked with how long it was
    tick = 0.0
    last_x = -100.0
    while tick <= (end - t0) * 1000.0 + 1e-9:
        t = t0 + tick / 1000.0
        if not any(a < t < b for a, b in breaks):
            x = x_of(t)
            out.append(f'<line x1="{x:.1f}" y1="{top - 8}" x2="{x:.1f}" '
                       f'y2="{top + row_h * len(rows)}" stroke="#e0e0e0"/>')
            if x - last_x > 44:
                out.append(f'<text x="{x:.1f}" y="{top - 12}" text-anchor="middle" '
                           f'fill="#666666">{tick:g} ms</text>')
                last_x = x
        tick += step_ms
    for a, b in breaks:
        xa, xb = x_of(a), x_of(b)
        out.append(f'<rect x="{xa:.1f}" y="{top - 8}" width="{xb - xa:.1f}" '
                   f'height="{row_h * len(rows) + 8}" fill="#fff2cc" opacity="0.7"/>')
        out.append(f'<text x="{(xa + xb) / 2:.1f}" y="{top - 24}" text-anchor="middle" '
                   f'fill="#7f6000">{(b - a):.2f} s</text>')
        out.append(f'<text x="{(xa + xb) / 2:.1f}" y="{top - 12}" text-anchor="middle" '
                   f'fill="#7f6000">quiet</text>')
    for i, r in enumerate(rows):
        y = top + i * row_h
        if i % 2:
            out.append(f'<rect x="0" y="{y}" width="{width}" height="{row_h}" fill="#f6f6f6"/>')
        indent = 10 + 16 * r.get("depth", 0)
        weight = ' font-weight="bold"' if r["kind"] == "boot" else ""
        label = r["label"] if len(r["label"]) <= 44 else r["label"][:43] + "…"
        out.append(f'<text x="{indent}" y="{y + 12}"{weight}>{escape(label)}</text>')
        x1, x2 = x_of(r["start"]), x_of(r["end"])
        color = COLORS.get(r["kind"], "#888888")
        stroke = ' stroke="#c00000" stroke-width="2"' if r.get("unavailable") else ""
        out.append(f'<rect x="{x1:.1f}" y="{y + 3}" width="{max(x2 - x1, 1.0):.1f}" '
                   f'height="{row_h - 6}" fill="{color}"{stroke}><title>{escape(r["label"])}: '
                   f'{fmt_ms(r["end"] - r["start"])}</title></rect>')
        info = fmt_ms(r["end"] - r["start"])
        if r.get("open_end"):
            info = "≥ " + info
        extra = []
        if r.get("processes") is not None:
            extra.append(f'{r["processes"]} proc')
        if r.get("commands"):
            extra.append(f'{r["commands"]} cmd')
        if r.get("unavailable"):
            extra.append("not built")
        if extra:
            info += " · " + ", ".join(extra)
        out.append(f'<text x="{min(x2 + 4, label_w + bar_w + 4):.1f}" y="{y + 12}" '
                   f'fill="#333333">{escape(info)}</text>')
    y = top + row_h * len(rows) + 24
    x = 10
    for kind, text in (("boot", "boot step (of the init program)"),
                       ("step", "step inside it (breadcrumb)"),
                       ("init", "init program command"), ("service", "service started by it"),
                       ("async", "process on its own (event, forced start)")):
        out.append(f'<rect x="{x}" y="{y - 9}" width="12" height="10" fill="{COLORS[kind]}"/>')
        out.append(f'<text x="{x + 16}" y="{y}">{escape(text)}</text>')
        x += 26 + 6.2 * len(text)
    out.append(f'<rect x="{x}" y="{y - 9}" width="12" height="10" fill="#ffffff" '
               f'stroke="#c00000" stroke-width="2"/>')
    out.append(f'<text x="{x + 16}" y="{y}">not available in this build</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def timeline_of(result):
    """Rows and the SVG of a lab result (see lab/vrlab.py)."""
    events, _ = parse_journal(result["journal"])
    boot = result["boots"][0]
    # the first boot and what it set going, up to the end of its checks
    until = boot.get("t_obs_end", float("inf"))
    events = [e for e in events if boot["t0"] - 0.001 <= e["t"] <= until]
    rows = build(events, boot["steps"], boot.get("unavailable", []))
    title = f"Tarnix virtual router: boot timeline (profile {result['profile']})"
    sub = (f"boot {fmt_ms(boot['duration'])}, {boot['processes']} processes spawned; times from "
           f"the stamped journal; a breadcrumb's bar lasts until the next one of its process; "
           f"quiet stretches (no journal line) are drawn narrow")
    return rows, render_svg(rows, boot["t0"], title, sub, events)


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        result = json.load(f)
    _, svg = timeline_of(result)
    with open(argv[2], "w", encoding="utf-8") as f:
        f.write(svg)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
