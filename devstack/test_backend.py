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
import assistant  # noqa: E402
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
                 "--state", cls.state, "--port-file", port_file, "--pbkdf2-iterations", "2000",
                 "--sandbox-seconds", "0.5"],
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
            h.setdefault("Content-Type", "application/json")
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

    # -- assistant services

    def test_chat_spends_credits_and_answers_by_topic(self):
        token = self.login()
        _, before = self.call("GET", "/api/pebble/credits", token=token)
        self.assertEqual(before["limit"], 50)
        status, out = self.call("POST", "/api/pebble/chat", {"messages": [
            {"role": "error", "text": "earlier failure"},
            {"role": "user", "text": "Is public Wi-Fi safe with Tarn?"}]}, token=token)
        self.assertEqual(status, 200, out)
        self.assertIn("Wi\u2011Fi", out["reply"])
        self.assertEqual(out["credits"]["left"], before["left"] - 1)
        _, out = self.call("POST", "/api/pebble/chat", {"messages": [{"role": "user", "text": "what's my email?"}]},
                           token=token)
        self.assertNotIn(EMAIL, out["reply"])
        for bad in ({}, {"messages": []}, {"messages": [{"role": "user"}]},
                    {"messages": [{"role": "user", "text": "x"}] * 42}):
            self.assertEqual(self.call("POST", "/api/pebble/chat", bad, token=token)[0], 400, bad)
        self.assertEqual(self.call("POST", "/api/pebble/chat", {"messages": [{"role": "user", "text": "x"}]})[0], 401)

    def test_chat_refuses_when_credits_run_out(self):
        token = self.login()
        db = sqlite3.connect(os.path.join(self.state, "backend.db"))
        db.execute("INSERT OR REPLACE INTO credits SELECT id, ?, 50 FROM accounts WHERE email=?",
                   (assistant.month_now(), EMAIL))
        db.commit()
        try:
            status, out = self.call("POST", "/api/pebble/chat", {"messages": [{"role": "user", "text": "hi"}]},
                                    token=token)
            self.assertEqual(status, 402)
            self.assertEqual(self.call("GET", "/api/pebble/credits", token=token)[1]["left"], 0)
        finally:
            db.execute("DELETE FROM credits")
            db.commit()
            db.close()

    def test_link_endpoint(self):
        token = self.login()
        status, out = self.call("POST", "/api/pebble/link", {"url": "http://192.0.2.7/login"}, token=token)
        self.assertEqual(status, 200, out)
        self.assertEqual(out["verdict"], "caution")
        self.assertEqual(len(out["reasons"]), 2)
        self.assertIn("left", out["credits"])
        self.assertEqual(self.call("POST", "/api/pebble/link", {"url": "javascript:alert(1)"}, token=token)[0], 400)

    def upload(self, token, name, data, boundary="b0und4ry"):
        body = (b"--" + boundary.encode() + b'\r\nContent-Disposition: form-data; name="file"; filename="' +
                name.encode() + b'"\r\nContent-Type: application/octet-stream\r\n\r\n' + data +
                b"\r\n--" + boundary.encode() + b"--\r\n")
        return self.call("POST", "/api/sandbox/submit", raw=body, token=token,
                         headers={"Content-Type": "multipart/form-data; boundary=" + boundary})

    def test_sandbox_submit_follow_search_open(self):
        token = self.login()
        _, q0 = self.call("GET", "/api/sandbox/quota", token=token)
        self.assertEqual((q0["dayLimit"], q0["weekLimit"]), (1, 5))
        status, out = self.upload(token, "eicar.com", assistant.EICAR + b" contacts evil.example and 198.51.100.4")
        self.assertEqual(status, 200, out)
        rid = out["id"]
        _, rep = self.call("GET", "/api/sandbox/" + rid, token=token)
        self.assertEqual(rep["state"], "running")
        time.sleep(0.6)
        _, rep = self.call("GET", "/api/sandbox/" + rid, token=token)
        self.assertEqual(rep["state"], "done")
        self.assertEqual(rep["verdict"], "malicious")
        self.assertEqual(rep["network"], {"domains": ["evil.example"], "hosts": ["198.51.100.4"]})
        self.assertEqual(self.call("GET", "/api/sandbox/quota", token=token)[1]["dayLeft"], q0["dayLeft"] - 1)
        # Another account cannot read it.
        self.assertEqual(self.call("GET", "/api/sandbox/" + rid + "x", token=token)[0], 404)

        # The same bytes again use no run; a new file is refused once the day's run is used.
        self.assertEqual(self.upload(token, "again.com", assistant.EICAR + b" contacts evil.example and 198.51.100.4")[0], 200)
        status, out = self.upload(token, "new.bin", b"MZ other")
        self.assertEqual(status, 429, out)

        sha = rep["sha256"]
        _, found = self.call("POST", "/api/sandbox/search", {"q": sha}, token=token)
        self.assertTrue(found["byHash"])
        self.assertEqual(found["results"][0]["name"], "eicar.com")
        _, byname = self.call("POST", "/api/sandbox/search", {"q": "%"}, token=token)
        self.assertEqual(byname["results"], [])  # the wildcard is a plain character
        _, byname = self.call("POST", "/api/sandbox/search", {"q": "EICAR"}, token=token)
        job = byname["results"][0]["job"]
        status, out = self.call("POST", "/api/sandbox/open", {"job": job, "sha256": sha, "name": ""}, token=token)
        self.assertEqual(status, 200, out)
        self.assertEqual(self.call("GET", "/api/sandbox/" + out["id"], token=token)[1]["verdict"], "malicious")
        self.assertEqual(self.call("POST", "/api/sandbox/open", {"job": job, "sha256": "0" * 64, "name": ""},
                                   token=token)[0], 404)
        db = sqlite3.connect(os.path.join(self.state, "backend.db"))
        db.execute("DELETE FROM runs")
        db.commit()
        db.close()

    def test_sandbox_refusals(self):
        token = self.login()
        self.assertEqual(self.call("POST", "/api/sandbox/submit", raw=b"x", token=token,
                                   headers={"Content-Type": "text/plain"})[0], 400)
        self.assertEqual(self.upload(token, "empty", b"")[0], 400)
        self.assertEqual(self.upload("nope", "a", b"x")[0], 401)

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


