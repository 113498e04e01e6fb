#!/usr/bin/env python3
"""The step limit itself: a planted hang fails with the test's name and its
processes, and ends them; what a finished step left running is ended."""
import os
import subprocess
import sys
import tempfile
import time
import unittest

LIMIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "limit.py")


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return ") Z " not in f.read()
    except OSError:
        return False


def read_pid(path):
    with open(path) as f:
        return int(f.read())


class Limit(unittest.TestCase):
    def run_limited(self, seconds, script):
        start = time.monotonic()
        r = subprocess.run([sys.executable, LIMIT, str(seconds), "planted", "--mark", r"^\[ RUN", "--hide",
                            r"^\[ +OK +\]", "--", "bash", "-c", script], capture_output=True, text=True, timeout=60)
        return r, time.monotonic() - start

    def test_a_planted_hang_fails_with_the_test_and_its_processes(self):
        with tempfile.TemporaryDirectory() as d:
            pidfile = os.path.join(d, "pid")
            r, took = self.run_limited(1, f'echo "[ RUN      ] Planted.Hang"; echo "[       OK ] Planted.Hang";'
                                          f' echo "[ RUN      ] Planted.Never"; sleep 600 & echo $! >{pidfile}; wait')
            self.assertEqual(r.returncode, 124, r.stdout)
            self.assertIn("planted: FAILED: still running after 1 s", r.stdout)
            self.assertIn("it was at: [ RUN      ] Planted.Never", r.stdout)
            self.assertNotRegex(r.stdout, r"(?m)^\[ +OK +\]")
            self.assertRegex(r.stdout, r"\d+ S \S+ +[\d.]+ s  sleep 600")
            self.assertLess(took, 20)
            self.assertFalse(alive(read_pid(pidfile)), "the hung step's process outlived it")

    def test_a_finished_step_keeps_its_status_and_loses_what_it_left(self):
        with tempfile.TemporaryDirectory() as d:
            pidfile = os.path.join(d, "pid")
            r, took = self.run_limited(30, f"sleep 600 >/dev/null 2>&1 & echo $! >{pidfile}; echo done; exit 3")
            self.assertEqual(r.returncode, 3, r.stdout)
            self.assertIn("done", r.stdout)
            self.assertIn("leaving behind", r.stdout)
            self.assertLess(took, 10)
            pid = read_pid(pidfile)
            for _ in range(50):
                if not alive(pid):
                    break
                time.sleep(0.1)
            self.assertFalse(alive(pid))

    def test_a_step_whose_caller_gives_up_ends_with_its_processes(self):
        with tempfile.TemporaryDirectory() as d:
            pidfile = os.path.join(d, "pid")
            p = subprocess.Popen([sys.executable, LIMIT, "600", "planted", "--", "bash", "-c",
                                  f"sleep 600 & echo $! >{pidfile}; wait"], stdout=subprocess.DEVNULL)
            for _ in range(100):
                if os.path.exists(pidfile) and os.path.getsize(pidfile):
                    break
                time.sleep(0.05)
            pid = read_pid(pidfile)
            p.terminate()
            self.assertEqual(p.wait(timeout=30), 130)
            self.assertFalse(alive(pid), "the step's process outlived its TERM")


if __name__ == "__main__":
    unittest.main()
