"""Tests of the stand-in backend: one real server process over HTTPS,
verified against the CA it makes at start."""

import http.client
import ipaddress
import json
import os
import signal
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import backend  # noqa: E402
import mascot  # noqa: E402

EMAIL = "demo@tarn.example"
PASSWORD = "correct horse battery staple"
KEY_A = "qUvDpRDxh+UJ/bcAodFJIyhbWYEHj2pZ1mmfSaDk1G0="
KEY_B = "lIY3/k2+Q0x3TN6EDmR0MbKhkGZbBMe7rpwy3Qk6LHs="
BAD_LOGIN = "That e-mail and password don\u2019t match."


def read(path):
    with open(path) as f:
        return f.read()


def lzw_decode(data, min_size):
    """A decoder written from the GIF89a text, independent of mascot.lzw."""
    clear, end = 1 << min_size, (1 << min_size) + 1
    width, pos, out = min_size + 1, 0, []
    table, prev = None, None

    def reset():
        return [[i] for i in range(clear)] + [None, None]

    table = reset()
    while True:
        if pos + width > len(data) * 8:
            raise ValueError("stream ends without an end code")
        code = (int.from_bytes(data[pos // 8:pos // 8 + 3], "little") >> (pos % 8)) & ((1 << width) - 1)
        pos += width
        if code == clear:
            table, width, prev = reset(), min_size + 1, None
            continue
        if code == end:
            return out
        if prev is None:
            entry = table[code]
        elif code < len(table):
            entry = table[code]
            table.append(prev + entry[:1])
        elif code == len(table):
            entry = prev + prev[:1]
            table.append(entry)
        else:
            raise ValueError("code %d beyond the table" % code)
        if entry is None:
            raise ValueError("control code used as data")
        out.extend(entry)
        prev = entry
        if len(table) == (1 << width) and width < 12:
            width += 1


def parse_gif(data):
    """Frames (pixel lists) and delays of a GIF89a, checking its structure."""
    assert data[:6] == b"GIF89a", data[:6]
    w, h, flags = int.from_bytes(data[6:8], "little"), int.from_bytes(data[8:10], "little"), data[10]
    assert flags & 0x80, "no global colour table"
    colours = 2 << (flags & 7)
    pos = 13 + 3 * colours
    frames, delays, loops = [], [], False

    def blocks():
        nonlocal pos
        out = bytearray()
        while data[pos]:
            out += data[pos + 1:pos + 1 + data[pos]]
            pos += 1 + data[pos]
        pos += 1
        return bytes(out)

    delay = None
    while True:
        kind = data[pos]
        pos += 1
        if kind == 0x3B:
            assert pos == len(data), "bytes after the trailer"
            return w, h, colours, frames, delays, loops
        if kind == 0x21:
            label = data[pos]
            pos += 1
            body = blocks()
            if label == 0xF9:
                delay = int.from_bytes(body[1:3], "little")
            if label == 0xFF and body.startswith(b"NETSCAPE2.0"):
                loops = True
        elif kind == 0x2C:
            fx, fy, fw, fh = (int.from_bytes(data[pos + i:pos + i + 2], "little") for i in (0, 2, 4, 6))
            assert not data[pos + 8] & 0x80, "frames use the global table"
            pos += 9
            min_size = data[pos]
            pos += 1
            pixels = lzw_decode(blocks(), min_size)
            assert (fx, fy, fw, fh) == (0, 0, w, h)
            assert len(pixels) == w * h, (len(pixels), w * h)
            assert max(pixels) < colours
            frames.append(pixels)
            delays.append(delay)
        else:
            raise AssertionError("unknown block 0x%02x" % kind)


class Backend(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.state = os.path.join(cls.tmp.name, "state")
        port_file = os.path.join(cls.tmp.name, "port")
        cls.err_path = os.path.join(cls.tmp.name, "stderr")
        env = dict(os.environ, HERON_DEMO_EMAIL=EMAIL, HERON_DEMO_PASSWORD=PASSWORD)
        with open(cls.err_path, "wb") as err:
            cls.proc = subprocess.Popen(
                [sys.executable, os.path.join(HERE, "backend.py"), "--port", "0",
                 "--state", cls.state, "--port-file", port_file, "--pbkdf2-iterations", "2000"],
                env=env, stdout=subprocess.PIPE, stderr=err, text=True)
        deadline = time.monotonic() + 20
        while not os.path.exists(port_file):
            if cls.proc.poll() is not None or time.monotonic() > deadline:
                cls.stop()
                raise RuntimeError("backend did not start: " + read(cls.err_path))
            time.sleep(0.05)
        cls.port = int(read(port_file))
        cls.banner = [cls.proc.stdout.readline().strip() for _ in range(4)]
        cls.ca = os.path.join(cls.state, "ca.pem")
        cls.tls = ssl.create_default_context(cafile=cls.ca)

    @classmethod
    def stop(cls):
        if cls.proc.poll() is None:
            os.kill(cls.proc.pid, signal.SIGTERM)
            cls.proc.wait(10)
        cls.proc.stdout.close()

    @classmethod
    def tearDownClass(cls):
        cls.stop()
        cls.tmp.cleanup()
        if cls.proc.returncode != 0:
            raise AssertionError("backend exited with %s on SIGTERM" % cls.proc.returncode)

    # -- helpers

    def conn(self, host="127.0.0.1"):
        return http.client.HTTPSConnection(host, self.port, context=self.tls, timeout=10)

    def call(self, method, path, body=None, token=None, raw=None, headers=None):
        # One kept-alive connection per test, as the program's client would use.
        if not hasattr(self, "_conn"):
            self._conn = self.conn()
            self.addCleanup(self._conn.close)
        c = self._conn
        h = dict(headers or {})
        if token:
            h["Authorization"] = "Bearer " + token
        data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
        if data is not None:
            h["Content-Type"] = "application/json"
        c.request(method, path, body=data, headers=h)
        r = c.getresponse()
        payload = r.read()
        ctype = r.getheader("Content-Type", "")
        return r.status, (json.loads(payload) if ctype.startswith("application/json") else payload)

    def login(self, email=EMAIL, password=PASSWORD):
        status, out = self.call("POST", "/api/ext/login", {"email": email, "password": password})
        self.assertEqual(status, 200, out)
        return out["token"]

    # -- start-up

    def test_banner_and_certificate(self):
        self.assertEqual(self.banner[0], "listening on https://127.0.0.1:%d" % self.port)
        self.assertEqual(self.banner[1], "CA " + self.ca)
        # The certificate must also hold for the name, not only the address.
        c = self.conn("localhost")
        c.request("GET", "/api/whoami")
        self.assertEqual(c.getresponse().status, 200)
        c.close()

    def test_secrets_not_kept_in_clear(self):
        token = self.login()
        db = sqlite3.connect(os.path.join(self.state, "backend.db"))
        dump = "\n".join(db.iterdump())
        db.close()
        self.assertNotIn(PASSWORD, dump)
        self.assertNotIn(token, dump)
        self.assertIn("pbkdf2_sha256$", dump)
        self.call("GET", "/api/me", token=token)
        log = read(self.err_path)
        self.assertNotIn(token, log)
        self.assertNotIn(PASSWORD, log)
        self.assertIn("GET /api/me 200", log)

    # -- sign-in and tokens

    def test_login_trims_and_ignores_case(self):
        for email in [EMAIL, "  Demo@Tarn.EXAMPLE\t", "DEMO@TARN.EXAMPLE"]:
            with self.subTest(email=email):
                token = self.login(email)
                self.assertGreaterEqual(len(token), 32)
                status, me = self.call("GET", "/api/me", token=token)
                self.assertEqual((status, me["user"]["email"]), (200, EMAIL))

    def test_login_refusals(self):
        cases = [
            ({"email": EMAIL, "password": "wrong"}, 401, BAD_LOGIN),
            ({"email": EMAIL, "password": PASSWORD.upper()}, 401, BAD_LOGIN),
            ({"email": "nobody@tarn.example", "password": PASSWORD}, 401, BAD_LOGIN),
            ({"email": EMAIL, "password": " " + PASSWORD}, 401, BAD_LOGIN),  # typed as is
            ({"email": EMAIL}, 400, None),
            ({"email": 5, "password": PASSWORD}, 400, None),
            ([EMAIL, PASSWORD], 400, None),
            (b"{not json", 400, None),
            (b"", 400, None),
        ]
        for body, status, text in cases:
            with self.subTest(body=body):
                raw = body if isinstance(body, bytes) else json.dumps(body).encode()
                got, out = self.call("POST", "/api/ext/login", raw=raw)
                self.assertEqual(got, status)
                self.assertIsInstance(out["error"], str)
                if text:
                    self.assertEqual(out["error"], text)
                    self.assertNotIn("token", out)

    def test_token_required(self):
        cases = [("GET", "/api/me", None), ("POST", "/api/devices", {"name": "x", "pubkey": KEY_A}),
                 ("POST", "/api/logout", None)]
        for method, path, body in cases:
            for headers in [{}, {"Authorization": "Bearer nonsense"}, {"Authorization": "Bearer "},
                            {"Authorization": "Basic ZGVtbzpwdw=="}]:
                with self.subTest(path=path, headers=headers):
                    status, out = self.call(method, path, body, headers=headers)
                    self.assertEqual((status, out), (401, {"error": "please sign in again"}))

    def test_logout_revokes_only_that_token(self):
        first, second = self.login(), self.login()
        self.assertNotEqual(first, second)
        self.assertEqual(self.call("POST", "/api/logout", token=first), (200, {}))
        self.assertEqual(self.call("GET", "/api/me", token=first)[0], 401)
        self.assertEqual(self.call("POST", "/api/logout", token=first)[0], 401)
        self.assertEqual(self.call("GET", "/api/me", token=second)[0], 200)

    # -- account

    def test_me_shape(self):
        status, me = self.call("GET", "/api/me", token=self.login())
        self.assertEqual(status, 200)
        self.assertEqual(me["user"]["email"], EMAIL)
        self.assertEqual(me["quota"]["plan"], "Free")
        self.assertEqual(me["prefs"], {"dns": "1.1.1.1, 1.0.0.1", "mtu": 1420, "lan": False,
                                       "keepalive": True})
        self.assertIsInstance(me["devices"], list)
        nodes = me["nodes"]
        types = dict(backend.SERVER_FIELDS)
        for node in nodes:
            self.assertEqual(set(node), set(types))
            for key, kind in types.items():
                self.assertIsInstance(node[key], kind, key)
        usable = [n for n in nodes if n["online"] and n["pubkey"] and n["endpoint"]]
        self.assertIn("US", {n["cc"] for n in usable})
        self.assertLess(len(usable), len(nodes), "the list should hold nodes the client filters")
        for node in usable:
            self.assertTrue(backend.valid_pubkey(node["pubkey"]), node["id"])
        self.assertEqual(len({n["id"] for n in nodes}), len(nodes))

    def test_per_account_prefs_from_table(self):
        token = self.login()
        db = sqlite3.connect(os.path.join(self.state, "backend.db"))
        db.execute("INSERT OR REPLACE INTO prefs SELECT id, 'mtu', '1380' FROM accounts WHERE email=?",
                   (EMAIL,))
        db.commit()
        try:
            prefs = self.call("GET", "/api/me", token=token)[1]["prefs"]
            self.assertEqual((prefs["mtu"], prefs["keepalive"]), (1380, True))
        finally:
            db.execute("DELETE FROM prefs")
            db.commit()
            db.close()

    def test_device_registration(self):
        token = self.login()
        status, a = self.call("POST", "/api/devices", {"name": "desk (app)", "pubkey": KEY_A}, token)
        self.assertEqual(status, 200, a)
        self.assertIsInstance(a["id"], int)
        ip = ipaddress.ip_address(a["ip"])
        self.assertIn(ip, ipaddress.ip_network("10.66.0.0/16"))
        self.assertGreaterEqual(ip, ipaddress.ip_address("10.66.0.2"))

        again = self.call("POST", "/api/devices", {"name": "renamed", "pubkey": KEY_A}, token)
        self.assertEqual(again, (200, a))
        b = self.call("POST", "/api/devices", {"name": "laptop (app)", "pubkey": KEY_B}, token)[1]
        self.assertNotEqual(b["id"], a["id"])
        self.assertNotEqual(b["ip"], a["ip"])

        devices = self.call("GET", "/api/me", token=token)[1]["devices"]
        mine = {d["pubkey"]: d for d in devices}
        self.assertEqual(mine[KEY_A], {"id": a["id"], "name": "desk (app)", "pubkey": KEY_A,
                                       "ip": a["ip"]})
        self.assertEqual(mine[KEY_B]["ip"], b["ip"])

    def test_device_bad_requests(self):
        token = self.login()
        bad_keys = [
            None, "", 5,
            "qUvDpRDxh+UJ/bcAodFJIyhbWYEHj2pZ1mmfSaDk1G0",     # padding missing
            "qUvDpRDxh-UJ_bcAodFJIyhbWYEHj2pZ1mmfSaDk1G0=",    # URL-safe alphabet
            "qUvDpRDxh+UJ/bcAodFJIyhbWYEHj2pZ1mmfSaDk1A==",    # 31 bytes
            "qUvDpRDxh+UJ/bcAodFJIyhbWYEHj2pZ1mmfSaDk1G0AAA==",  # 34 bytes
            " qUvDpRDxh+UJ/bcAodFJIyhbWYEHj2pZ1mmfSaDk1G0=",
        ]
        for key in bad_keys:
            with self.subTest(key=key):
                status, out = self.call("POST", "/api/devices", {"name": "pc", "pubkey": key}, token)
                self.assertEqual(status, 400)
                self.assertIn("error", out)
        status, _ = self.call("POST", "/api/devices", {"pubkey": KEY_A}, token)
        self.assertEqual(status, 400)

    # -- what sites see

    def test_whoami_direct(self):
        for token in [None, self.login()]:
            status, seen = self.call("GET", "/api/whoami", token=token)
            self.assertEqual(status, 200)
            self.assertEqual((seen["ip"], seen["via"]), ("127.0.0.1", ""))
            for key in ["city", "country", "org", "tz", "colo"]:
                self.assertIsInstance(seen[key], str)
                self.assertTrue(seen[key], key)
            self.assertIsInstance(seen["asn"], int)

    def test_speedbase(self):
        self.assertEqual(self.call("POST", "/api/speedbase", {"mbps": 30}), (200, {}))
        token = self.login()
        self.assertEqual(self.call("POST", "/api/speedbase", {"mbps": 31}, token), (200, {}))
        self.assertEqual(self.call("GET", "/api/me", token=token)[1]["speedbase"]["mbps"], 31)
        for bad in [None, "31", True, -1]:
            with self.subTest(mbps=bad):
                self.assertEqual(self.call("POST", "/api/speedbase", {"mbps": bad})[0], 400)

    # -- speed test

    def test_speed_down_length(self):
        for query, length in [("?bytes=0", 0), ("?bytes=1", 1), ("?bytes=3000001", 3000001),
                              ("", 25_000_000)]:
            with self.subTest(query=query):
                status, body = self.call("GET", "/api/speed/down" + query)
                self.assertEqual((status, len(body)), (200, length))
        for query in ["?bytes=-1", "?bytes=lots"]:
            self.assertEqual(self.call("GET", "/api/speed/down" + query)[0], 400)

    def test_speed_transfers_cut_short(self):
        c = self.conn()
        c.request("GET", "/api/speed/down?bytes=999999999999")
        r = c.getresponse()
        self.assertEqual(r.getheader("Content-Length"), "100000000")
        self.assertEqual(r.getheader("Content-Type"), "application/octet-stream")
        r.read(1 << 20)
        c.close()  # gone mid-stream, like a stopping speed-test worker
        c = self.conn()
        c.putrequest("POST", "/api/speed/up")
        c.putheader("Content-Length", str(2 << 20))
        c.endheaders()
        c.send(b"heronvpn" * 8192)
        c.close()  # an upload worker cutting its body short
        time.sleep(0.3)
        self.assertEqual(self.call("GET", "/api/whoami")[0], 200)
        log = read(self.err_path)
        self.assertNotIn("Traceback", log)
        self.assertNotIn("Exception", log)

    def test_speed_up_counts(self):
        payload = b"heronvpn" * 262144
        self.assertEqual(self.call("POST", "/api/speed/up", raw=payload), (200, {"bytes": len(payload)}))
        self.assertEqual(self.call("POST", "/api/speed/up"), (200, {"bytes": 0}))
        # Refused from the header alone, before any of the body is sent.
        c = self.conn()
        c.putrequest("POST", "/api/speed/up")
        c.putheader("Content-Length", str((64 << 20) + 1))
        c.endheaders()
        self.assertEqual(c.getresponse().status, 413)
        c.close()

    def test_keepalive_connection_serves_several(self):
        c = self.conn()
        for path in ["/api/whoami", "/api/speed/down?bytes=70000", "/api/whoami"]:
            c.request("GET", path)
            r = c.getresponse()
            r.read()
            self.assertEqual(r.status, 200)
        c.close()

    def test_mascot_pictures(self):
        for path in ("/heron-sad.gif", "/heron-happy.gif", "/heron-talk.gif", "/heron-scan.gif",
                     "/heron-faceoff.gif", "/heron-shield.gif"):
            c = self.conn()
            c.request("GET", path)
            r = c.getresponse()
            data = r.read()
            self.assertEqual(r.status, 200, path)
            self.assertEqual(r.getheader("Content-Type"), "image/gif")
            self.assertIn("max-age", r.getheader("Cache-Control"))
            w, h, _, frames, delays, loops = parse_gif(data)
            self.assertGreaterEqual(len(frames), 2, path)
            self.assertTrue(loops, path)
            self.assertTrue(all(d and d > 0 for d in delays), delays)
            self.assertGreater(len(set(map(bytes, frames))), 1, path + " does not move")
            self.assertTrue(any(p != 0 for p in frames[0]), path + " is empty")
            c.request("GET", path, headers={"If-None-Match": r.getheader("ETag")})
            again = c.getresponse()
            self.assertEqual((again.status, again.read()), (304, b""))
            c.close()
        self.assertEqual(self.call("GET", "/heron-angry.gif")[0], 404)
        self.assertEqual(self.call("POST", "/heron-sad.gif")[0], 405)

    def test_unknown_paths_and_methods(self):
        self.assertEqual(self.call("GET", "/api/nothing"), (404, {"error": "not found"}))
        self.assertEqual(self.call("GET", "/"), (404, {"error": "not found"}))
        status, out = self.call("GET", "/api/ext/login")
        self.assertEqual(status, 405)
        self.assertIn("error", out)


class Certificates(unittest.TestCase):
    def test_ca_kept_across_starts(self):
        with tempfile.TemporaryDirectory() as state:
            ca, cert, _ = backend.make_certificates(state, "127.0.0.1")
            first = read(ca)
            _, cert2, _ = backend.make_certificates(state, "127.0.0.1")
            self.assertEqual(read(ca), first)
            ok = subprocess.run(["openssl", "verify", "-CAfile", ca, "-purpose", "sslserver", cert2],
                                capture_output=True, text=True)
            self.assertEqual(ok.returncode, 0, ok.stderr)
            self.assertEqual(os.stat(os.path.join(state, "ca.key")).st_mode & 0o077, 0)


class Nodes(unittest.TestCase):
    def write(self, nodes):
        with open(self.path, "w") as f:
            json.dump(nodes, f)
        # Make the change visible even within one mtime tick.
        st = os.stat(self.path)
        os.utime(self.path, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000))

    def setUp(self):
        quiet, backend.log = backend.log, lambda msg: None
        self.addCleanup(setattr, backend, "log", quiet)
        fd, self.path = tempfile.mkstemp(suffix=".json")
        os.close(fd)
        self.addCleanup(os.remove, self.path)

    def node(self, **kw):
        n = {"id": "de-fra-1", "city": "Frankfurt", "country": "Germany", "cc": "DE",
             "endpoint": "10.200.1.1", "port": 51820, "pubkey": "", "online": True, "load": 3}
        n.update(kw)
        return n

    def test_gateway_decides_via(self):
        self.write([self.node(gateway="10.200.1.2"),
                    self.node(id="us-nyc-1", cc="US", city="New York", gateway=["10.201.0.0/24"])])
        nodes = backend.Nodes(self.path).current()
        cases = [("10.200.1.2", "de-fra-1"), ("10.201.0.77", "us-nyc-1"), ("::ffff:10.200.1.2", "de-fra-1"),
                 ("10.200.1.3", ""), ("127.0.0.1", "")]
        for address, via in cases:
            with self.subTest(address=address):
                seen = backend.sight_for(address, nodes)
                self.assertEqual((seen["ip"], seen["via"]), (address, via))
        seen = backend.sight_for("10.201.0.77", nodes)
        self.assertEqual((seen["city"], seen["country"]), ("New York", "US"))
        self.assertNotIn("gateway", backend.public_node(nodes[0]))

    def test_example_file_loads(self):
        nodes = backend.Nodes(os.path.join(HERE, "nodes.example.json")).current()
        self.assertEqual(backend.sight_for("10.200.2.1", nodes)["via"], "us-nyc-1")

    def test_reload_keeps_last_good_list(self):
        self.write([self.node()])
        nodes = backend.Nodes(self.path)
        self.write([self.node(), self.node(id="nl-ams-1", gateway="10.9.9.9")])
        self.assertEqual([n["id"] for n in nodes.current()], ["de-fra-1", "nl-ams-1"])
        with open(self.path, "w") as f:
            f.write('[{"id": ')  # half-written
        self.assertEqual(len(nodes.current()), 2)

    def test_bad_files_refused_at_start(self):
        for bad in [{"id": "x"}, [self.node(port="51820")], [self.node(online=1)],
                    [self.node(gateway="not-an-address")]]:
            with self.subTest(bad=bad):
                self.write(bad)
                with self.assertRaises(ValueError):
                    backend.Nodes(self.path)


class MascotCoder(unittest.TestCase):
    def test_lzw_round_trip(self):
        # Noise fills the code table, so the coder must clear and start over.
        import random
        rng = random.Random(7)
        cases = [[0], [3] * 5000, [i % 16 for i in range(3000)], [rng.randrange(16) for _ in range(40000)],
                 [rng.randrange(4) for _ in range(9000)]]
        for pixels in cases:
            for min_size in (4,) if max(pixels) > 3 else (2, 4):
                self.assertEqual(lzw_decode(mascot.lzw(pixels, min_size), min_size), pixels)


if __name__ == "__main__":
    unittest.main()
