#!/usr/bin/env python3
"""Stand-in for the Tarn service backend, for development and tests only.

A real HTTPS JSON server on loopback: it makes its own certificate authority
at start (trust it in the program through HERON_CA), keeps accounts, tokens
and devices in SQLite inside the state folder, and serves the speed-test
endpoints at full speed.

Nodes file (see nodes.example.json): a JSON list of server objects
  {"id", "city", "country", "cc", "endpoint", "port", "pubkey", "online", "load"}
with optional members
  "gateway": address, CIDR prefix or a list of them; a request whose source
             address falls inside is reported by /api/whoami as arriving
             through this node ("via" = the node's id),
  "tz", "colo", "org", "asn": what /api/whoami reports for such a request.
The file is read again whenever it changes, so a test can repoint nodes
without a restart.

Per-account preferences: rows of the table prefs(account, key, value) in
STATE/backend.db, value being JSON text; they override the defaults
(--prefs). Example:
  sqlite3 STATE/backend.db "insert or replace into prefs
    select id, 'mtu', '1380' from accounts where email='demo@tarn.example'"
"""

import argparse
import base64
import binascii
import hashlib
import hmac
import http.server
import ipaddress
import json
import os
import secrets
import shlex
import shutil
import signal
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import assistant
import mascot

JSON_BODY_LIMIT = 1 << 20
SPEED_DOWN_DEFAULT = 25_000_000
SPEED_DOWN_CAP = 100_000_000
SPEED_UP_CAP = 64 << 20
CHUNK = 1 << 20
PACED_CHUNK = 64 << 10


class Pace:
    """Holds one speed-test connection to at most `mbps` (0: as fast as it goes)."""

    def __init__(self, mbps, clock=time.monotonic, sleep=time.sleep):
        self.on = mbps > 0
        self.bytes_per_s = mbps * 1e6 / 8
        self.clock, self.sleep = clock, sleep
        self.t0 = clock()

    def after(self, total):
        """Called with the bytes moved so far; waits until they are not ahead of the rate."""
        if self.on:
            ahead = total / self.bytes_per_s - (self.clock() - self.t0)
            if ahead > 0:
                self.sleep(ahead)
DEVICE_NET = ipaddress.ip_network("10.66.0.0/16")
FIRST_DEVICE_IP = ipaddress.ip_address("10.66.0.2")

MSG_SIGN_IN_AGAIN = "please sign in again"
MSG_BAD_LOGIN = "That e-mail and password don\u2019t match."

DEFAULT_PREFS = {"dns": "1.1.1.1, 1.0.0.1", "mtu": 1420, "lan": False, "keepalive": True}

# Documentation-range ASNs and keys made of a fixed pattern: plausible, and
# clearly not anyone's real network or server.
DEFAULT_NODES = [
    {"id": "us-nyc-1", "city": "New York", "country": "United States", "cc": "US",
     "endpoint": "us-nyc-1.nodes.tarn.example", "port": 51820,
     "pubkey": "dXMtbnljLTEtZGV2c3RhY2stcHVibGljLWtleS0wMDA=", "online": True, "load": 41,
     "tz": "America/New_York", "colo": "EWR"},
    {"id": "us-sfo-1", "city": "San Francisco", "country": "United States", "cc": "US",
     "endpoint": "us-sfo-1.nodes.tarn.example", "port": 51820,
     "pubkey": "dXMtc2ZvLTEtZGV2c3RhY2stcHVibGljLWtleS0wMDA=", "online": True, "load": 23,
     "tz": "America/Los_Angeles", "colo": "SJC"},
    {"id": "de-fra-1", "city": "Frankfurt", "country": "Germany", "cc": "DE",
     "endpoint": "de-fra-1.nodes.tarn.example", "port": 51820,
     "pubkey": "ZGUtZnJhLTEtZGV2c3RhY2stcHVibGljLWtleS0wMDA=", "online": True, "load": 57,
     "tz": "Europe/Berlin", "colo": "FRA"},
    {"id": "nl-ams-1", "city": "Amsterdam", "country": "Netherlands", "cc": "NL",
     "endpoint": "nl-ams-1.nodes.tarn.example", "port": 51820,
     "pubkey": "bmwtYW1zLTEtZGV2c3RhY2stcHVibGljLWtleS0wMDA=", "online": True, "load": 35,
     "tz": "Europe/Amsterdam", "colo": "AMS"},
    {"id": "jp-tyo-1", "city": "Tokyo", "country": "Japan", "cc": "JP",
     "endpoint": "jp-tyo-1.nodes.tarn.example", "port": 51820,
     "pubkey": "anAtdHlvLTEtZGV2c3RhY2stcHVibGljLWtleS0wMDA=", "online": True, "load": 12,
     "tz": "Asia/Tokyo", "colo": "NRT"},
    {"id": "gb-lon-1", "city": "London", "country": "United Kingdom", "cc": "GB",
     "endpoint": "gb-lon-1.nodes.tarn.example", "port": 51820,
     "pubkey": "Z2ItbG9uLTEtZGV2c3RhY2stcHVibGljLWtleS0wMDA=", "online": False, "load": 0,
     "tz": "Europe/London", "colo": "LHR"},
    {"id": "sg-sin-1", "city": "Singapore", "country": "Singapore", "cc": "SG",
     "endpoint": "sg-sin-1.nodes.tarn.example", "port": 51820,
     "pubkey": "", "online": True, "load": 8,
     "tz": "Asia/Singapore", "colo": "SIN"},
]

