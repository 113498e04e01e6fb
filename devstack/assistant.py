"""The stand-in's assistant services: Pebble's chat with monthly credits, the
link check and the file sandbox. Development and tests only.

Everything is judged here, from rules of its own: the chat answers by topic,
the link check from signals in the address itself, and the sandbox from the
bytes of the file (the EICAR test string is malicious, a PE header gives the
type, strings that look like addresses fill the network list). A submitted
file "runs" for RUN_SECONDS before its report is done.
"""

import hashlib
import ipaddress
import re
import secrets
import time
import unicodedata
import urllib.parse

# Monthly credits and sandbox runs a day, by plan (as the dashboard's plan list says).
PLAN_CREDITS = {"free": 50, "basic": 300, "plus": 1000, "family": 3000, "pro": 6000, "unlimited": 15000}
PLAN_RUNS = {"free": 1, "basic": 3, "plus": 5, "family": 10, "pro": 20, "unlimited": 40}
WEEK_FACTOR = 5  # a week allows five days' worth
CHAT_COST = 1
FILE_LIMIT = 26214400
UPLOAD_LIMIT = FILE_LIMIT + 65536  # the multipart framing around the file
RUN_SECONDS = 4.0

EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"

SCHEMA = """
    CREATE TABLE IF NOT EXISTS credits (
        account INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
        month TEXT NOT NULL,
        used INTEGER NOT NULL,
        PRIMARY KEY (account, month));
    CREATE TABLE IF NOT EXISTS analyses (
        job TEXT PRIMARY KEY,
        sha256 TEXT NOT NULL UNIQUE,
        name TEXT NOT NULL,
        report TEXT NOT NULL,
        ready REAL NOT NULL,
        created INTEGER NOT NULL);
    CREATE TABLE IF NOT EXISTS reports (
        id TEXT PRIMARY KEY,
        account INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
        job TEXT NOT NULL REFERENCES analyses(job),
        name TEXT NOT NULL,
        created INTEGER NOT NULL);
    CREATE TABLE IF NOT EXISTS runs (
        account INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
        at INTEGER NOT NULL);
"""


def plan_key(plan):
    p = str(plan or "").strip().lower()
    return p if p in PLAN_CREDITS else "free"


# ---------------------------------------------------------------- credits

def month_now():
    return time.strftime("%Y-%m", time.gmtime())


def credits(store, acct):
    limit = PLAN_CREDITS[plan_key(acct["plan"])]
    with store.lock:
        row = store.db.execute("SELECT used FROM credits WHERE account=? AND month=?",
                               (acct["id"], month_now())).fetchone()
    used = row[0] if row else 0
    return {"left": max(0, limit - used), "limit": limit, "used": used, "month": month_now()}


def spend(store, acct, n):
    """Takes n credits when that many are left; False otherwise."""
    limit = PLAN_CREDITS[plan_key(acct["plan"])]
    with store.lock:
        cur = store.db.execute(
            "INSERT INTO credits (account, month, used) VALUES (?, ?, ?) "
            "ON CONFLICT(account, month) DO UPDATE SET used = used + excluded.used "
            "WHERE used + excluded.used <= ?", (acct["id"], month_now(), n, limit))
        return cur.rowcount == 1 and n <= limit


# ---------------------------------------------------------------- chat

