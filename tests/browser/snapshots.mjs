// Realistic snapshots for the page with stand-in bound functions, and a loopback
// host for the page file and the mascot pictures (file:// pages cannot load them).
import { createServer } from "node:http";
import { readFileSync, readdirSync, mkdtempSync, rmSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const top = resolve(fileURLToPath(new URL(".", import.meta.url)), "../..");
// HERON_PAGE: another copy of the page, to set figures side by side.
export const PAGE = process.env.HERON_PAGE || join(top, "desktop/ui/pages/dashboard.html");

export const THEMES = ["paper", "night", "harbor", "moss", "plum"];
// Section id on the page, and the name the pictures carry.
export const SECTIONS = [["home", "home"], ["locs", "locations"], ["sight", "what-sites-see"], ["chat", "ask-pebble"],
  ["sandbox", "sandbox"], ["link", "link-check"], ["plans", "plans"], ["settings", "settings"]];

export async function pageHost() {
  const pics = mkdtempSync(join(tmpdir(), "tarn-pics-"));
  execFileSync("python3", [join(top, "devstack/mascot.py"), pics]);
  const gifs = new Map(readdirSync(pics).map(f => ["/" + f, readFileSync(join(pics, f))]));
  rmSync(pics, { recursive: true, force: true });
  const html = readFileSync(PAGE);
  const srv = createServer((q, r) => {
    const path = new URL(q.url, "http://x").pathname;
    if (path === "/") { r.writeHead(200, { "content-type": "text/html; charset=utf-8" }); r.end(html); return; }
    const g = gifs.get(path);
    if (g) { r.writeHead(200, { "content-type": "image/gif" }); r.end(g); return; }
    r.writeHead(404); r.end();
  });
  await new Promise(ok => srv.listen(0, "127.0.0.1", ok));
  return { url: "http://127.0.0.1:" + srv.address().port + "/", close: () => new Promise(ok => srv.close(ok)) };
}

// Stand-in bound functions: hv_state hands out window.__snap.
export const standIn = () => {
  window.__snap = null;
  window.hv_state = () => Promise.resolve(window.__snap);
  for (const n of ["hv_pick", "hv_connect", "hv_disconnect", "hv_refresh", "hv_homewifi", "hv_setting", "hv_pause", "hv_speedtest",
    "hv_clear", "hv_open", "hv_login", "hv_logout", "hv_chat", "hv_chatclear", "hv_credits", "hv_link", "hv_sandbox",
    "hv_sbsearch", "hv_sbopen", "hv_sbquota"])
    window[n] = () => Promise.resolve(true);
};

const CITIES = [
  ["de-fra", "Frankfurt", "Germany", "DE"], ["us-nyc", "New York", "United States", "US"], ["gb-lon", "London", "United Kingdom", "GB"],
  ["nl-ams", "Amsterdam", "Netherlands", "NL"], ["fr-par", "Paris", "France", "FR"], ["us-lax", "Los Angeles", "United States", "US"],
  ["jp-tyo", "Tokyo", "Japan", "JP"], ["sg-sin", "Singapore", "Singapore", "SG"], ["ca-tor", "Toronto", "Canada", "CA"],
  ["au-syd", "Sydney", "Australia", "AU"], ["se-sto", "Stockholm", "Sweden", "SE"], ["br-sao", "São Paulo", "Brazil", "BR"],
];

// n servers with pings (the last two not answered yet) and spread loads.
export function servers(n) {
  const list = [], pings = {};
  for (let i = 0; i < n; i++) {
    const [id, city, country, cc] = CITIES[i % CITIES.length], k = Math.floor(i / CITIES.length);
    const s = { id: id + "-" + (k + 1), city: k ? city + " " + (k + 1) : city, country, cc, load: (i * 37 + 2) % 97 };
    list.push(s);
    if (i < n - 2) pings[s.id] = 18 + (i * 53) % 240;
  }
  return { servers: list, pings };
}

const day = (now, back) => new Date((now - back * 86400) * 1000).toISOString().slice(0, 10);
export function week(now) {
  const gb = [1.24, 0.86, 0, 2.31, 0.42, 1.67, 0.58];
  return gb.map((g, i) => ({ day: day(now, 6 - i), down: Math.round(g * 0.88e9), up: Math.round(g * 0.12e9) }));
}
export function sessions(now, n, list) {
  return [...Array(n)].map((_, i) => {
    const s = list[(i * 5) % list.length], start = now - 5400 - i * 20000;
    return { server: s.id, city: i === 3 ? "" : s.city, cc: s.cc, start, end: start + 600 + (i * 977) % 9000, bytes: 40e6 + (i * 311e6) % 2.2e9 };
  });
}
const direct = now => ({ ip: "198.51.100.7", city: "Portland", country: "US", org: "Cascade Fiber Internet", asn: 64500,
  tz: "America/Los_Angeles", colo: "SEA", at: now - 1800 });
const viaVpn = now => ({ ip: "203.0.113.24", city: "Frankfurt am Main", country: "DE", org: "Tarn Networks GmbH", asn: 64511,
  tz: "Europe/Berlin", colo: "FRA", at: now - 240 });

// A signed-in snapshot; connected adds the tunnel, its speed test and the VPN reading.
export function snapshot({ now, theme = "paper", connected = false, nServers = 8, nSessions = 10, extra = {} }) {
  const { servers: list, pings } = servers(nServers);
  const v = {
    signedIn: true, wireguard: true, email: "sam.rivera@example.com", plan: "plus", connected: false, verified: false, busy: "", error: "",
    server: "", ip: "198.51.100.7", since: 0, servers: list, version: "2.8.0", rx: 0, tx: 0, beat: 0, handshake: 0, pings,
    settings: { theme, wifiAuto: true, startUp: true, pet: true }, localNet: true, block: "malware",
    speed: { via: "", at: now - 7200, down: 112.4, up: 21.3 }, base: { at: now - 7200, down: 112.4, up: 21.3 },
    usage: week(now), ssid: "Maple Street", homeWifi: true, connectMs: 0, pausedUntil: 0,
    sessions: sessions(now, nSessions, list), directSight: direct(now), vpnSight: null,
  };
  if (connected) Object.assign(v, {
    connected: true, verified: true, server: list[0].id, ip: "203.0.113.24", since: now - 3725, beat: now, handshake: now - 14,
    rx: 1_184_220_000, tx: 162_480_000, connectMs: 2140, speed: { via: list[0].id, at: now - 3700, down: 84.6, up: 17.9 },
    ssid: "Harbour Café", homeWifi: false, vpnSight: viaVpn(now),
  });
  return Object.assign(v, extra);
}

// The minute of heartbeats before `now`, so the live graph has a curve to draw.
export function beats(v, now) {
  const out = [];
  let rx = v.rx - 60 * 6e6, tx = v.tx - 60 * 0.8e6;
  for (let i = 0; i <= 60; i++) {
    const down = 38 + 26 * Math.sin(i / 6) + 12 * Math.sin(i / 2.3), upr = 5 + 3 * Math.sin(i / 4 + 1);
    rx += down * 1e6 / 8; tx += upr * 1e6 / 8;
    out.push({ ...v, beat: now - 60 + i, rx: Math.round(rx), tx: Math.round(tx) });
  }
  return out;
}

// The assistant sections with something in them: a conversation, a finished
// report with every part, search results and a link verdict.
export function assistantFilled() {
  return {
    chat: [
      { role: "user", text: "Is public Wi‑Fi safe with Tarn?" },
      { role: "assistant", text: "Public Wi‑Fi is fine with Tarn on: everything you send goes through the tunnel, so the network’s owner only sees scrambled traffic." },
      { role: "user", text: "And the café’s login page?" },
      { role: "error", text: "couldn’t reach Tarn. Check your internet connection" },
    ],
    chatBusy: false,
    credits: { left: 1234, limit: 5000 },
    sandboxQuota: { dayLeft: 4, dayLimit: 5, weekLeft: 21, weekLimit: 25 },
    sandboxFind: { byHash: false, results: [
      { name: "invoice_march.exe", verdict: "malicious", score: 100, av: 92, family: "EICAR-Test-File", when: "2026-12-14T09:12:44Z", job: "a1", sha256: "ab".repeat(32) },
      { name: "setup-helper.exe", verdict: "suspicious", score: 0, when: "2026-12-01T17:00:00Z", job: "b2", sha256: "cd".repeat(32) },
      { name: "notes.txt", verdict: "", sha256: "ef".repeat(32) },
    ] },
    sandbox: {
      state: "done", name: "invoice_march.exe", verdict: "malicious", type: "PE32+ executable for Windows", score: 100, av: 92,
      family: "EICAR-Test-File", summary: "This is the harmless anti-virus test file, and every scanner treats it as malware.",
      behaviours: [{ name: "Anti-virus test signature", why: "it carries the EICAR test string, which every scanner flags" },
        { name: "Contacts the internet", why: "it names 2 addresses to connect to" }, { name: "Starts with Windows" }],
      processes: [{ name: "invoice_march.exe", cmd: "C:\\Users\\Pebble\\Downloads\\invoice_march.exe" }, { name: "powershell.exe", cmd: "" }],
      network: { domains: ["c2.badware.example"], hosts: ["203.0.113.50"] },
      screens: [], link: "https://www.hybrid-analysis.com/sample/" + "ab".repeat(32),
    },
    link: { verdict: "danger", summary: "Don’t open this link. It shows the signs of a scam or malware site.",
      reasons: ["It looks like paypal.com but isn’t: the site is really paypa1.com."], good: ["It uses https, so the page arrives encrypted."],
      url: "https://paypa1.com/verify/account-update-required-now?session=8f2b1c9d0e7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c", url0: "paypa1.com/verify" },
  };
}