SERVER_FIELDS = (("id", str), ("city", str), ("country", str), ("cc", str),
                 ("endpoint", str), ("port", int), ("pubkey", str),
                 ("online", bool), ("load", int))

# What a site sees of a request that did not come through a node.
DIRECT_SIGHT = {"city": "Portland", "country": "US", "org": "Cascade Home Broadband",
                "asn": 64500, "tz": "America/Los_Angeles", "colo": "PDX"}
NODE_ORG = "Tarn Network"
NODE_ASN = 64510


def log(msg):
    print(time.strftime("%H:%M:%S ") + msg, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- passwords

def hash_password(password, iterations):
    salt = secrets.token_bytes(16)
    digest = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations)
    return "pbkdf2_sha256$%d$%s$%s" % (iterations, salt.hex(), digest.hex())


def check_password(password, stored):
    try:
        algo, iters, salt, digest = stored.split("$")
        if algo != "pbkdf2_sha256":
            return False
        got = hashlib.pbkdf2_hmac("sha256", password.encode(), bytes.fromhex(salt), int(iters))
        return hmac.compare_digest(got, bytes.fromhex(digest))
    except (ValueError, AttributeError):
        return False


def token_hash(token):
    return hashlib.sha256(token.encode()).hexdigest()


def valid_pubkey(text):
    if not isinstance(text, str) or len(text) != 44:
        return False
    try:
        return len(base64.b64decode(text, validate=True)) == 32
    except (binascii.Error, ValueError):
        return False


# ---------------------------------------------------------------- storage

