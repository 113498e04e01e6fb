#!/usr/bin/env python3
"""Resident memory of the dashboard's page host under unauthenticated floods.

Starts HeronVPN (a development build) with its page host on loopback in a
fresh profile, reads its resident memory, then opens CONNS connections that
each announce a body of BODY_MIB MiB to a bound function without a token and
stream it as fast as the host reads, and prints the resident memory during
and after the flood. Figures only; nothing is judged.

    tools/pagehost_memory.py build/linux/HeronVPN [--conns 8] [--mib 47] [--seconds 6]
"""
import argparse
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time


def rss_kib(pid, key="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def flood(port, mib, until, sent, refused):
    chunk = b"x" * 65536
    try:
        c = socket.create_connection(("127.0.0.1", port), timeout=5)
        c.sendall(("POST /hv/hv_state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                   "Content-Length: %d\r\n\r\n" % (port, mib << 20)).encode())
        n = 0
        while n < (mib << 20) and time.monotonic() < until:
            c.sendall(chunk)
            n += len(chunk)
        sent.append(n)
        c.close()
    except OSError:
        refused.append(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--conns", type=int, default=8)
    ap.add_argument("--mib", type=int, default=47)
    ap.add_argument("--seconds", type=float, default=6)
    a = ap.parse_args()

    with tempfile.TemporaryDirectory() as d:
        port = free_port()
        env = dict(os.environ, LOCALAPPDATA=d + "/local", ProgramData=d + "/pd", ProgramFiles=d + "/pf",
                   TMPDIR=d, HERON_API="http://127.0.0.1:9", HERON_PAGE_HOST="127.0.0.1:%d" % port,
                   HERON_PAGE_TOKEN=os.urandom(24).hex())
        env.pop("DISPLAY", None)
        p = subprocess.Popen([a.exe], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            for line in p.stdout:
                if line.startswith("page host:"):
                    break
            time.sleep(1.0)
            idle = rss_kib(p.pid)
            until = time.monotonic() + a.seconds
            sent, refused = [], []
            ts = [threading.Thread(target=flood, args=(port, a.mib, until, sent, refused)) for _ in range(a.conns)]
            for t in ts:
                t.start()
            during = 0
            while any(t.is_alive() for t in ts):
                during = max(during, rss_kib(p.pid))
                time.sleep(0.05)
            time.sleep(0.5)
            after = rss_kib(p.pid)
            peak = rss_kib(p.pid, "VmHWM")
            print("page host flood: %d connections x %d MiB unauthenticated bodies" % (a.conns, a.mib))
            print("  resident memory: idle %.1f MB, during %.1f MB, after %.1f MB, peak %.1f MB" %
                  (idle / 1024, during / 1024, after / 1024, peak / 1024))
            print("  bytes the flooders got out: %.1f MiB in all (%d connections refused)" %
                  (sum(sent) / 1048576, len(refused)))
        finally:
            p.terminate()
            p.wait(10)


if __name__ == "__main__":
    sys.exit(main())