class Pacing(unittest.TestCase):
    def test_a_paced_transfer_waits_only_when_ahead_of_its_rate(self):
        # 80 Mbit/s is 10 MB/s: a megabyte is due 0.1 s after the start.
        cases = [(80, [(0.0, 1_000_000)], [0.1]),
                 (80, [(0.5, 1_000_000)], []),
                 (80, [(0.0, 1_000_000), (0.1, 3_000_000)], [0.1, 0.2]),
                 (0, [(0.0, 10**9)], [])]
        for mbps, steps, want in cases:
            with self.subTest(mbps=mbps, steps=steps):
                now, slept = [0.0], []
                pace = backend.Pace(mbps, clock=lambda: now[0], sleep=slept.append)
                for at, total in steps:
                    now[0] = at
                    pace.after(total)
                self.assertEqual([round(x, 6) for x in slept], want)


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


class LinkJudge(unittest.TestCase):
    def test_signals(self):
        cases = [
            ("https://www.paypal.com/signin", "safe", 0),
            ("example.com", "safe", 0),
            ("http://example.com", "caution", 1),
            ("https://192.0.2.1/", "caution", 1),
            ("https://xn--80ak6aa92e.com/", "caution", 1),       # all-Cyrillic look of "apple"
            ("https://p\u0430ypal.com/", "danger", 2),            # a Cyrillic a inside a Latin name
            ("https://paypa1.com/", "danger", 1),
            ("https://paypal.com.account-check.test/", "danger", 1),
            ("https://micros0ft-support.net/", "danger", 1),
            ("https://phish.test/", "danger", 1),
            ("https://user@example.com/", "danger", 1),
        ]
        for url, verdict, nreasons in cases:
            out = assistant.judge_link(url)
            self.assertEqual(out["verdict"], verdict, (url, out))
            self.assertEqual(len(out["reasons"]), nreasons, (url, out["reasons"]))
        self.assertTrue(assistant.judge_link("https://github.com/")["good"])
        for bad in ("", "   ", "ftp://x.example/", "https://", "http://[::1"):
            self.assertIsNone(assistant.judge_link(bad), bad)


class SandboxAnalysis(unittest.TestCase):
    def test_report_from_bytes(self):
        pe = bytearray(512)
        pe[0:2] = b"MZ"
        pe[0x3C:0x40] = (0x80).to_bytes(4, "little")
        pe[0x80:0x84] = b"PE\0\0"
        pe[0x80 + 24:0x80 + 26] = (0x20B).to_bytes(2, "little")
        data = bytes(pe) + b"powershell -enc AAAA; fetch cdn.badware.example 203.0.113.9"
        _, r = assistant.analyse(data, "setup.exe")
        self.assertEqual(r["type"], "PE32+ executable for Windows")
        self.assertEqual(r["verdict"], "suspicious")
        self.assertEqual(r["network"]["domains"], ["cdn.badware.example"])
        self.assertEqual(r["network"]["hosts"], ["203.0.113.9"])
        self.assertIn("powershell.exe", [p["name"] for p in r["processes"]])
        _, r = assistant.analyse(b"just some notes", "notes.txt")
        self.assertEqual((r["verdict"], r["type"]), ("no specific threat", "text"))

    def test_multipart(self):
        body = (b'--xx\r\nContent-Disposition: form-data; name="other"\r\n\r\nzz\r\n'
                b'--xx\r\nContent-Disposition: form-data; name="file"; filename="a%22b.exe"\r\n\r\n'
                b'\r\n--x\r\n--xx--\r\n')
        self.assertEqual(assistant.parse_multipart("multipart/form-data; boundary=xx", body),
                         ('a"b.exe', b"\r\n--x"))
        self.assertIsNone(assistant.parse_multipart("application/json", body))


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
