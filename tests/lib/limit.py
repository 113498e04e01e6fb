#!/usr/bin/env python3
"""Runs one test step with a time limit of its own.

    limit.py SECONDS NAME [--mark REGEX] [--hide REGEX] -- COMMAND...

The command runs in a session of its own, its output passed through. Past
SECONDS it is a named failure: what the step last started (the last output
line matching --mark, or its last line), every process still in the session
with what it was waiting in, then the session is sent SIGTERM (so the step's
own clean-up runs), and SIGKILL after a grace period. Exit 124 then; else the
command's own status. Lines matching --hide are not passed through (a test
runner's per-test lines), but count for --mark.
"""
import os
import re
import signal
import subprocess
import sys
import threading
import time

GRACE = 15


def session_procs(sid):
    procs = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read().decode(errors="replace")
            # Fields after the command's closing parenthesis: state ppid pgrp session ...
            rest = stat[stat.rindex(")") + 2:].split()
            if int(rest[3]) != sid or rest[0] == "Z":
                continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            try:
                with open(f"/proc/{entry}/wchan") as f:
                    wchan = f.read().strip() or "-"
            except OSError:
                wchan = "-"
            start_ticks = int(rest[19])
            procs.append((int(entry), rest[0], wchan, start_ticks, cmd or stat[stat.index("(") : stat.rindex(")") + 1]))
        except (OSError, ValueError, IndexError):
            continue
    return procs


def uptime_ticks():
    with open("/proc/uptime") as f:
        return float(f.read().split()[0]) * os.sysconf("SC_CLK_TCK")


def signal_session(sid, sig):
    for pid, *_ in session_procs(sid):
        try:
            os.kill(pid, sig)
        except OSError:
            pass


def main():
    args = sys.argv[1:]
    if len(args) < 4 or "--" not in args:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    seconds, name = float(args[0]), args[1]
    mark = hide = None
    opts = args[2 : args.index("--")]
    while len(opts) >= 2 and opts[0] in ("--mark", "--hide"):
        if opts[0] == "--mark":
            mark = re.compile(opts[1])
        else:
            hide = re.compile(opts[1])
        opts = opts[2:]
    if opts:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    command = args[args.index("--") + 1 :]

    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    last = {"line": "", "marked": ""}

    def pump():
        for raw in iter(proc.stdout.readline, b""):
            line = raw.decode(errors="replace").rstrip("\r\n")
            if not (hide and hide.search(line)):
                sys.stdout.buffer.write(raw)
                sys.stdout.flush()
            if line.strip():
                last["line"] = line
                if mark and mark.search(line):
                    last["marked"] = line

    reader = threading.Thread(target=pump, daemon=True)
    reader.start()
    started = time.monotonic()
    try:
        code = proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        code = None
    except KeyboardInterrupt:
        signal_session(proc.pid, signal.SIGTERM)
        proc.wait()
        return 130
    if code is not None:
        # What the step started in the background and left keeps its pipe
        # open; the step is over when its own process is.
        reader.join(timeout=2)
        left = session_procs(proc.pid)
        if left:
            print(f"{name}: ended, leaving behind (now ended): " + "; ".join(f"{p} {c[:120]}" for p, _, _, _, c in left))
            signal_session(proc.pid, signal.SIGKILL)
        return code

    out = sys.stdout
    print(f"\n{name}: FAILED: still running after {seconds:.0f} s (its limit)", file=out)
    print(f"{name}: it was at: {last['marked'] or last['line'] or '(it printed nothing)'}", file=out)
    now = uptime_ticks()
    tck = os.sysconf("SC_CLK_TCK")
    print(f"{name}: its processes (pid, state, waiting in, running for, command):", file=out)
    for pid, state, wchan, start, cmd in sorted(session_procs(proc.pid)):
        print(f"  {pid:>7} {state} {wchan:<24} {(now - start) / tck:7.1f} s  {cmd[:300]}", file=out)
    out.flush()
    signal_session(proc.pid, signal.SIGTERM)
    end = time.monotonic() + GRACE
    while time.monotonic() < end and session_procs(proc.pid):
        time.sleep(0.2)
    signal_session(proc.pid, signal.SIGKILL)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        pass
    reader.join(timeout=2)
    print(f"{name}: ended after {time.monotonic() - started:.0f} s", file=out)
    return 124


if __name__ == "__main__":
    sys.exit(main())