class Store:
    """SQLite behind one lock: traffic is tiny, and it keeps sqlite3 happy
    across the server's threads."""

    def __init__(self, path, iterations, max_devices):
        self.iterations = iterations
        self.max_devices = max_devices
        self.lock = threading.Lock()
        fresh = not os.path.exists(path)
        self.db = sqlite3.connect(path, check_same_thread=False, isolation_level=None)
        if fresh:
            os.chmod(path, 0o600)
        self.db.executescript("""
            PRAGMA journal_mode=WAL;
            PRAGMA foreign_keys=ON;
            CREATE TABLE IF NOT EXISTS accounts (
                id INTEGER PRIMARY KEY,
                email TEXT NOT NULL UNIQUE,
                password TEXT NOT NULL,
                plan TEXT NOT NULL DEFAULT 'Free',
                base_mbps INTEGER,
                base_at INTEGER,
                created INTEGER NOT NULL);
            CREATE TABLE IF NOT EXISTS tokens (
                hash TEXT PRIMARY KEY,
                account INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
                created INTEGER NOT NULL);
            CREATE TABLE IF NOT EXISTS devices (
                id INTEGER PRIMARY KEY,
                account INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
                name TEXT NOT NULL,
                pubkey TEXT NOT NULL,
                ip TEXT NOT NULL UNIQUE,
                created INTEGER NOT NULL,
                UNIQUE (account, pubkey));
            CREATE TABLE IF NOT EXISTS prefs (
                account INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
                key TEXT NOT NULL,
                value TEXT NOT NULL,
                PRIMARY KEY (account, key));
        """ + assistant.SCHEMA)
        # Checked against when the account is unknown, so both refusals cost the same.
        self.dummy_hash = hash_password(secrets.token_hex(16), iterations)

    def close(self):
        with self.lock:
            self.db.close()

    def set_account(self, email, password, plan):
        h = hash_password(password, self.iterations)
        with self.lock:
            self.db.execute(
                "INSERT INTO accounts (email, password, plan, created) VALUES (?, ?, ?, ?) "
                "ON CONFLICT(email) DO UPDATE SET password=excluded.password, plan=excluded.plan",
                (email, h, plan, int(time.time())))

    def login(self, email, password):
        with self.lock:
            row = self.db.execute("SELECT id, password FROM accounts WHERE email=?",
                                  (email,)).fetchone()
        # Hashing runs outside the lock: it is the slow part.
        if row is None:
            check_password(password, self.dummy_hash)
            return None
        if not check_password(password, row[1]):
            return None
        token = secrets.token_urlsafe(32)
        with self.lock:
            self.db.execute("INSERT INTO tokens (hash, account, created) VALUES (?, ?, ?)",
                            (token_hash(token), row[0], int(time.time())))
        return token

    def account_for(self, token):
        if not token:
            return None
        with self.lock:
            row = self.db.execute(
                "SELECT a.id, a.email, a.plan, a.base_mbps, a.base_at FROM tokens t "
                "JOIN accounts a ON a.id = t.account WHERE t.hash=?",
                (token_hash(token),)).fetchone()
        if row is None:
            return None
        return {"id": row[0], "email": row[1], "plan": row[2],
                "base_mbps": row[3], "base_at": row[4]}

    def revoke(self, token):
        with self.lock:
            self.db.execute("DELETE FROM tokens WHERE hash=?", (token_hash(token),))

    def devices(self, account):
        with self.lock:
            rows = self.db.execute(
                "SELECT id, name, pubkey, ip FROM devices WHERE account=? ORDER BY id",
                (account,)).fetchall()
        return [{"id": r[0], "name": r[1], "pubkey": r[2], "ip": r[3]} for r in rows]

    def prefs(self, account, defaults):
        out = dict(defaults)
        with self.lock:
            rows = self.db.execute("SELECT key, value FROM prefs WHERE account=?",
                                   (account,)).fetchall()
        for key, value in rows:
            try:
                out[key] = json.loads(value)
            except ValueError:
                log("prefs: ignoring %r of account %d: not JSON" % (key, account))
        return out

    def add_device(self, account, name, pubkey):
        """Returns (device, created) or (None, reason)."""
        with self.lock:
            self.db.execute("BEGIN IMMEDIATE")
            try:
                row = self.db.execute(
                    "SELECT id, ip FROM devices WHERE account=? AND pubkey=?",
                    (account, pubkey)).fetchone()
                if row is not None:
                    self.db.execute("COMMIT")
                    return {"id": row[0], "ip": row[1]}, False
                count = self.db.execute("SELECT count(*) FROM devices WHERE account=?",
                                        (account,)).fetchone()[0]
                if self.max_devices and count >= self.max_devices:
                    self.db.execute("ROLLBACK")
                    return None, "limit"
                ip = self._next_ip()
                if ip is None:
                    self.db.execute("ROLLBACK")
                    return None, "full"
                cur = self.db.execute(
                    "INSERT INTO devices (account, name, pubkey, ip, created) VALUES (?, ?, ?, ?, ?)",
                    (account, name, pubkey, ip, int(time.time())))
                self.db.execute("COMMIT")
                return {"id": cur.lastrowid, "ip": ip}, True
            except BaseException:
                self.db.execute("ROLLBACK")
                raise

    def _next_ip(self):
        # Addresses are unique across accounts: every device shares the servers' address space.
        used = {int(ipaddress.ip_address(r[0])) for r in self.db.execute("SELECT ip FROM devices")}
        n = int(FIRST_DEVICE_IP)
        last = int(DEVICE_NET.broadcast_address) - 1
        while n <= last:
            if n not in used:
                return str(ipaddress.ip_address(n))
            n += 1
        return None

    def set_speedbase(self, account, mbps):
        with self.lock:
            self.db.execute("UPDATE accounts SET base_mbps=?, base_at=? WHERE id=?",
                            (mbps, int(time.time()), account))


# ---------------------------------------------------------------- nodes