TOPICS = [
    (("wi-fi", "wifi", "wi\u2011fi", "hotspot", "cafe", "caf\u00e9", "hotel", "airport"),
     "Public Wi\u2011Fi is fine with Tarn on: everything you send goes through the tunnel, so the "
     "network\u2019s owner and anyone else on it only see scrambled traffic. Turn on \u201cProtect me "
     "on other Wi\u2011Fi\u201d in Settings and I\u2019ll connect by myself on any network you "
     "haven\u2019t marked as home."),
    (("scam", "phishing", "text message", "sms", "suspicious message", "fraud"),
     "Scam texts usually rush you (\u201cyour parcel is held\u201d, \u201cyour account is locked\u201d), "
     "ask for a payment or a code, and link to an address that only looks like the real one. Don\u2019t "
     "tap the link: paste it into Link check first, or open the company\u2019s app yourself. A real bank "
     "never asks for a one-time code."),
    (("password", "passcode", "2fa", "two-factor", "login"),
     "Use a password manager and let it make a long, different password for every site. Turn on "
     "two-step sign-in wherever it\u2019s offered, and change a password at once if a site tells you "
     "it leaked."),
    (("plan", "upgrade", "price", "cost", "subscription"),
     "You\u2019re on the {plan} plan. Free gives an hour in every five; Basic and up have no time limits, "
     "more devices, more Pebble credits and more sandbox runs. If you mostly browse on one computer, "
     "Basic is plenty; for a household, look at Family."),
    (("sandbox", "file", "attachment", "download"),
     "Not sure about a file? The Sandbox runs it in a sealed-off Windows machine and shows what it "
     "does. You can look a file up by its fingerprint without uploading it."),
    (("link", "url", "website", "address"),
     "Paste a link into Link check before you open it. I look for tricks like look-alike names, "
     "odd characters and plain http, and tell you what I found."),
    (("connect", "vpn", "tunnel", "slow", "speed", "server", "location"),
     "Press Connect on the home page, or Ctrl+K anywhere in the app. I pick the fastest server unless "
     "you choose a location. Your protection level is \u201c{block}\u201d; you can change it in Settings."),
    (("hello", "hi", "hey", "thanks", "thank you"),
     "Hi! Ask me about staying safe online, scam messages, public Wi\u2011Fi, passwords or using Tarn."),
]
FALLBACK = ("I\u2019m best at staying safe online and using Tarn: public Wi\u2011Fi, scam messages, "
            "passwords, files and links. Could you ask me about one of those?")
PRIVATE = ("I never look at your e-mail or home address, so I can\u2019t tell you those. I only know "
           "your plan and your settings.")


def chat_answer(text, plan, block):
    t = " " + re.sub(r"\s+", " ", text.lower()) + " "
    if re.search(r"\b(my|what.?s my) (e-?mail|address|home address)\b", t):
        return PRIVATE
    for words, answer in TOPICS:
        for w in words:
            if (" " in w or "-" in w) and w in t or re.search(r"\b%s\b" % re.escape(w), t):
                return answer.format(plan=plan, block=block)
    return FALLBACK


def check_messages(messages):
    if not isinstance(messages, list) or not messages:
        return "messages must be a list with the conversation"
    if len(messages) > 41:
        return "send at most 41 messages"
    for m in messages:
        if not isinstance(m, dict) or not isinstance(m.get("role"), str) or not isinstance(m.get("text"), str):
            return "every message needs a role and a text"
    if messages[-1]["role"] != "user":
        return "the last message must be the user\u2019s"
    return ""


# ---------------------------------------------------------------- link check

WELL_KNOWN = ["paypal.com", "google.com", "microsoft.com", "apple.com", "amazon.com", "netflix.com",
              "facebook.com", "instagram.com", "whatsapp.com", "dhl.com", "fedex.com", "ups.com",
              "chase.com", "wellsfargo.com", "bankofamerica.com", "hsbc.com", "ebay.com", "outlook.com",
              "live.com", "icloud.com", "github.com", "wikipedia.org", "example.com"]
# A local block list, standing in for the resolvers' malware and phishing lists.
BLOCKED = {"malware.test", "phish.test", "login-verify.test", "free-gift-card.test", "badware.example"}
CONFUSABLE = str.maketrans({"0": "o", "1": "l", "3": "e", "5": "s", "4": "a", "7": "t", "@": "a", "$": "s"})


def edit_distance(a, b):
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i]
        for j, cb in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb)))
        prev = cur
    return prev[-1]


def scripts_of(label):
    out = set()
    for ch in label:
        if ch.isalpha():
            name = unicodedata.name(ch, "")
            out.add(name.split(" ")[0] if name else "?")
    return out


def registered(host):
    parts = host.split(".")
    return ".".join(parts[-2:]) if len(parts) >= 2 else host


