#!/usr/bin/env python3
"""Runs one test step with a time limit of its own.

    limit.py SECONDS NAME [--mark REGEX] [--hide REGEX] [--grace SECONDS]
             [--wineprefix DIR]... -- COMMAND...

The command runs in a session of its own, its output passed through. Past
SECONDS it is a named failure: what the step last started (the last output
line matching --mark, or its last line), every process still in the session
with what it was waiting in, then the session is sent SIGTERM (so the step's
own clean-up runs), and SIGKILL after a grace period. Exit 124 then; else the
command's own status. Lines matching --hide are not passed through (a test
runner's per-test lines), but count for --mark. --grace sets the grace period
(15 s).

--wineprefix DIR (again for more): Wine's programs leave the session (one
started without a console gets a session of its own), so past the limit the
processes whose environment has WINEPREFIX=DIR are listed too, with what
Wine's debugger lists if it answers within 5 s, and are ended by that
prefix's `wineserver -k`, then signalled with the session.
"""
import os
import re
import signal
import subprocess
import sys
import threading
import time

GRACE = 15


def in_prefix(pid, prefix):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return b"WINEPREFIX=" + os.fsencode(prefix) in f.read().split(b"\0")
    except OSError:
        return False


def session_procs(sid, prefixes=()):
    """The session's live processes, and with prefixes those of these Wine prefixes."""
    procs = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read().decode(errors="replace")
            # Fields after the command's closing parenthesis: state ppid pgrp session ...
            rest = stat[stat.rindex(")") + 2:].split()
            if rest[0] == "Z":
                continue
            if int(rest[3]) != sid and not any(in_prefix(entry, p) for p in prefixes):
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


def signal_session(sid, sig, prefixes=()):
    for pid, *_ in session_procs(sid, prefixes):
        if pid == os.getpid():
            continue
        try:
            os.kill(pid, sig)
        except OSError:
            pass


def wine_report(prefix, out):
    """What Wine's debugger lists in the prefix, if it answers soon."""
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
    try:
        r = subprocess.run(["winedbg", "--command", "info proc"], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=5, start_new_session=True)
        lines = r.stdout.decode(errors="replace").splitlines()
        print(f"  Wine's processes in {prefix} (winedbg: info proc):", file=out)
        for line in lines:
            if line.strip() and "winedbg" not in line and "start.exe" not in line:
                print(f"    {line.rstrip()}", file=out)
    except (OSError, subprocess.TimeoutExpired):
        print(f"  (winedbg did not answer within 5 s in {prefix})", file=out)


def end_prefix(prefix):
    env = dict(os.environ, WINEPREFIX=prefix)
    try:
        subprocess.run(["wineserver", "-k"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        pass


def main():
    args = sys.argv[1:]
    if len(args) < 4 or "--" not in args:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    seconds, name = float(args[0]), args[1]
    mark = hide = None
    grace = GRACE
    prefixes = []
    opts = args[2 : args.index("--")]
    while len(opts) >= 2 and opts[0] in ("--mark", "--hide", "--grace", "--wineprefix"):
        if opts[0] == "--mark":
            mark = re.compile(opts[1])
        elif opts[0] == "--hide":
            hide = re.compile(opts[1])
        elif opts[0] == "--grace":
            grace = float(opts[1])
        else:
            prefixes.append(os.path.abspath(opts[1]))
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

    # A TERM to this step (its caller giving up) ends the step's session too,
    # which is in a session of its own and would not get it otherwise.
    def interrupted(*_):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, interrupted)
    reader = threading.Thread(target=pump, daemon=True)
    reader.start()
    started = time.monotonic()
    try:
        code = proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        code = None
    except KeyboardInterrupt:
        signal_session(proc.pid, signal.SIGTERM, prefixes)
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            pass
        signal_session(proc.pid, signal.SIGKILL, prefixes)
        return 130
    if code is not None:
        # What the step started in the background and left keeps its pipe
        # open; the step is over when its own process is.
        reader.join(timeout=2)
        # What is already on its way out (a server its wrapper just signalled)
        # gets a moment before it counts as left behind.
        left = session_procs(proc.pid)
        end = time.monotonic() + 2
        while left and time.monotonic() < end:
            time.sleep(0.1)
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
    for pid, state, wchan, start, cmd in sorted(session_procs(proc.pid, prefixes)):
        if pid == os.getpid():
            continue
        print(f"  {pid:>7} {state} {wchan:<24} {(now - start) / tck:7.1f} s  {cmd[:300]}", file=out)
    for prefix in prefixes:
        wine_report(prefix, out)
    out.flush()
    for prefix in prefixes:
        end_prefix(prefix)
    signal_session(proc.pid, signal.SIGTERM, prefixes)
    end = time.monotonic() + grace
    while time.monotonic() < end and [p for p in session_procs(proc.pid, prefixes) if p[0] != os.getpid()]:
        time.sleep(0.2)
    signal_session(proc.pid, signal.SIGKILL, prefixes)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        pass
    reader.join(timeout=2)
    print(f"{name}: ended after {time.monotonic() - started:.0f} s", file=out)
    return 124


if __name__ == "__main__":
    sys.exit(main())
