"""The lab's hand inside the router: runs in the router's own sandbox (its network, PID and
mount namespaces) and does what the lab asks, one JSON line per request on --request-fd, one
JSON line per reply on --reply-fd:

  {"op": "run", "argv": [...], "env": {...}, "log": NAME}
        runs a command (a boot step), stdout and stderr to /vrouter/steps/NAME.{out,err};
        replies {"started": pid} at once, then {"rc", "start", "end", "processes",
        "cpu_children" (CPU seconds of the waited process tree), "stderr"}
  {"op": "cmd", "argv": [...], "env": {...}}   runs and captures: {"rc", "stdout", "stderr"}
  {"op": "waitpid", "pid": N, "timeout": S}    waits for a process of the router to end:
        {"end": monotonic time or null, "gone": true when it had ended already}
  {"op": "last_pid"}                           {"last_pid": the router's ns_last_pid}
  {"op": "procs", "comm": NAME}                {"pids": [...]} of the router's processes
  {"op": "shell", "argv": [...], "env": {...}} an interactive command on the lab's terminal
  {"op": "umount_tmp"}                         nothing mounted on /tmp, as before a boot

It is the only process of the router's PID namespace that is not the router's own, and it starts
nothing but what it is asked to, so the router's PID count is the router's.
"""
import argparse
import json
import os
import resource
import select
import subprocess
import sys
import time

STEPS = "/vrouter/steps"


def last_pid():
    with open("/proc/sys/kernel/ns_last_pid") as f:
        return int(f.read())


def handle(req, reply):
    op = req["op"]
    env = req.get("env") or None
    if op == "run":
        os.makedirs(STEPS, exist_ok=True)
        base = os.path.join(STEPS, req["log"])
        with open(base + ".out", "w") as out, open(base + ".err", "w") as err:
            before = last_pid()
            ru = resource.getrusage(resource.RUSAGE_CHILDREN)
            start = time.monotonic()
            p = subprocess.Popen(req["argv"], stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                 env=env)
            reply({"started": p.pid, "start": start})
            rc = p.wait()
            end = time.monotonic()
            procs = last_pid() - before
            ru2 = resource.getrusage(resource.RUSAGE_CHILDREN)
            # CPU of the process and of every descendant it waited for (daemons not)
            cpu = ru2.ru_utime + ru2.ru_stime - ru.ru_utime - ru.ru_stime
        with open(base + ".err", errors="replace") as f:
            stderr = f.read()
        return {"rc": rc, "start": start, "end": end, "processes": procs, "pid": p.pid,
                "cpu_children": cpu, "stderr": stderr[-16000:]}
    if op == "cmd":
        p = subprocess.run(req["argv"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           env=env, timeout=req.get("timeout", 30))
        return {"rc": p.returncode, "stdout": p.stdout, "stderr": p.stderr}
    if op == "waitpid":
        try:
            fd = os.pidfd_open(req["pid"])
        except ProcessLookupError:
            return {"end": None, "gone": True}
        try:
            ready, _, _ = select.select([fd], [], [], req.get("timeout", 30))
            return {"end": time.monotonic() if ready else None, "gone": False}
        finally:
            os.close(fd)
    if op == "last_pid":
        return {"last_pid": last_pid()}
    if op == "procs":
        pids = []
        for d in os.listdir("/proc"):
            if d.isdigit():
                try:
                    with open(f"/proc/{d}/comm") as f:
                        if f.read().strip() == req["comm"]:
                            pids.append(int(d))
                except OSError:
                    pass
        return {"pids": sorted(pids)}
    if op == "shell":
        return {"rc": subprocess.call(req["argv"], env=env)}
    if op == "umount_tmp":
        # On the router nothing is mounted on /tmp before devinit mounts its ramfs there.
        if os.path.ismount("/tmp"):
            subprocess.run(["umount", "/tmp"], check=True)
        return {"ok": True}
    return {"error": f"unknown op {op}"}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--request-fd", type=int, required=True)
    ap.add_argument("--reply-fd", type=int, required=True)
    ap.add_argument("--tag", default="")
    args = ap.parse_args()
    if os.environ.get("SANDBOX") != "1" or os.access("/proc/sys/kernel/hostname", os.W_OK):
        print("router_agent: runs inside tests/sandbox only", file=sys.stderr)
        return 1
    rf = os.fdopen(args.request_fd, "r")
    wf = os.fdopen(args.reply_fd, "w")

    def reply(obj):
        wf.write(json.dumps(obj) + "\n")
        wf.flush()

    reply({"ready": os.getpid(), "netns": os.stat("/proc/self/ns/net").st_ino})
    for line in rf:
        req = json.loads(line)
        try:
            reply(handle(req, reply))
        except Exception as e:  # the lab reports it; the agent stays
            reply({"error": f"{type(e).__name__}: {e}"})
    return 0


if __name__ == "__main__":
    sys.exit(main())