class Nodes:
    """The server list, read from a file again whenever it changes."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.stamp = None
        self.nodes = [dict(n) for n in DEFAULT_NODES]
        if path:
            self.nodes = self._load()  # a bad file at start is fatal
            self.stamp = self._stamp()

    def _stamp(self):
        st = os.stat(self.path)
        return (st.st_mtime_ns, st.st_size)

    def _load(self):
        with open(self.path, encoding="utf-8") as f:
            data = json.load(f)
        if not isinstance(data, list):
            raise ValueError("nodes file: expected a JSON list of servers")
        for i, node in enumerate(data):
            if not isinstance(node, dict):
                raise ValueError("nodes file: entry %d is not an object" % i)
            for key, kind in SERVER_FIELDS:
                value = node.get(key)
                ok = isinstance(value, kind) and (kind is bool or not isinstance(value, bool))
                if not ok:
                    raise ValueError("nodes file: entry %d: %r must be %s" % (i, key, kind.__name__))
            node["_gateways"] = parse_gateways(node.get("gateway"), i)
        return data

    def current(self):
        if not self.path:
            return self.nodes
        with self.lock:
            try:
                stamp = self._stamp()
                if stamp != self.stamp:
                    self.nodes = self._load()
                    self.stamp = stamp
                    log("nodes: reloaded %d from %s" % (len(self.nodes), self.path))
            except (OSError, ValueError) as e:
                # Keep serving the last good list while the file is being rewritten.
                log("nodes: keeping the previous list: %s" % e)
            return self.nodes


def parse_gateways(value, index):
    if value is None:
        return []
    items = [value] if isinstance(value, str) else value
    if not isinstance(items, list):
        raise ValueError("nodes file: entry %d: 'gateway' must be a string or a list" % index)
    nets = []
    for item in items:
        try:
            nets.append(ipaddress.ip_network(item, strict=False))
        except (TypeError, ValueError):
            raise ValueError("nodes file: entry %d: bad gateway %r" % (index, item))
    return nets


def public_node(node):
    return {key: node[key] for key, _ in SERVER_FIELDS}


def node_for_address(address, nodes):
    """The node whose gateway covers the request's source address, if any."""
    try:
        ip = ipaddress.ip_address(address)
    except ValueError:
        return None
    if ip.version == 6 and ip.ipv4_mapped:
        ip = ip.ipv4_mapped
    for node in nodes:
        for net in node.get("_gateways", ()):
            if ip.version == net.version and ip in net:
                return node
    return None


def sight_for(address, nodes):
    node = node_for_address(address, nodes)
    if node is None:
        return dict({"ip": address, "via": ""}, **DIRECT_SIGHT)
    return {"ip": address, "via": node["id"], "city": node["city"], "country": node["cc"],
            "org": node.get("org", NODE_ORG), "asn": node.get("asn", NODE_ASN),
            "tz": node.get("tz", "UTC"), "colo": node.get("colo", node["cc"])}


# ---------------------------------------------------------------- certificates

def openssl(*args):
    r = subprocess.run(["openssl", *args], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0], r.stderr.strip()))


def make_certificates(state, host, names=()):
    """A CA kept across starts of the same state folder (so a trusted CA stays
    trusted), and a fresh server certificate for 127.0.0.1, localhost and the
    listening address."""
    ca_key = os.path.join(state, "ca.key")
    ca_pem = os.path.join(state, "ca.pem")
    key = os.path.join(state, "server.key")
    pem = os.path.join(state, "server.pem")
    old = os.umask(0o077)
    try:
        if not (os.path.exists(ca_key) and os.path.exists(ca_pem)):
            openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "825",
                    "-keyout", ca_key, "-out", ca_pem, "-subj", "/O=Tarn devstack/CN=Tarn devstack CA",
                    "-addext", "basicConstraints=critical,CA:TRUE,pathlen:0",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        sans = ["IP:127.0.0.1", "DNS:localhost"]
        try:
            if ipaddress.ip_address(host) != ipaddress.ip_address("127.0.0.1"):
                sans.append("IP:" + host)
        except ValueError:
            sans.append("DNS:" + host)
        sans += ["DNS:" + n for n in names]
        ext = os.path.join(state, "server.ext")
        with open(ext, "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\n"
                    "keyUsage=critical,digitalSignature,keyEncipherment\n"
                    "extendedKeyUsage=serverAuth\n"
                    "subjectAltName=%s\n" % ",".join(sans))
        csr = os.path.join(state, "server.csr")
        openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                "-subj", "/O=Tarn devstack/CN=localhost")
        openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
                "-set_serial", str(secrets.randbits(63)), "-days", "397", "-sha256",
                "-extfile", ext, "-out", pem)
        os.remove(csr)
        os.remove(ext)
    finally:
        os.umask(old)
    os.chmod(ca_pem, 0o644)
    return ca_pem, pem, key


# ---------------------------------------------------------------- HTTP

class ApiError(Exception):
    def __init__(self, status, message, close=False):
        super().__init__(message)
        self.status = status
        self.message = message
        self.close = close