def judge_link(raw):
    """The verdict for one address: {"verdict", "summary", "reasons", "good", "url"}."""
    text = raw.strip()
    if not text:
        return None
    if not re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*://", text):
        text = "https://" + text if "://" not in text else text
    try:
        u = urllib.parse.urlsplit(text)
        host = u.hostname or ""
        u.port  # noqa: B018 (raises on a bad port)
    except ValueError:
        return None
    if u.scheme.lower() not in ("http", "https") or not host:
        return None
    reasons, good, danger = [], [], False
    try:
        ascii_host = host.encode("idna").decode("ascii").lower()
    except UnicodeError:
        ascii_host = host.lower()
    try:
        unicode_host = ascii_host.encode("ascii").decode("idna")
    except UnicodeError:
        unicode_host = host

    ip = None
    try:
        ip = ipaddress.ip_address(host.strip("[]"))
    except ValueError:
        pass
    if ip is not None:
        reasons.append("It goes to a bare number address (%s) instead of a name, which real companies "
                       "almost never use in links." % ip)
    if u.scheme.lower() == "http":
        reasons.append("It uses plain http, so anyone on the network could read or change the page.")
    else:
        good.append("It uses https, so the page arrives encrypted.")
    if u.username or u.password:
        reasons.append("It has a name before an \u201c@\u201d, a trick to make the real address harder to see.")
        danger = True

    if ip is None:
        labels = ascii_host.split(".")
        if any(l.startswith("xn--") for l in labels):
            reasons.append("Its name uses letters from other alphabets (it reads as \u201c%s\u201d), which "
                           "can imitate a familiar name." % unicode_host)
        for label in unicode_host.split("."):
            sc = scripts_of(label)
            if len(sc) > 1:
                reasons.append("One part of the name mixes alphabets (%s), a common look-alike trick."
                               % ", ".join(sorted(s.title() for s in sc)))
                danger = True
                break
        reg = registered(ascii_host)
        blocked = any(ascii_host == b or ascii_host.endswith("." + b) for b in BLOCKED)
        if blocked:
            reasons.append("It\u2019s on the malware and phishing block list.")
            danger = True
        known = next((k for k in WELL_KNOWN if reg == k), None)
        if known:
            good.append("It belongs to %s, a well-known site." % known)
        else:
            base = reg.split(".")[0]
            skeleton = unicode_host.translate(CONFUSABLE)
            for k in WELL_KNOWN:
                kb = k.split(".")[0]
                if len(kb) < 4:
                    continue
                near = base != kb and (edit_distance(base, kb) <= 2 and len(base) >= 4
                                       or base.translate(CONFUSABLE) == kb)
                inside = kb in ascii_host.replace(reg, "") or (kb in base and base != kb)
                if near or inside or (kb in skeleton and kb not in ascii_host):
                    reasons.append("It looks like %s but isn\u2019t: the site is really %s." % (k, reg))
                    danger = True
                    break
        if len(labels) > 4:
            reasons.append("It has an unusually long chain of names in front of the real site.")
    if len(text) > 200:
        reasons.append("It\u2019s very long, which can hide where it really goes.")

    if danger:
        verdict = "danger"
        summary = "Don\u2019t open this link. It shows the signs of a scam or malware site."
    elif reasons:
        verdict = "caution"
        summary = "Nothing on the block list, but something about this link is unusual."
    else:
        verdict = "safe"
        summary = "This link isn\u2019t on any block list and shows none of the usual tricks."
    shown = urllib.parse.urlunsplit((u.scheme.lower(), u.netloc, u.path or "/", u.query, u.fragment))
    return {"verdict": verdict, "summary": summary, "reasons": reasons, "good": good, "url": shown}


# ---------------------------------------------------------------- sandbox

def parse_multipart(ctype, body):
    """(file name, bytes) of the part named "file", or None."""
    m = re.search(r'boundary="?([^";]+)"?', ctype or "")
    if not m or not ctype.lower().startswith("multipart/form-data"):
        return None
    delim = b"--" + m.group(1).encode("latin-1")
    for part in body.split(delim)[1:]:
        if part.startswith(b"--"):
            break
        if part.startswith(b"\r\n"):
            part = part[2:]
        head, sep, data = part.partition(b"\r\n\r\n")
        if not sep:
            continue
        if data.endswith(b"\r\n"):
            data = data[:-2]
        headers = head.decode("utf-8", "replace")
        disp = re.search(r'(?im)^content-disposition:\s*form-data;(.*)$', headers)
        if not disp or not re.search(r'\bname="file"', disp.group(1)):
            continue
        fn = re.search(r'\bfilename="([^"]*)"', disp.group(1))
        name = urllib.parse.unquote(fn.group(1)) if fn else ""
        return name, data
    return None


