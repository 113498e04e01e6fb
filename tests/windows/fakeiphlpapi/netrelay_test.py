#!/usr/bin/env python3
"""netrelay.py in a network namespace of its own, driven with the requests the
stand-in DLL sends: the codes Windows gives, metrics added as Windows adds
them, resolv.conf written and put back byte for byte, the late-interface
fault. Needs root and ip; without them it says why and passes, unless CI=true.
"""

import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CI = os.environ.get("CI") == "true"
NOT_FOUND, EXISTS, FILE_NOT_FOUND, INVALID = 1168, 5010, 2, 87
# No trailing newline, a tab, a comment between the servers: all must come back.
ORIGINAL = b"# namespace resolver\nsearch example.test\nnameserver 10.99.0.1\n# keep\nnameserver\t10.99.0.2\noptions ndots:2"

passed, failed = 0, 0


def check(name, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
    else:
        failed += 1
        print("FAIL", name, detail)


def skip(why):
    print("netrelay: skipped:", why)
    sys.exit(1 if CI else 0)


def sh(*args):
    subprocess.run(args, check=True, capture_output=True)


def add_link(name):
    # A dummy link where the kernel has the module; ifb (the same, for this) where not.
    if subprocess.run(["ip", "link", "add", name, "type", "dummy"], capture_output=True).returncode != 0:
        sh("ip", "link", "add", name, "type", "ifb")


class Helper:
    def __init__(self, ns, faults, errlog):
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", ns, sys.executable, os.path.join(HERE, "netrelay.py"), "--faults", faults],
            stdout=subprocess.PIPE, stderr=errlog, text=True)
        line = self.proc.stdout.readline().split()
        if line[:1] != ["ready"]:
            raise RuntimeError("netrelay did not start")
        self.port = int(line[1])
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.settimeout(3)
        self.next = 0

    def ask(self, op, **fields):
        self.next += 1
        self.sock.sendto(json.dumps({"id": self.next, "op": op, **fields}).encode(), ("127.0.0.1", self.port))
        while True:
            r = json.loads(self.sock.recv(65535))
            if r.get("id") == self.next:
                return r

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                return self.proc.wait(3)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


# From ip, not /sys: this process joins the namespace without remounting /sys.
def link(name):
    out = subprocess.run(["ip", "-j", "link", "show", name], capture_output=True, text=True, check=True).stdout
    return json.loads(out)[0]


def ifindex(name):
    return link(name)["ifindex"]


def linux_routes(dst):
    out = subprocess.run(["ip", "-j", "route", "show", "exact", dst], capture_output=True, text=True).stdout
    return json.loads(out or "[]")


