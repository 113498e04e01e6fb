#!/usr/bin/env python3
"""The Linux side of the stand-in heron-iphlpapi.dll.

Run inside the client namespace, next to the Wine processes:

    python3 netrelay.py [--port P] [--faults FILE]

It listens on 127.0.0.1 (prints "ready PORT" once it does) and carries out
the IP Helper writes the DLL relays, with `ip`, answering each with the code
Windows would give. Requests are JSON datagrams {"id": N, "op": ..., ...},
answered {"id": N, "rc": CODE, ...} to their sender. Interfaces are Linux
interface indexes (Wine's interface index is the Linux ifindex).

Linux has no interface metric, DAD count, router discovery setting or
stateful-configuration flags; they are kept in a table per interface and
family, and dropped with the interface. An interface not written yet has an
automatic metric: 75 for loopback, 25 for every other link (Windows gives
25 to a 100 Mbit/s to 1 Gbit/s wired link; the tests only need it fixed and
nonzero). A route's Linux metric is its Metric plus its interface's metric,
as Windows adds them; routes made here follow their interface's metric when
it changes. Linux turns an IPv6 route metric of 0 into 1024.

Name servers go into the namespace's /etc/resolv.conf, which `ip netns exec`
bind-mounts from /etc/netns/NAME/resolv.conf: written in place (a rename
would not reach the bind mount), and only when it is such a mount, so a
helper started outside a namespace never edits the host's file. With no
servers left the file gets its original bytes back.

--faults FILE is read at each request: {"lateIfMs": N, "lateIf": "NAME"}
makes GetIpInterfaceEntry answer ERROR_NOT_FOUND for NAME until N ms after
the helper first saw it, as a new adapter's IP interfaces arrive late.
"""

import argparse
import ipaddress
import json
import os
import select
import signal
import socket
import subprocess
import sys
import time

NO_ERROR = 0
ERROR_FILE_NOT_FOUND = 2
ERROR_GEN_FAILURE = 31
ERROR_NOT_SUPPORTED = 50
ERROR_INVALID_PARAMETER = 87
ERROR_NOT_FOUND = 1168
ERROR_OBJECT_ALREADY_EXISTS = 5010

AUTO_METRIC = 25
AUTO_METRIC_LOOPBACK = 75
POLL_S = 0.2
RESOLV = "/etc/resolv.conf"
INFINITE = 0xFFFFFFFF


def log(*parts):
    print("netrelay:", *parts, file=sys.stderr, flush=True)


class Fail(Exception):
    def __init__(self, rc, why=""):
        super().__init__(why)
        self.rc = rc
        self.why = why


def run_ip(*args):
    """Runs ip; (ok, stderr text)."""
    p = subprocess.run(["ip", *args], capture_output=True, text=True)
    return p.returncode == 0, p.stderr.strip()


def abort_tcp(addr):
    """Windows ends the TCP connections of an address that goes; Linux keeps
    them (they would hang until their time limit): ended here, as there."""
    subprocess.run(["ss", "-K", "-t", "src", str(addr)], capture_output=True)


def ip_json(*args):
    p = subprocess.run(["ip", "-j", *args], capture_output=True, text=True)
    if p.returncode != 0:
        raise Fail(ERROR_GEN_FAILURE, p.stderr.strip())
    return json.loads(p.stdout or "[]")


def ip_error(err):
    """Windows' code for what ip said."""
    if "File exists" in err:
        return ERROR_OBJECT_ALREADY_EXISTS
    if "No such process" in err or "Cannot find device" in err or "No such device" in err:
        return ERROR_NOT_FOUND
    if "Invalid argument" in err or "Numerical result out of range" in err:
        return ERROR_INVALID_PARAMETER
    return ERROR_GEN_FAILURE


def is_bind_mounted(path):
    try:
        with open("/proc/self/mountinfo") as f:
            return any(line.split()[4] == path for line in f if len(line.split()) > 4)
    except OSError:
        return False