ADDR = re.compile(rb"(?<![A-Za-z0-9.-])((?:[A-Za-z0-9-]{1,63}\.)+(?:com|net|org|io|ru|cn|info|xyz|top|biz|"
                  rb"example|test|onion))(?![A-Za-z0-9-])")
IPV4 = re.compile(rb"(?<![0-9.])((?:25[0-5]|2[0-4]\d|1?\d?\d)(?:\.(?:25[0-5]|2[0-4]\d|1?\d?\d)){3})(?![0-9.])")
RISKY = [(rb"powershell", "Starts PowerShell", "it carries a PowerShell command line"),
         (rb"-enc", "Hides a command", "it passes an encoded command, a way to hide what runs"),
         (rb"cmd.exe /c", "Runs commands", "it runs commands through the Windows command prompt"),
         (rb"CurrentVersion\\Run", "Starts with Windows", "it writes itself into the Run key"),
         (rb"vssadmin delete shadows", "Deletes backups", "it removes Windows' shadow copies, as ransomware does")]


def file_type(data, name):
    if data[:2] == b"MZ":
        if len(data) >= 0x40:
            off = int.from_bytes(data[0x3C:0x40], "little")
            if data[off:off + 4] == b"PE\0\0" and len(data) >= off + 26:
                magic = int.from_bytes(data[off + 24:off + 26], "little")
                kind = "PE32+" if magic == 0x20B else "PE32"
                chars = int.from_bytes(data[off + 22:off + 24], "little")
                return "%s %s for Windows" % (kind, "DLL" if chars & 0x2000 else "executable")
        return "MS-DOS executable"
    if data[:4] == b"PK\x03\x04":
        return "ZIP archive"
    if data[:5] == b"%PDF-":
        return "PDF document"
    if data[:4] == b"\x7fELF":
        return "ELF executable"
    if data and all(32 <= c < 127 or c in (9, 10, 13) for c in data[:4096]):
        return "text"
    return "data"


def analyse(data, name):
    sha = hashlib.sha256(data).hexdigest()
    ftype = file_type(data, name)
    # Only runs of printable text can name an address or a command, as a
    # strings tool would find them; the rest is not searched.
    text = b"\n".join(re.findall(rb"[\x20-\x7e]{5,}", data))
    low = text.lower()
    domains = sorted({m.group(1).decode().lower() for m in ADDR.finditer(text)})[:20]
    hosts = sorted({m.group(1).decode() for m in IPV4.finditer(text)})[:20]
    behaviours = [{"name": n, "why": w} for pat, n, w in RISKY if pat.lower() in low]
    exe = ftype.startswith(("PE", "MS-DOS"))
    processes = []
    if exe:
        processes.append({"name": name or "sample.exe", "cmd": "C:\\Users\\Pebble\\Downloads\\" + (name or "sample.exe")})
    if b"powershell" in low:
        processes.append({"name": "powershell.exe", "cmd": "powershell.exe -NoProfile -WindowStyle Hidden"})
    if b"cmd.exe" in low:
        processes.append({"name": "cmd.exe", "cmd": "cmd.exe /c"})
    if domains or hosts:
        behaviours.append({"name": "Contacts the internet",
                           "why": "it names %d address%s to connect to" % (len(domains) + len(hosts),
                                                                          "" if len(domains) + len(hosts) == 1 else "es")})
    if EICAR in data:
        verdict, score, av, family = "malicious", 100, 92, "EICAR-Test-File"
        behaviours.insert(0, {"name": "Anti-virus test signature",
                              "why": "it carries the EICAR test string, which every scanner flags"})
        summary = "This is the harmless anti-virus test file, and every scanner treats it as malware."
    elif exe and len(behaviours) >= 2:
        verdict, score, av, family = "suspicious", 65, 12, ""
        summary = "It does several things that harmful programs do. Only run it if you trust where it came from."
    else:
        verdict, score, av, family = "no specific threat", 5 if exe else 0, 0, ""
        summary = "It ran without doing anything harmful that the sandbox could see."
    report = {"verdict": verdict, "summary": summary, "type": ftype, "score": score, "av": av,
              "behaviours": behaviours, "processes": processes, "network": {"domains": domains, "hosts": hosts},
              "screens": [], "link": "https://www.hybrid-analysis.com/sample/" + sha, "sha256": sha,
              "size": len(data)}
    if family:
        report["family"] = family
    return sha, report