def run(ns, work):
    resolv = "/etc/netns/%s/resolv.conf" % ns
    faults = os.path.join(work, "faults.json")
    with open(faults, "w") as f:
        f.write("{}")
    for name, up in (("hd0", True), ("hd1", False)):
        add_link(name)
        if up:
            sh("ip", "link", "set", name, "up")
    sh("ip", "link", "set", "lo", "up")
    errlog = open(os.path.join(work, "netrelay.err"), "w")
    h = Helper(ns, faults, errlog)
    try:
        d0, d1 = ifindex("hd0"), ifindex("hd1")
        v4 = {"v6": False}

        # Unknown interfaces, as each call reports them.
        for op, fields, want in (
                ("getIf", {}, NOT_FOUND),
                ("setIf", {"autoMetric": True, "metric": 0, "mtu": 0, "dadTransmits": 0, "routerDiscovery": -1,
                           "managed": False, "otherStateful": False}, FILE_NOT_FOUND),
                ("addAddr", {"addr": "10.9.9.9", "len": 32}, NOT_FOUND),
                ("addRoute", {"dst": "10.8.0.0", "len": 16, "via": "0.0.0.0", "metric": 0}, NOT_FOUND)):
            rc = h.ask(op, **{"if": 999999, **v4, **fields})["rc"]
            check("unknown interface: " + op, rc == want, rc)
        check("bad request", h.ask("nope", **{"if": d0, **v4})["rc"] == INVALID)

        # Defaults, then a written row read back, MTU carried to the link.
        g = h.ask("getIf", **{"if": d0, **v4})
        check("default row", g["rc"] == 0 and g["autoMetric"] and g["metric"] == 25 and g["connected"]
              and g["mtu"] == 1500, g)
        check("down link not connected", not h.ask("getIf", **{"if": d1, **v4})["connected"])
        row = {"autoMetric": False, "metric": 5, "mtu": 1400, "dadTransmits": 0, "routerDiscovery": 0,
               "managed": False, "otherStateful": False}
        check("setIf", h.ask("setIf", **{"if": d0, **v4, **row})["rc"] == 0)
        g = h.ask("getIf", **{"if": d0, **v4})
        check("setIf read back", not g["autoMetric"] and g["metric"] == 5 and g["mtu"] == 1400
              and g["routerDiscovery"] == 0, g)
        check("MTU on the link", link("hd0")["mtu"] == 1400)
        check("MTU below the minimum", h.ask("setIf", **{"if": d0, **v4, **row, "mtu": 500})["rc"] == INVALID
              and link("hd0")["mtu"] == 1400)
        with open("/proc/sys/net/ipv6/conf/hd1/disable_ipv6", "w") as f:
            f.write("1")
        check("IPv6 disabled", h.ask("getIf", **{"if": d1, "v6": True})["rc"] == NOT_FOUND)

        # An address another (down) interface holds, as Windows refuses it.
        a = {"addr": "10.9.0.2", "len": 24}
        check("address on hd1", h.ask("addAddr", **{"if": d1, **v4, **a})["rc"] == 0)
        rc = h.ask("addAddr", **{"if": d0, **v4, **a})["rc"]
        check("address held by another interface", rc == EXISTS, rc)
        check("delete absent address", h.ask("delAddr", **{"if": d0, **v4, **a})["rc"] == NOT_FOUND)
        check("delete address", h.ask("delAddr", **{"if": d1, **v4, **a})["rc"] == 0)
        check("address moved", h.ask("addAddr", **{"if": d0, **v4, **a})["rc"] == 0 and
              "10.9.0.2" in subprocess.run(["ip", "addr", "show", "hd0"], capture_output=True, text=True).stdout)

        # Routes: metric = route's + interface's; on-link without a gateway.
        half = {"dst": "0.0.0.0", "len": 1, "via": "0.0.0.0", "metric": 0}
        check("on-link route", h.ask("addRoute", **{"if": d0, **v4, **half})["rc"] == 0)
        got = linux_routes("0.0.0.0/1")
        check("on-link route in Linux", len(got) == 1 and "gateway" not in got[0] and got[0].get("metric") == 5
              and got[0].get("dev") == "hd0", got)
        check("route exists", h.ask("addRoute", **{"if": d0, **v4, **half})["rc"] == EXISTS)
        gw = {"dst": "10.20.0.0", "len": 16, "via": "10.9.0.1", "metric": 10}
        check("gateway route", h.ask("addRoute", **{"if": d0, **v4, **gw})["rc"] == 0)
        got = linux_routes("10.20.0.0/16")
        check("gateway route in Linux", len(got) == 1 and got[0].get("gateway") == "10.9.0.1"
              and got[0].get("metric") == 15, got)
        check("interface metric moves its routes",
              h.ask("setIf", **{"if": d0, **v4, **row, "metric": 7})["rc"] == 0
              and [r.get("metric") for r in linux_routes("10.20.0.0/16")] == [17])
        rc = h.ask("delRoute", **{"if": d0, **v4, **gw, "dst": "10.30.0.0"})["rc"]
        check("delete absent route", rc == NOT_FOUND, rc)
        check("delete route", h.ask("delRoute", **{"if": d0, **v4, **half})["rc"] == 0
              and linux_routes("0.0.0.0/1") == [])
        check("non-canonical prefix", h.ask("addRoute", **{"if": d0, **v4, **gw, "dst": "10.20.0.1"})["rc"] == INVALID)

        # DNS: set, cleared, and the interface gone; resolv.conf back byte for byte.
        def dns(servers, v6=False):
            return h.ask("dns", **{"if": d0, "v6": v6, "servers": servers})["rc"]

        check("dns set", dns(["10.9.0.53", "10.9.0.54"]) == 0)
        text = open(resolv, "rb").read().decode()
        check("dns in resolv.conf", "nameserver 10.9.0.53\nnameserver 10.9.0.54\n" in text
              and "10.99.0.1" not in text and "search example.test" in text, text)
        check("dns of the wrong family", dns(["10.9.0.53"], v6=True) == INVALID)
        check("dns cleared", dns([]) == 0 and open(resolv, "rb").read() == ORIGINAL)
        dns(["10.9.0.53"])
        sh("ip", "link", "del", "hd0")
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline and open(resolv, "rb").read() != ORIGINAL:
            time.sleep(0.05)
        check("interface gone restores resolv.conf", open(resolv, "rb").read() == ORIGINAL)

        # The adapter's IP interfaces arriving late.
        with open(faults, "w") as f:
            json.dump({"lateIf": "hd2", "lateIfMs": 600}, f)
        add_link("hd2")
        d2 = ifindex("hd2")
        t0 = time.monotonic()
        check("late interface not there yet", h.ask("getIf", **{"if": d2, **v4})["rc"] == NOT_FOUND)
        time.sleep(max(0, 0.7 - (time.monotonic() - t0)))
        check("late interface there", h.ask("getIf", **{"if": d2, **v4})["rc"] == 0)

        # Ends on SIGTERM, its DNS taken back.
        h.ask("dns", **{"if": d2, **v4, "servers": ["10.9.0.53"]})
        check("clean end", h.stop() == 0 and open(resolv, "rb").read() == ORIGINAL)
    finally:
        h.stop()
        errlog.close()


def main():
    if os.geteuid() != 0:
        skip("needs root")
    if not shutil.which("ip"):
        skip("needs ip (iproute2)")
    ns = "hnr-%d" % os.getpid()
    work = tempfile.mkdtemp(prefix="netrelay-test.")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    made = False
    try:
        os.makedirs("/etc/netns/" + ns)
        with open("/etc/netns/%s/resolv.conf" % ns, "wb") as f:
            f.write(ORIGINAL)
        sh("ip", "netns", "add", ns)
        made = True
        # This process joins it, so its sockets and ip commands act inside.
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open("/run/netns/" + ns, os.O_RDONLY)
        if libc.setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
            raise OSError(ctypes.get_errno(), "setns")
        os.close(fd)
        run(ns, work)
    except Exception as e:
        check("ran", False, repr(e))
    finally:
        if made:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        shutil.rmtree("/etc/netns/" + ns, ignore_errors=True)
        if failed:
            err = os.path.join(work, "netrelay.err")
            if os.path.exists(err):
                print("--- netrelay stderr\n" + open(err).read(), end="")
        shutil.rmtree(work, ignore_errors=True)
    print("netrelay: %d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