QUIET_ERRORS = (BrokenPipeError, ConnectionResetError, ConnectionAbortedError,
                socket.timeout, ssl.SSLError)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TarnDevstack"
    timeout = 60

    ROUTES = {
        "/api/ext/login": {"POST": "login"},
        "/api/logout": {"POST": "logout"},
        "/api/me": {"GET": "me"},
        "/api/devices": {"POST": "devices"},
        "/api/whoami": {"GET": "whoami"},
        "/api/speedbase": {"POST": "speedbase"},
        "/api/speed/down": {"GET": "speed_down"},
        "/api/speed/up": {"POST": "speed_up"},
        "/api/pebble/chat": {"POST": "chat"},
        "/api/pebble/credits": {"GET": "credits"},
        "/api/pebble/link": {"POST": "link"},
        "/api/sandbox/submit": {"POST": "sandbox_submit"},
        "/api/sandbox/search": {"POST": "sandbox_search"},
        "/api/sandbox/open": {"POST": "sandbox_open"},
        "/api/sandbox/quota": {"GET": "sandbox_quota"},
        **{path: {"GET": "mascot"} for path in mascot.PATHS},
    }

    # -- plumbing

    def log_error(self, fmt, *args):
        pass  # send_error writes the line; an idle kept-alive connection timing out is not news

    def version_string(self):
        return self.server_version

    def log_request(self, code="-", size="-"):
        pass  # one line per request is written by dispatch

    def send_error(self, code, message=None, explain=None):
        # Malformed requests caught by http.server itself still get a JSON body.
        self.close_connection = True
        text = (message or self.responses.get(code, ("error",))[0]).lower()
        try:
            self.reply(code, {"error": text})
        except QUIET_ERRORS:
            pass
        log("%s %s" % (self.client_address[0], "%d %s" % (code, text)))

    def reply(self, status, obj, headers=()):
        body = json.dumps(obj, ensure_ascii=False).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for k, v in headers:
            self.send_header(k, v)
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.status = status
        self.sent = len(body)

    def content_length(self, cap):
        if self.headers.get("Transfer-Encoding"):
            raise ApiError(411, "send the body with a Content-Length", close=True)
        raw = self.headers.get("Content-Length")
        if raw is None:
            return 0
        try:
            n = int(raw)
            if n < 0:
                raise ValueError
        except ValueError:
            raise ApiError(400, "bad Content-Length", close=True)
        if n > cap:
            raise ApiError(413, "that request is too large", close=True)
        return n

    def read_body(self):
        n = self.content_length(JSON_BODY_LIMIT)
        data = self.rfile.read(n) if n else b""
        if len(data) != n:
            self.close_connection = True
            raise ConnectionAbortedError("body cut short")
        return data

    def json_body(self):
        data = self.read_body()
        try:
            obj = json.loads(data)
        except (ValueError, UnicodeDecodeError):
            raise ApiError(400, "the request body isn\u2019t valid JSON")
        if not isinstance(obj, dict):
            raise ApiError(400, "the request body must be a JSON object")
        return obj

    def bearer(self):
        value = self.headers.get("Authorization", "")
        scheme, _, token = value.partition(" ")
        if scheme.lower() != "bearer":
            return ""
        return token.strip()

    def account(self):
        acct = self.server.store.account_for(self.bearer())
        if acct is None:
            raise ApiError(401, MSG_SIGN_IN_AGAIN)
        return acct

    def dispatch(self):
        start = time.monotonic()
        self.status, self.sent = 0, 0
        url = urllib.parse.urlsplit(self.path)
        self.query = urllib.parse.parse_qs(url.query)
        route = self.ROUTES.get(url.path)
        if route is None and url.path.startswith("/api/sandbox/") and len(url.path) > len("/api/sandbox/"):
            route = {"GET": "sandbox_report"}
        self.url_path = url.path
        try:
            try:
                if route is None:
                    self.read_body()
                    raise ApiError(404, "not found")
                name = route.get(self.command)
                if name is None:
                    self.read_body()
                    raise ApiError(405, "method not allowed")
                getattr(self, "do_api_" + name)()
            except ApiError as e:
                if e.close:
                    self.close_connection = True
                extra = [("Allow", ", ".join(route))] if e.status == 405 else []
                if e.status == 401:
                    extra.append(("WWW-Authenticate", "Bearer"))
                self.reply(e.status, {"error": e.message}, extra)
        except QUIET_ERRORS + (ConnectionAbortedError,):
            # The client went away (a speed-test worker stopping, usually).
            self.close_connection = True
            self.status = self.status or 499
            note = " (client left)"
        else:
            note = ""
        # Path only: queries carry nothing worth keeping, and no secret ever goes in a log line.
        log("%s %s %s %d %d %.1fms%s" % (self.client_address[0], self.command, url.path, self.status,
                                         self.sent, (time.monotonic() - start) * 1000, note))

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = dispatch

    # -- endpoints

    def do_api_login(self):
        body = self.json_body()
        email, password = body.get("email"), body.get("password")
        if not isinstance(email, str) or not isinstance(password, str):
            raise ApiError(400, "e-mail and password are required")
        token = self.server.store.login(email.strip().lower(), password)
        if token is None:
            raise ApiError(401, MSG_BAD_LOGIN)
        self.reply(200, {"token": token})

    def do_api_logout(self):
        self.read_body()
        self.account()
        self.server.store.revoke(self.bearer())
        self.reply(200, {})

    def do_api_me(self):
        self.read_body()
        acct = self.account()
        store = self.server.store
        devices = store.devices(acct["id"])
        quota = {"plan": acct["plan"], "devices": len(devices), "maxDevices": store.max_devices,
                 "dataLimit": 0, "renews": 0}
        self.reply(200, {
            "user": {"email": acct["email"]},
            "quota": quota,
            "prefs": store.prefs(acct["id"], self.server.default_prefs),
            "nodes": [public_node(n) for n in self.server.nodes.current()],
            "devices": devices,
            "speedbase": {"mbps": acct["base_mbps"], "at": acct["base_at"] or 0},
        })

    def do_api_devices(self):
        body = self.json_body()
        acct = self.account()
        name, pubkey = body.get("name"), body.get("pubkey")
        if not isinstance(name, str) or not name.strip():
            raise ApiError(400, "the device needs a name")
        name = "".join(c for c in name.strip() if c.isprintable())[:100]
        if not valid_pubkey(pubkey):
            raise ApiError(400, "that isn\u2019t a WireGuard public key")
        device, how = self.server.store.add_device(acct["id"], name, pubkey)
        if device is None:
            if how == "limit":
                raise ApiError(403, "this account already has as many devices as its plan allows")
            raise ApiError(503, "no tunnel addresses are left")
        run_device_hook(self.server, pubkey, device["ip"])
        self.reply(200, device)

    def do_api_whoami(self):
        self.read_body()
        self.reply(200, sight_for(self.client_address[0], self.server.nodes.current()))

    def do_api_speedbase(self):
        body = self.json_body()
        mbps = body.get("mbps")
        if isinstance(mbps, bool) or not isinstance(mbps, (int, float)) or not 0 <= mbps <= 1e6:
            raise ApiError(400, "mbps must be a number")
        acct = self.server.store.account_for(self.bearer())
        if acct is not None:
            self.server.store.set_speedbase(acct["id"], int(mbps))
        self.reply(200, {})

    def do_api_speed_down(self):
        self.read_body()
        raw = self.query.get("bytes", [str(SPEED_DOWN_DEFAULT)])[-1]
        try:
            n = int(raw)
            if n < 0:
                raise ValueError
        except ValueError:
            raise ApiError(400, "bytes must be a whole number")
        n = min(n, SPEED_DOWN_CAP)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(n))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.status = 200
        view = self.server.payload
        pace = Pace(self.server.speed_mbps)
        while self.sent < n:
            step = min(PACED_CHUNK if pace.on else CHUNK, n - self.sent)
            self.wfile.write(view[:step])
            self.sent += step
            pace.after(self.sent)

    def do_api_mascot(self):
        self.read_body()
        data, tag = self.server.picture(urllib.parse.urlsplit(self.path).path)
        fresh = tag in [t.strip() for t in self.headers.get("If-None-Match", "").split(",")]
        self.send_response(304 if fresh else 200)
        self.send_header("Cache-Control", "public, max-age=86400")
        self.send_header("ETag", tag)
        if fresh:
            self.end_headers()
            self.status = 304
            return
        self.send_header("Content-Type", "image/gif")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.status, self.sent = 200, len(data)

    def do_api_speed_up(self):
        n = self.content_length(SPEED_UP_CAP)
        buf = bytearray(CHUNK)
        view = memoryview(buf)
        got = 0
        pace = Pace(self.server.speed_mbps)
        while got < n:
            k = self.rfile.readinto(view[:min(PACED_CHUNK if pace.on else CHUNK, n - got)])
            if not k:
                self.close_connection = True
                raise ConnectionAbortedError("upload cut short")
            got += k
            pace.after(got)
        self.reply(200, {"bytes": got})


    # -- assistant

    def do_api_chat(self):
        body = self.json_body()
        acct = self.account()
        messages = body.get("messages")
        problem = assistant.check_messages(messages)
        if problem:
            raise ApiError(400, problem)
        store = self.server.store
        if not assistant.spend(store, acct, assistant.CHAT_COST):
            raise ApiError(402, "you’ve used this month’s Pebble credits")
        prefs = store.prefs(acct["id"], self.server.default_prefs)
        block = {"ads": "malware and ads", "malware": "malware"}.get(str(prefs.get("block", "")), "standard")
        answer = assistant.chat_answer(messages[-1]["text"], acct["plan"], block)
        self.reply(200, {"reply": answer, "credits": assistant.credits(store, acct)})

    def do_api_credits(self):
        self.read_body()
        self.reply(200, assistant.credits(self.server.store, self.account()))

    def do_api_link(self):
        body = self.json_body()
        acct = self.account()
        url = body.get("url")
        if not isinstance(url, str) or len(url) > 8192:
            raise ApiError(400, "send the link as text")
        verdict = assistant.judge_link(url)
        if verdict is None:
            raise ApiError(400, "that doesn’t look like a web address")
        verdict["credits"] = assistant.credits(self.server.store, acct)
        self.reply(200, verdict)

    def do_api_sandbox_submit(self):
        acct = self.account()
        n = self.content_length(assistant.UPLOAD_LIMIT)
        data = self.rfile.read(n) if n else b""
        if len(data) != n:
            self.close_connection = True
            raise ConnectionAbortedError("upload cut short")
        part = assistant.parse_multipart(self.headers.get("Content-Type", ""), data)
        if part is None:
            raise ApiError(400, "send the file as a multipart form with a part named file")
        status, out = assistant.submit(self.server.store, acct, part[0], part[1], self.server.run_seconds)
        self.reply(status, out)

    def do_api_sandbox_report(self):
        self.read_body()
        acct = self.account()
        rid = urllib.parse.unquote(self.url_path[len("/api/sandbox/"):])
        out = assistant.report(self.server.store, acct, rid)
        if out is None:
            raise ApiError(404, "there’s no such report")
        self.reply(200, out)

    def do_api_sandbox_search(self):
        body = self.json_body()
        self.account()
        q = body.get("q")
        if not isinstance(q, str) or not q.strip() or len(q) > 500:
            raise ApiError(400, "search for a file name or a SHA-256 fingerprint")
        self.reply(200, assistant.search(self.server.store, q))

    def do_api_sandbox_open(self):
        body = self.json_body()
        acct = self.account()
        job, sha, name = body.get("job"), body.get("sha256"), body.get("name", "")
        if not all(isinstance(x, str) for x in (job, sha, name)):
            raise ApiError(400, "job, sha256 and name must be texts")
        rid = assistant.open_report(self.server.store, acct, job, sha.lower(), name[:200])
        if rid is None:
            raise ApiError(404, "there’s no such report")
        self.reply(200, {"id": rid})

    def do_api_sandbox_quota(self):
        self.read_body()
        self.reply(200, assistant.runs_left(self.server.store, self.account()))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, store, nodes, tls, default_prefs):
        self.store, self.nodes, self.tls = store, nodes, tls
        self.default_prefs = default_prefs
        self.speed_mbps = 0
        # One incompressible buffer shared by every download.
        self.payload = memoryview(os.urandom(CHUNK))
        # Drawn on first request: a start stays quick, and a picture is drawn once.
        self.pictures, self.pictures_lock = {}, threading.Lock()
        super().__init__(address, Handler)

    def picture(self, path):
        with self.pictures_lock:
            if path not in self.pictures:
                data = mascot.picture(path[len("/heron-"):-len(".gif")])
                self.pictures[path] = (data, '"%s"' % hashlib.sha256(data).hexdigest()[:20])
            return self.pictures[path]

    def finish_request(self, request, client_address):
        # The handshake runs here, in the request's thread, so a slow or
        # broken client never stalls accepting others.
        request.settimeout(Handler.timeout)
        # Headers and body go out as separate writes; without this every reply
        # waits out the peer's delayed ACK.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            request = self.tls.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError) as e:
            log("%s TLS handshake failed: %s" % (client_address[0], getattr(e, "reason", None) or e))
            return
        try:
            Handler(request, client_address, self)
        finally:
            try:
                request.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        exc = sys.exc_info()[1]
        if isinstance(exc, QUIET_ERRORS + (ConnectionAbortedError,)):
            return
        super().handle_error(request, client_address)