def read_sys(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return None


class Relay:
    def __init__(self, faults):
        self.faults_path = faults
        self.table = {}  # (ifindex, v6) -> settings written through SetIpInterfaceEntry
        self.first_seen = {}  # ifindex -> monotonic seconds
        self.names = {}  # ifindex -> name, as last seen
        self.routes = {}  # (ifindex, v6, dst, len, via) -> the route's own Metric
        self.dns = {}  # (ifindex, v6) -> [servers]
        self.resolv_ok = is_bind_mounted(RESOLV)
        self.resolv_original = None
        if self.resolv_ok:
            with open(RESOLV, "rb") as f:
                self.resolv_original = f.read()
        else:
            log("%s is not a bind mount (not under ip netns exec?): DNS settings are refused" % RESOLV)
        self.resolv_written = False
        self.added = {}  # ifindex -> addresses set here

    # --- links -------------------------------------------------------------

    def links(self):
        now = time.monotonic()
        out = {}
        for l in ip_json("link", "show"):
            i = l.get("ifindex")
            if isinstance(i, int):
                out[i] = l
                self.first_seen.setdefault(i, now)
                self.names[i] = l.get("ifname", "")
        return out

    def poll(self):
        try:
            present = self.links()
        except (Fail, ValueError):
            return
        gone = [i for i in set(self.first_seen) if i not in present]
        for i in gone:
            name = self.names.pop(i, "?")
            self.first_seen.pop(i, None)
            for k in [k for k in self.table if k[0] == i]:
                del self.table[k]
            for k in [k for k in self.routes if k[0] == i]:
                del self.routes[k]
            for a in self.added.pop(i, ()):
                abort_tcp(a)
            had_dns = [k for k in self.dns if k[0] == i]
            for k in had_dns:
                del self.dns[k]
            if had_dns:
                self.write_resolv()
            log("gone", name, "(ifindex %d): its settings dropped" % i)

    def link(self, ifindex, missing=ERROR_NOT_FOUND):
        l = self.links().get(ifindex)
        if l is None:
            raise Fail(missing, "no interface %d" % ifindex)
        return l

    def check_family(self, l, v6):
        """Raises what Windows answers for a family the interface lacks."""
        if not v6:
            return
        if not os.path.isdir("/proc/sys/net/ipv6"):
            raise Fail(ERROR_NOT_SUPPORTED, "no IPv6 stack")
        if read_sys("/proc/sys/net/ipv6/conf/%s/disable_ipv6" % l["ifname"]) != "0":
            raise Fail(ERROR_NOT_FOUND, "IPv6 is disabled on " + l["ifname"])

    def settings(self, l, v6):
        s = self.table.get((l["ifindex"], v6))
        if s is None:
            auto = AUTO_METRIC_LOOPBACK if l.get("link_type") == "loopback" else AUTO_METRIC
            s = {"autoMetric": True, "metric": auto, "dadTransmits": 1 if v6 else 0,
                 "routerDiscovery": 1 if v6 else 2, "managed": False, "otherStateful": False}
        return s

    def metric_of(self, l, v6):
        s = self.settings(l, v6)
        if s["autoMetric"]:
            return AUTO_METRIC_LOOPBACK if l.get("link_type") == "loopback" else AUTO_METRIC
        return s["metric"]

    def mtu_of(self, l, v6):
        if v6:
            m = read_sys("/proc/sys/net/ipv6/conf/%s/mtu" % l["ifname"])
            if m and m.isdigit():
                return int(m)
        return int(l.get("mtu", 0))

    def faults(self):
        if not self.faults_path:
            return {}
        try:
            with open(self.faults_path) as f:
                d = json.load(f)
            return d if isinstance(d, dict) else {}
        except (OSError, ValueError):
            return {}

    # --- operations --------------------------------------------------------

    def op_getIf(self, r):
        l = self.link(r["if"])
        v6 = r["v6"]
        f = self.faults()
        late = f.get("lateIfMs")
        if f.get("lateIf") == l["ifname"] and isinstance(late, int):
            if (time.monotonic() - self.first_seen[l["ifindex"]]) * 1000 < late:
                raise Fail(ERROR_NOT_FOUND, "late interface")
        self.check_family(l, v6)
        s = self.settings(l, v6)
        flags = l.get("flags", [])
        return {"autoMetric": s["autoMetric"], "metric": self.metric_of(l, v6), "dadTransmits": s["dadTransmits"],
                "routerDiscovery": s["routerDiscovery"], "managed": s["managed"],
                "otherStateful": s["otherStateful"], "connected": "UP" in flags and "LOWER_UP" in flags,
                "mtu": self.mtu_of(l, v6)}

    def op_setIf(self, r):
        # Windows: ERROR_FILE_NOT_FOUND for a LUID or index it does not know,
        # ERROR_NOT_FOUND for an interface without the row's family.
        l = self.link(r["if"], missing=ERROR_FILE_NOT_FOUND)
        v6 = r["v6"]
        self.check_family(l, v6)
        old_metric = self.metric_of(l, v6)
        s = dict(self.settings(l, v6))
        s["autoMetric"] = bool(r["autoMetric"])
        s["metric"] = int(r["metric"])
        s["dadTransmits"] = int(r["dadTransmits"])
        if int(r["routerDiscovery"]) != -1:
            s["routerDiscovery"] = int(r["routerDiscovery"])
        s["managed"] = bool(r["managed"])
        s["otherStateful"] = bool(r["otherStateful"])
        mtu = int(r["mtu"])
        # Windows keeps NlMtu at or above the protocol's minimum (576, 1280);
        # some Linux links take less and then lose IPv4 altogether.
        if mtu and mtu < (1280 if v6 else 576):
            raise Fail(ERROR_INVALID_PARAMETER, "MTU %d below the minimum" % mtu)
        what = "metric %s mtu %d" % ("auto" if s["autoMetric"] else s["metric"], mtu)
        if mtu and mtu != self.mtu_of(l, v6):
            if v6:
                try:
                    with open("/proc/sys/net/ipv6/conf/%s/mtu" % l["ifname"], "w") as f:
                        f.write(str(mtu))
                except OSError as e:
                    raise Fail(ERROR_INVALID_PARAMETER, "IPv6 MTU: " + e.strerror)
            else:
                ok, err = run_ip("link", "set", "dev", l["ifname"], "mtu", str(mtu))
                if not ok:
                    raise Fail(ip_error(err), err)
        self.table[(l["ifindex"], v6)] = s
        new_metric = self.metric_of(l, v6)
        if new_metric != old_metric:
            self.remetric(l, v6, old_metric, new_metric)
        return {"_what": what}

    def remetric(self, l, v6, old, new):
        fam = "-6" if v6 else "-4"
        for (i, rv6, dst, plen, via), m in list(self.routes.items()):
            if i != l["ifindex"] or rv6 != v6:
                continue
            spec = self.route_spec(l, dst, plen, via)
            ok, err = run_ip(fam, "route", "add", *spec, "metric", str(m + new))
            if ok:
                run_ip(fam, "route", "del", *spec, "metric", str(m + old))
            log("remetric", l["ifname"], "%s/%d %d -> %d" % (dst, plen, m + old, m + new), "ok" if ok else err)

    @staticmethod
    def route_spec(l, dst, plen, via):
        spec = ["%s/%d" % (dst, plen)]
        if not ipaddress.ip_address(via).is_unspecified:
            spec += ["via", via]
        return spec + ["dev", l["ifname"]]

    def find_route(self, l, v6, dst, plen, via):
        """The Linux metric of the route on this interface with this next hop, or None."""
        rows = ip_json("-6" if v6 else "-4", "route", "show", "table", "main", "exact", "%s/%d" % (dst, plen),
                       "dev", l["ifname"])
        on_link = ipaddress.ip_address(via).is_unspecified
        for row in rows:
            if row.get("type", "unicast") != "unicast":
                continue
            gw = row.get("gateway")
            if (on_link and gw is None) or (gw is not None and ipaddress.ip_address(gw) == ipaddress.ip_address(via)):
                return int(row.get("metric", 1024 if v6 else 0))
        return None

    def route_args(self, r):
        l = self.link(r["if"])
        v6 = r["v6"]
        self.check_family(l, v6)
        net = ipaddress.ip_network("%s/%d" % (r["dst"], r["len"]), strict=True)
        via = ipaddress.ip_address(r["via"])
        if net.version != (6 if v6 else 4) or via.version != net.version:
            raise Fail(ERROR_INVALID_PARAMETER, "mixed families")
        return l, v6, str(net.network_address), net.prefixlen, str(via)

    def op_addRoute(self, r):
        l, v6, dst, plen, via = self.route_args(r)
        what = "%s/%d via %s" % (dst, plen, via)
        if self.find_route(l, v6, dst, plen, via) is not None:
            raise Fail(ERROR_OBJECT_ALREADY_EXISTS, what + " exists")
        m = int(r["metric"])
        total = m + self.metric_of(l, v6)
        # Windows keeps routes of one prefix and metric on several
        # interfaces; Linux only one per metric: a later one takes the next
        # free metric (an interface's move of its routes does this).
        for bump in range(16):
            ok, err = run_ip("-6" if v6 else "-4", "route", "add", *self.route_spec(l, dst, plen, via),
                             "metric", str(total + bump))
            if ok or "File exists" not in err:
                break
        if not ok:
            raise Fail(ip_error(err), what + ": " + err)
        self.routes[(l["ifindex"], v6, dst, plen, via)] = m
        return {"_what": "%s metric %d+%d" % (what, m, total - m)}

    def op_delRoute(self, r):
        l, v6, dst, plen, via = self.route_args(r)
        what = "%s/%d via %s" % (dst, plen, via)
        linux_metric = self.find_route(l, v6, dst, plen, via)
        if linux_metric is None:
            raise Fail(ERROR_NOT_FOUND, what + " not there")
        ok, err = run_ip("-6" if v6 else "-4", "route", "del", *self.route_spec(l, dst, plen, via),
                         "metric", str(linux_metric))
        if not ok:
            raise Fail(ip_error(err), what + ": " + err)
        self.routes.pop((l["ifindex"], v6, dst, plen, via), None)
        return {"_what": what}

    def addresses(self):
        """(ifindex, address, prefixlen) of every address in the namespace."""
        out = []
        for l in ip_json("addr", "show"):
            for a in l.get("addr_info", []):
                if a.get("family") in ("inet", "inet6") and "local" in a:
                    out.append((l.get("ifindex"), ipaddress.ip_address(a["local"]), int(a.get("prefixlen", 0))))
        return out

    def addr_args(self, r):
        l = self.link(r["if"])
        v6 = r["v6"]
        self.check_family(l, v6)
        a = ipaddress.ip_address(r["addr"])
        if a.version != (6 if v6 else 4):
            raise Fail(ERROR_INVALID_PARAMETER, "mixed families")
        return l, v6, a

    def op_addAddr(self, r):
        l, v6, a = self.addr_args(r)
        plen = int(r["len"])
        what = "%s/%d" % (a, plen)
        for i, have, _ in self.addresses():
            if have == a:
                raise Fail(ERROR_OBJECT_ALREADY_EXISTS, "%s is on %s" % (a, self.names.get(i, i)))
        args = ["-6" if v6 else "-4", "addr", "add", what, "dev", l["ifname"]]
        valid, preferred = int(r.get("valid", INFINITE)), int(r.get("preferred", INFINITE))
        if valid != INFINITE or preferred != INFINITE:
            args += ["valid_lft", "forever" if valid == INFINITE else str(valid),
                     "preferred_lft", "forever" if preferred == INFINITE else str(preferred)]
        if v6 and self.settings(l, v6)["dadTransmits"] == 0:
            args.append("nodad")
        ok, err = run_ip(*args)
        if not ok:
            raise Fail(ip_error(err), what + ": " + err)
        self.added.setdefault(l["ifindex"], set()).add(a)
        return {"_what": what}

    def op_delAddr(self, r):
        l, v6, a = self.addr_args(r)
        for i, have, plen in self.addresses():
            if i == l["ifindex"] and have == a:
                ok, err = run_ip("-6" if v6 else "-4", "addr", "del", "%s/%d" % (a, plen), "dev", l["ifname"])
                if not ok:
                    raise Fail(ip_error(err), err)
                self.added.get(l["ifindex"], set()).discard(a)
                abort_tcp(a)
                return {"_what": "%s/%d" % (a, plen)}
        raise Fail(ERROR_NOT_FOUND, "%s not on %s" % (a, l["ifname"]))

    def op_dns(self, r):
        l = self.link(r["if"])
        v6 = r["v6"]
        self.check_family(l, v6)
        servers = r["servers"]
        if not isinstance(servers, list):
            raise Fail(ERROR_INVALID_PARAMETER, "servers")
        parsed = [ipaddress.ip_address(s) for s in servers]
        if any(p.version != (6 if v6 else 4) for p in parsed):
            raise Fail(ERROR_INVALID_PARAMETER, "a server of the other family")
        if not self.resolv_ok:
            raise Fail(ERROR_NOT_SUPPORTED, "no namespace resolv.conf")
        key = (l["ifindex"], v6)
        if parsed:
            self.dns[key] = [str(p) for p in parsed]
        else:
            self.dns.pop(key, None)
        self.write_resolv()
        return {"_what": ",".join(str(p) for p in parsed) or "(cleared)"}

    def write_resolv(self):
        if not self.resolv_ok:
            return
        if not self.dns:
            if not self.resolv_written:
                return
            data = self.resolv_original
            self.resolv_written = False
        else:
            ours = "".join("nameserver %s\n" % s for k in sorted(self.dns) for s in self.dns[k])
            kept, placed = [], False
            for line in self.resolv_original.decode("utf-8", "replace").splitlines(keepends=True):
                if line.split()[:1] == ["nameserver"]:
                    if not placed:
                        kept.append(ours)
                        placed = True
                    continue
                kept.append(line if line.endswith("\n") else line + "\n")
            if not placed:
                kept.append(ours)
            data = "".join(kept).encode()
            self.resolv_written = True
        # In place: the path is a bind mount that a rename would replace.
        fd = os.open(RESOLV, os.O_WRONLY | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC)
        try:
            os.write(fd, data)
        finally:
            os.close(fd)

    # --- requests ----------------------------------------------------------

    OPS = {"getIf", "setIf", "addRoute", "delRoute", "addAddr", "delAddr", "dns"}
    WRITES = OPS - {"getIf"}

    def handle(self, data):
        try:
            r = json.loads(data)
        except ValueError:
            return None
        if not isinstance(r, dict) or not isinstance(r.get("id"), int):
            return None
        op = r.get("op")
        reply = {"id": r["id"]}
        name, what = "?", ""
        try:
            if op not in self.OPS or not isinstance(r.get("if"), int) or not isinstance(r.get("v6"), bool):
                raise Fail(ERROR_INVALID_PARAMETER, "bad request")
            name = self.names.get(r["if"], str(r["if"]))
            got = getattr(self, "op_" + op)(r)
            name = self.names.get(r["if"], name)
            what = got.pop("_what", "")
            reply.update(got)
            reply["rc"] = NO_ERROR
        except Fail as e:
            reply["rc"], what = e.rc, e.why
        except (KeyError, TypeError, ValueError) as e:
            reply["rc"], what = ERROR_INVALID_PARAMETER, "bad field: %s" % e
        except OSError as e:
            reply["rc"], what = ERROR_GEN_FAILURE, str(e)
        if op in self.WRITES or reply["rc"] not in (NO_ERROR, ERROR_NOT_FOUND):
            log(op, name, what, "->", reply["rc"])
        return json.dumps(reply).encode()

    def restore(self):
        if self.dns:
            self.dns.clear()
            self.write_resolv()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--faults")
    args = ap.parse_args()
    relay = Relay(args.faults)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", args.port))
    stop = []
    for s in (signal.SIGTERM, signal.SIGINT):
        signal.signal(s, lambda *_: stop.append(1))
    print("ready", sock.getsockname()[1], flush=True)
    relay.poll()
    last = time.monotonic()
    while not stop:
        try:
            readable, _, _ = select.select([sock], [], [], POLL_S)
        except InterruptedError:
            continue
        if readable:
            data, peer = sock.recvfrom(65535)
            out = relay.handle(data)
            if out is not None:
                sock.sendto(out, peer)
        if time.monotonic() - last >= POLL_S:
            relay.poll()
            last = time.monotonic()
    relay.restore()
    log("stopped")


if __name__ == "__main__":
    main()