def runs_left(store, acct):
    day = PLAN_RUNS[plan_key(acct["plan"])]
    week = day * WEEK_FACTOR
    now = int(time.time())
    with store.lock:
        d = store.db.execute("SELECT count(*) FROM runs WHERE account=? AND at>?", (acct["id"], now - 86400)).fetchone()[0]
        w = store.db.execute("SELECT count(*) FROM runs WHERE account=? AND at>?", (acct["id"], now - 7 * 86400)).fetchone()[0]
    return {"dayLeft": max(0, day - d), "dayLimit": day, "weekLeft": max(0, week - w), "weekLimit": week}


def submit(store, acct, name, data, run_seconds):
    """(status, reply) for one uploaded file."""
    if len(data) > FILE_LIMIT:
        return 413, {"error": "files up to 25 MB can be checked"}
    if not data:
        return 400, {"error": "that file is empty"}
    name = "".join(c for c in name.replace("\\", "/").split("/")[-1] if c.isprintable())[:200] or "file"
    sha = hashlib.sha256(data).hexdigest()
    with store.lock:
        seen = store.db.execute("SELECT job FROM analyses WHERE sha256=?", (sha,)).fetchone()
    if seen:
        job = seen[0]  # already analysed: no run used
    else:
        q = runs_left(store, acct)
        if q["dayLeft"] <= 0 or q["weekLeft"] <= 0:
            return 429, {"error": "you\u2019ve used today\u2019s sandbox runs" if q["dayLeft"] <= 0
                         else "you\u2019ve used this week\u2019s sandbox runs"}
        _, report = analyse(data, name)
        job = secrets.token_hex(8)
        import json as _json
        with store.lock:
            store.db.execute("INSERT INTO analyses (job, sha256, name, report, ready, created) VALUES (?,?,?,?,?,?)",
                             (job, sha, name, _json.dumps(report), time.time() + run_seconds, int(time.time())))
            store.db.execute("INSERT INTO runs (account, at) VALUES (?, ?)", (acct["id"], int(time.time())))
    return 200, {"id": new_report(store, acct, job, name)}


def new_report(store, acct, job, name):
    rid = secrets.token_hex(12)
    with store.lock:
        store.db.execute("INSERT INTO reports (id, account, job, name, created) VALUES (?,?,?,?,?)",
                         (rid, acct["id"], job, name, int(time.time())))
    return rid


def report(store, acct, rid):
    import json as _json
    with store.lock:
        row = store.db.execute(
            "SELECT r.name, a.report, a.ready FROM reports r JOIN analyses a ON a.job = r.job "
            "WHERE r.id=? AND r.account=?", (rid, acct["id"])).fetchone()
    if not row:
        return None
    name, rep, ready = row
    if time.time() < ready:
        return {"state": "running", "name": name}
    out = _json.loads(rep)
    out.update({"state": "done", "name": name})
    return out


def search(store, q):
    import json as _json
    q = q.strip()
    by_hash = bool(re.fullmatch(r"[0-9a-fA-F]{64}", q))
    with store.lock:
        if by_hash:
            rows = store.db.execute("SELECT job, sha256, name, report, created, ready FROM analyses WHERE sha256=?",
                                    (q.lower(),)).fetchall()
        else:
            like = "%" + q.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_") + "%"
            rows = store.db.execute("SELECT job, sha256, name, report, created, ready FROM analyses "
                                    "WHERE name LIKE ? ESCAPE '\\' ORDER BY created DESC LIMIT 20",
                                    (like,)).fetchall()
    results = []
    for job, sha, name, rep, created, ready in rows:
        r = _json.loads(rep)
        item = {"name": name, "verdict": r.get("verdict", ""), "score": r.get("score"), "av": r.get("av"),
                "family": r.get("family", ""), "sha256": sha,
                "when": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(created))}
        if time.time() >= ready:
            item["job"] = job
        results.append(item)
    return {"results": results, "byHash": by_hash}


def open_report(store, acct, job, sha, name):
    with store.lock:
        row = store.db.execute("SELECT name FROM analyses WHERE job=? AND sha256=?", (job, sha)).fetchone()
    if not row:
        return None
    return new_report(store, acct, job, name or row[0])