# ---------------------------------------------------------------- peer hook

def run_device_hook(server, pubkey, ip):
    """Tells the WireGuard servers of a device (--on-device), before the reply,
    so the device can connect as soon as it learns its address. Every
    registration calls it, so servers started since learn older devices too.
    No shell: the key and the address are separate arguments."""
    cmd = getattr(server, "on_device", None)
    if not cmd:
        return
    try:
        r = subprocess.run([*cmd, pubkey, ip], capture_output=True, text=True, timeout=15)
        if r.returncode != 0:
            log("on-device: exit %d: %s" % (r.returncode, (r.stderr or r.stdout).strip()))
    except (OSError, subprocess.SubprocessError) as e:
        log("on-device: %s" % e)


# ---------------------------------------------------------------- main

def parse_args(argv):
    p = argparse.ArgumentParser(
        description="Stand-in HTTPS backend for Tarn (development and tests only).",
        epilog="Environment: HERON_DEMO_EMAIL, HERON_DEMO_PASSWORD (the demo account; "
               "without a password a random one is made and printed). The program trusts "
               "the printed CA through HERON_CA.")
    p.add_argument("--host", default="127.0.0.1",
                   help="address to listen on (default 127.0.0.1; keep it loopback or a test namespace)")
    p.add_argument("--name", action="append", default=[],
                   help="a host name the certificate also carries (repeatable), for clients "
                        "that cannot match an address in it")
    p.add_argument("--port", type=int, default=0, help="TCP port; 0 picks a free one (default)")
    p.add_argument("--port-file", help="write the chosen port here once listening")
    p.add_argument("--state", help="state folder for the database and certificates "
                                   "(default: a fresh temporary folder)")
    p.add_argument("--ca-file", help="also copy the CA certificate (PEM) to this path; "
                                     "it always lies at STATE/ca.pem")
    p.add_argument("--nodes", help="JSON file with the server list (default: a built-in demo list)")
    p.add_argument("--demo-email", default=os.environ.get("HERON_DEMO_EMAIL", "demo@tarn.example"))
    p.add_argument("--plan", default="Free", help="plan name of the demo account (default Free)")
    p.add_argument("--prefs", default="{}",
                   help="JSON object merged over the default account preferences")
    p.add_argument("--max-devices", type=int, default=10,
                   help="devices per account; 0 for no limit (default 10)")
    p.add_argument("--pbkdf2-iterations", type=int, default=600_000)
    p.add_argument("--on-device", metavar="CMD",
                   help="program (split like a shell word list, but run without a shell) called "
                        "with the public key and the tunnel address of every registered device")
    p.add_argument("--sandbox-seconds", type=float, default=assistant.RUN_SECONDS,
                   help="how long a submitted file “runs” before its report is done")
    p.add_argument("--speed-mbps", type=float, default=0,
                   help="hold each speed-test connection to this many Mbit/s (default 0: full speed)")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    try:
        prefs = json.loads(args.prefs)
        if not isinstance(prefs, dict):
            raise ValueError
    except ValueError:
        sys.exit("--prefs must be a JSON object")
    default_prefs = dict(DEFAULT_PREFS, **prefs)

    state = args.state or tempfile.mkdtemp(prefix="tarn-devstack-")
    os.makedirs(state, mode=0o700, exist_ok=True)
    try:
        nodes = Nodes(args.nodes)
    except (OSError, ValueError) as e:
        sys.exit("nodes: %s" % e)

    ca_pem, cert, key = make_certificates(state, args.host, args.name)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.minimum_version = ssl.TLSVersion.TLSv1_2
    tls.load_cert_chain(cert, key)

    store = Store(os.path.join(state, "backend.db"), args.pbkdf2_iterations, args.max_devices)
    email = args.demo_email.strip().lower()
    password = os.environ.get("HERON_DEMO_PASSWORD") or ""
    generated = not password
    if generated:
        password = secrets.token_urlsafe(12)
    store.set_account(email, password, args.plan)

    server = Server((args.host, args.port), store, nodes, tls, default_prefs)
    server.on_device = shlex.split(args.on_device) if args.on_device else None
    server.run_seconds = args.sandbox_seconds
    server.speed_mbps = args.speed_mbps
    port = server.server_address[1]
    if args.ca_file:
        shutil.copyfile(ca_pem, args.ca_file)
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.replace(tmp, args.port_file)  # readers never see a half-written port

    host = "[%s]" % args.host if ":" in args.host else args.host
    print("listening on https://%s:%d" % (host, port))
    print("CA " + ca_pem)
    print("state " + state)
    print("demo account " + email)
    if generated:
        print("demo password " + password)
    sys.stdout.flush()

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    worker = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2},
                              daemon=True)
    worker.start()
    while not stop.wait(1):
        pass
    server.shutdown()
    server.server_close()
    store.close()
    log("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
