// The page's render pass against fixed snapshots: a stand-in hv_state hands
// the page whatever the case needs, and the other bound functions are recorded.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { pathToFileURL, fileURLToPath } from "node:url";
import { startBrowser, openPage } from "./stack.mjs";

const html = join(fileURLToPath(new URL(".", import.meta.url)), "../../desktop/ui/pages/dashboard.html");
const now = Math.floor(Date.now() / 1000);
const SERVERS = [
  { id: "de-fra-1", city: "Frankfurt", country: "Germany", cc: "DE", load: 57 },
  { id: "us-nyc-1", city: "New York", country: "United States", cc: "US", load: 80 },
  { id: "gb-lon-1", city: "London", country: "United Kingdom", cc: "GB", load: 2 },
  { id: "sg-sin-1", city: "Singapore", country: "Singapore", cc: "", load: 10 },
];
const base = extra => ({
  signedIn: true, wireguard: true, email: "a@b.example", plan: "free", connected: false, verified: false, busy: "", error: "",
  server: "", ip: "198.51.100.7", since: 0, servers: SERVERS, version: "2.8.0", rx: 0, tx: 0, beat: 0, handshake: 0,
  pings: {}, settings: { theme: "paper" }, localNet: false, block: "none", speed: {}, base: {}, usage: null, ssid: "",
  homeWifi: false, connectMs: 0, pausedUntil: 0, sessions: null, ...extra,
});

const init = () => {
  window.__snap = null;
  window.__calls = [];
  window.hv_state = () => Promise.resolve(window.__snap);
  for (const n of ["hv_pick", "hv_connect", "hv_disconnect", "hv_refresh", "hv_homewifi", "hv_setting", "hv_pause"])
    window[n] = (...a) => { window.__calls.push([n, ...a]); return Promise.resolve(true); };
};

let browser, P;
before(async () => {
  browser = await startBrowser();
  P = await openPage(browser, pathToFileURL(html).href, { init });
});
after(async () => { await browser?.close(); });
// A script error or a fault the page logged fails the case it happened in.
afterEach(() => { assert.deepEqual(P.errors.splice(0), []); });

const show = snap => P.page.evaluate(s => { window.__snap = s; window.__calls = []; return tick(); }, snap);
const text = sel => P.page.textContent(sel);
const calls = () => P.page.evaluate(() => window.__calls);

test("formatters", async () => {
  const got = await P.page.evaluate(() => [dur(59), dur(3600), dur(-3), dur(61.9), bytes(99999999), bytes(999999999), bytes(499),
    bytes(1.5e9), bytes(0), fmtMbps(9.96), fmtMbps(99.5), fmtMbps(9.94), fmtMbps(0)]);
  assert.deepEqual(got, ["0:59", "1:00:00", "0:00", "1:01", ["100.0", "MB"], ["1000", "MB"], ["0", "KB"],
    ["1.50", "GB"], ["0", "KB"], "10.0", "100", "9.9", "0.0"]);
});

test("the snapshot picks exactly one view", async () => {
  const views = () => P.page.evaluate(() => ["vLogin", "vDriver", "vApp"].filter(id => !document.getElementById(id).hidden));
  await show(base({ signedIn: false, busy: "Signing in…", error: "ignored while busy? no: shown" }));
  assert.deepEqual(await views(), ["vLogin"]);
  assert.equal(await text("#loginBtn"), "Signing in…");
  assert.equal(await P.page.isDisabled("#loginBtn"), true);
  await show(base({ wireguard: false }));
  assert.deepEqual(await views(), ["vDriver"]);
  await P.page.click("#recheck");
  assert.deepEqual(await calls(), [["hv_refresh"]]);
  await show(base());
  assert.deepEqual(await views(), ["vApp"]);
});

test("busy: the home error line is empty and the main button waits", async () => {
  await show(base({ busy: "Digging the tunnel to Frankfurt…", error: "old failure" }));
  assert.equal(await text("#err"), "");
  assert.equal(await text("#go"), "One moment…");
  assert.equal(await P.page.isDisabled("#go"), true);
  assert.equal(await text("#say"), "Digging the tunnel to Frankfurt…");
  await P.page.keyboard.press("Control+k");
  assert.deepEqual(await calls(), [], "Ctrl+K does nothing while busy");
  await show(base({ error: "The tunnel didn’t start: no adapter", server: "de-fra-1" }));
  assert.equal(await text("#err"), "The tunnel didn’t start: no adapter");
  await P.page.keyboard.press("Control+K");
  assert.deepEqual(await calls(), [["hv_connect", "de-fra-1"]]);
});

test("a dead tunnel's block: not protected, and the main button and Ctrl+K disconnect", async () => {
  const err = "The tunnel stopped unexpectedly. The internet is blocked to keep this computer out of sight until you connect again or press Disconnect.";
  await show(base({ blocked: true, error: err, server: "de-fra-1" }));
  assert.equal(await text("#dotTxt"), "Not protected");
  assert.equal(await text("#title"), "The internet is blocked");
  assert.equal(await text("#err"), err);
  assert.equal(await text("#go"), "Disconnect");
  assert.equal(await P.page.isVisible("#againBtn"), true);
  assert.match(await text("#where"), /no website gets to see it/);
  await P.page.screenshot({ path: join(fileURLToPath(new URL(".", import.meta.url)), "../../build/screenshots/home-blocked.png") });
  await P.page.click("#go");
  await P.page.keyboard.press("Control+k");
  await P.page.click("#againBtn");
  assert.deepEqual(await calls(), [["hv_disconnect"], ["hv_disconnect"], ["hv_connect", "de-fra-1"]]);
  // Lifted: the open state again, with Connect.
  await show(base({ server: "de-fra-1" }));
  assert.equal(await text("#go"), "Connect");
  assert.equal(await P.page.isVisible("#againBtn"), false);
  await P.page.keyboard.press("Control+k");
  assert.deepEqual(await calls(), [["hv_connect", "de-fra-1"]]);
});

test("plan speed line and plan list", async () => {
  const cases = [
    { plan: "plus", base: {}, line: "Your Plus plan: up to 350 Mbps (your speed + 250 Mbps, until your normal speed is measured).", cur: 2 },
    { plan: "Pro", base: { at: now, down: 200, up: 20 }, line: "Your Pro plan: up to 1200 Mbps (your speed + 1 Gbps).", cur: 4, speed: "Up to 1.2 Gbps" },
    { plan: "unlimited", base: {}, line: "Your Unlimited plan has no speed limit.", cur: 5 },
    { plan: "", base: {}, line: "Your Free plan: up to 150 Mbps (your speed + 50 Mbps, until your normal speed is measured).", cur: 0 },
    { plan: "gold", base: {}, line: "Your Gold plan: up to 150 Mbps (your speed + 50 Mbps, until your normal speed is measured).", cur: 0 },
  ];
  for (const c of cases) {
    await show(base({ plan: c.plan, base: c.base }));
    assert.equal(await text("#planSpeed"), c.line, c.plan);
    const rows = await P.page.$$eval("#planList .plan", rs => rs.map(r => ({ cur: r.classList.contains("cur"), act: r.querySelector(".act").textContent,
      primary: !!r.querySelector(".btn.primary"), speed: r.children[2].querySelector("b").textContent })));
    assert.equal(rows.findIndex(r => r.cur), c.cur, c.plan);
    assert.equal(rows[c.cur].act, "Your plan");
    rows.forEach((r, i) => assert.equal(r.act, i < c.cur ? "" : i === c.cur ? "Your plan" : "Upgrade", c.plan + " row " + i));
    if (c.cur < 5) assert.equal(rows[c.cur + 1].primary, true);
    if (c.speed) assert.equal(rows[4].speed, c.speed);
  }
  assert.match(await text("#plansLead"), /^You’re on Free\. /);
});

test("speed test block", async () => {
  await show(base({ speed: { via: "de-fra-1", at: now, down: 80, up: 9 }, base: { at: now, down: 100, up: 10 } }));
  assert.equal(await text("#stLead"), "Through Frankfurt: 80% of your normal 100 Mbps.");
  assert.equal(await text("#stGo"), "Run again");
  await show(base({ speed: { via: "de-fra-1", at: now, down: 80, up: 9 } }));
  assert.equal(await text("#stLead"), "Through Frankfurt.");
  await show(base({ speed: { via: "gone-1", at: now, down: 80, up: 9 } }));
  assert.equal(await text("#stLead"), "Through the tunnel.");
  await show(base({ speed: { running: true, stage: "Testing upload…", down: 55.2 } }));
  assert.equal(await text("#stDown"), "55");
  assert.equal(await text("#stUp"), "–");
  assert.equal(await text("#stLead"), "Testing upload…");
  // A press while one runs asks for one more, once.
  assert.equal(await text("#stGo"), "Run another after this one");
  assert.equal(await P.page.isDisabled("#stGo"), false);
  assert.equal(await text("#sDownPct"), "Testing upload…");
  await show(base({ speed: { running: true, stage: "Testing upload… Another test follows.", down: 55.2 } }));
  assert.equal(await text("#stLead"), "Testing upload… The next test follows.");
  assert.equal(await text("#stGo"), "Next test queued");
  assert.equal(await P.page.isDisabled("#stGo"), true);
  assert.equal(await text("#sDownPct"), "Testing upload…");
  // A test the tunnel came or went during is neither the tunnel's figure nor the bare connection's.
  await show(base({ connected: true, server: "de-fra-1", speed: { via: "de-fra-1", at: now, down: 30, up: 9, mixed: true },
    base: { at: now, down: 100, up: 10 } }));
  assert.equal(await text("#stLead"), "The tunnel changed during this test; run it again for a clean reading.");
  assert.equal(await text("#stDown"), "30");
  assert.equal(await text("#sDown"), "–");
  assert.equal(await text("#sDownPct"), "Run the speed test for a reading");
});

test("locations: ping order, words and load", async () => {
  await P.page.click('nav [data-go="locs"]');
  await show(base({ pings: { "de-fra-1": 140, "us-nyc-1": 40, "gb-lon-1": 40 }, server: "gb-lon-1" }));
  const rows = await P.page.$$eval("#locList .loc", rs => rs.map(r => r.textContent));
  assert.deepEqual(rows.map(r => r.match(/Frankfurt|New York|London|Singapore/)[0]), ["New York", "London", "Frankfurt", "Singapore"]);
  assert.match(rows[0], /40 msSnappy/);
  assert.match(rows[0], /Very busy, 80%/);
  assert.match(rows[1], /United Kingdom, your pick/);
  assert.match(rows[2], /140 msFar away/);
  assert.match(rows[3], /–Checking/);
  assert.equal(await P.page.$eval("#locList .loc:nth-child(2) .cc", e => e.textContent), "GB");
  assert.equal(await P.page.$eval("#locList .loc:nth-child(4) .cc", e => e.textContent), "··");
  assert.equal(await text("#autoBtn"), "Use automatic");
  await P.page.click("#locList .loc:nth-child(3) button");
  await P.page.waitForFunction(() => window.__calls.length === 2);
  assert.deepEqual(await calls(), [["hv_pick", "de-fra-1"], ["hv_connect", "de-fra-1"]]);
  await show(base({ busy: "Getting this PC ready…", servers: null }));
  assert.equal(await text("#locList"), "No servers are online right now. Pebble will list them as soon as one answers.");
  await P.page.click('nav [data-go="home"]');
});

// What one poll writes to the document, as [nearest id, attribute or "text" or "children"]
// pairs. The clock stands still from the first call until clockOn(), also for
// the page's own polls in between, so texts that follow it stay put.
const writes = snap => P.page.evaluate(s => {
  const recs = [], mo = new MutationObserver(l => recs.push(...l));
  if (!window.__clock) { const t0 = Date.now(); window.__clock = Date.now; Date.now = () => t0; }
  mo.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
  window.__snap = s;
  return tick().then(() => {
    recs.push(...mo.takeRecords());
    mo.disconnect();
    return recs.map(r => {
      const t = r.target.nodeType === 1 ? r.target : r.target.parentElement;
      return [t.closest("[id]").id, r.type === "attributes" ? r.attributeName : r.type === "characterData" ? "text" : "children"];
    });
  });
}, snap);
const clockOn = () => P.page.evaluate(() => { if (window.__clock) Date.now = window.__clock; window.__clock = null; });

test("an unchanged snapshot leaves the document untouched; a changed one writes only what changed", async tc => {
  tc.after(clockOn);
  const t = Math.floor(Date.now() / 1000);
  const live = extra => base({ connected: true, verified: true, server: "de-fra-1", ip: "203.0.113.9", since: t - 300, beat: t - 1,
    rx: 40_000_000, tx: 4_000_000, handshake: t - 20, pings: { "de-fra-1": 30, "us-nyc-1": 90, "gb-lon-1": 40 },
    speed: { via: "de-fra-1", at: t - 200, down: 80, up: 9 }, base: { at: t - 900, down: 100, up: 10 },
    usage: [...Array(7)].map((_, i) => ({ day: "2026-03-0" + (i + 1), down: i * 1e6, up: i * 1e5 })),
    sessions: [...Array(3)].map((_, i) => ({ server: "us-nyc-1", city: "New York", cc: "US", start: t - 9000 - i * 4000, end: t - 8000 - i * 4000, bytes: 1e6 * (i + 1) })),
    ...extra });
  for (const section of ["home", "locs"]) {
    await P.page.click(`nav [data-go="${section}"]`);
    await writes(live());
    assert.deepEqual(await writes(live()), [], section + ": connected, same heartbeat");
    await writes(base());
    assert.deepEqual(await writes(base()), [], section + ": not connected");
  }
  await P.page.click('nav [data-go="home"]');
  await writes(live());
  const cases = [
    ["one ping", live({ pings: { "de-fra-1": 30, "us-nyc-1": 90, "gb-lon-1": 45 } }), [["locList", "text"]]],
    ["the next heartbeat", live({ pings: { "de-fra-1": 30, "us-nyc-1": 90, "gb-lon-1": 45 }, beat: t, rx: 46_000_000, tx: 4_500_000 }),
      [["sData", "text"], ["sData2", "text"], ["scale", "text"]]],
    ["a server's city", live({ pings: { "de-fra-1": 30, "us-nyc-1": 90, "gb-lon-1": 45 }, beat: t, rx: 46_000_000, tx: 4_500_000,
      servers: SERVERS.map(s => s.id === "us-nyc-1" ? { ...s, city: "Newark" } : s) }), [["locList", "text"]]],
  ];
  for (const [what, snap, want] of cases) assert.deepEqual((await writes(snap)).sort(), want, what);
  // Rows are kept, not rebuilt: the same row element now shows the new city.
  assert.match(await P.page.$eval("#locList .loc:nth-child(3)", r => r.textContent), /Newark/);
  // Hidden or minimised: the polls go on, the render waits for the window to show.
  await P.page.evaluate(() => Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" }));
  assert.deepEqual(await writes(live({ busy: "Getting this PC ready…" })), []);
  assert.equal(await text("#busy"), "");
  await P.page.evaluate(() => { delete document.visibilityState; document.dispatchEvent(new Event("visibilitychange")); });
  assert.equal(await text("#busy"), "Getting this PC ready…");
  await show(base());
});

test("week chart, recent connections", async () => {
  const days = [...Array(7)].map((_, i) => ({ day: "2026-03-0" + (i + 1), down: 0, up: 0 }));
  const sessions = [...Array(10)].map((_, i) => ({ server: "de-fra-1", city: i ? "Frankfurt" : "", cc: "DE", start: now - 4000, end: now - 4000 + 59, bytes: 499 }));
  await show(base({ usage: days, sessions }));
  const week = await P.page.$$eval("#week .day", ds => ds.map(d => [d.querySelector(".n").textContent, d.querySelector(".d").textContent]));
  assert.equal(week.length, 7);
  assert.ok(week.every(([n]) => n === ""));
  assert.equal(week[6][1], "Today");
  assert.equal(week[0][1], "Sun");
  assert.match(await text("#wkLead"), /shows up here/);
  const list = await P.page.$$eval("#sessList li", ls => ls.map(l => l.textContent));
  assert.equal(list.length, 8);
  assert.match(list[0], /^de-fra-1/);
  assert.match(list[1], /0:590 KB$/);
  days[6].down = 1_500_000_000;
  await show(base({ usage: days }));
  assert.equal(await text("#wkLead"), "1.50 GB went through Pebble’s tunnel in the last 7 days. Kept on this computer only.");
  assert.equal(await text("#sessList"), "Your connections will show up here.");
});

test("What Sites See tables", async () => {
  await P.page.click('nav [data-go="sight"]');
  await show(base({ directSight: { ip: "2001:db8::1", city: "", country: "US", org: "Home", asn: 0, tz: "", colo: "PDX", at: now } }));
  const rows = await P.page.$$eval("#sightNetwork tr", rs => rs.map(r => [...r.children].map(c => c.textContent)));
  const row = name => rows.find(r => r[0] === name);
  assert.deepEqual(row("IP version"), ["IP version", "IPv6", "—"]);
  assert.deepEqual(row("Network number"), ["Network number", "Unavailable", "—"]);
  assert.deepEqual(row("Approximate city"), ["Approximate city", "Unavailable", "—"]);
  assert.equal(rows[0][2], "Waiting for a verified VPN connection");
  // An unchanged table is left alone, so a selection in it survives the polls.
  const same = await P.page.evaluate(() => { const r = document.querySelector("#sightNetwork tr"); return tick().then(() => r === document.querySelector("#sightNetwork tr")); });
  assert.equal(same, true);
  await show(base({ signedIn: false }));
  assert.equal(await P.page.locator("#sightNetwork tr").count(), 0);
  await show(base());
  assert.equal(await P.page.$eval("#sightNetwork tr td", td => td.textContent), "Waiting for a reading with Tarn off");
  await P.page.click('nav [data-go="home"]');
});

test("pause and tunnel health", async () => {
  await show(base({ pausedUntil: Math.floor(Date.now() / 1000) + 61 }));
  assert.equal(await text("#title"), "Paused");
  assert.equal(await text("#sub"), "Pebble reconnects by himself in 2 min, or press Connect now.");
  await show(base({ pausedUntil: now - 1 }));
  assert.equal(await text("#title"), "This computer is out in the open");
  for (const [age, want] of [[59, "Tunnel healthy, last check-in 59 seconds ago."], [150, "Tunnel healthy, last check-in 3 min ago."],
    [180, "No check-in for 3 min. Try reconnecting."]]) {
    const got = await P.page.evaluate(a => health({ handshake: Date.now() / 1000 - a }), age);
    assert.equal(got, want, String(age));
  }
  assert.equal(await P.page.evaluate(() => health({ handshake: 0 })), "Checking the tunnel…");
});

test("settings controls follow the snapshot and send their keys", async () => {
  await P.page.click('nav [data-go="settings"]');
  await show(base({ ssid: "", settings: { theme: "paper", wifiAuto: true, pet: true }, block: "malware", localNet: true }));
  assert.equal(await text("#wifiName"), "Not on Wi‑Fi right now");
  assert.equal(await P.page.isVisible("#wifiHome"), false);
  assert.deepEqual(await P.page.$$eval("#block button", bs => bs.map(b => b.getAttribute("aria-pressed"))), ["false", "true", "false"]);
  assert.equal(await P.page.isChecked("#stLan"), true);
  assert.equal(await P.page.isChecked("#stPet"), true);
  assert.equal(await P.page.isChecked("#stStart"), false);
  await show(base({ ssid: "Café <Corner>", homeWifi: false, settings: { theme: "paper", startUp: true } }));
  assert.equal(await P.page.isChecked("#stStart"), true);
  assert.equal(await text("#wifiName"), "This Wi‑Fi: Café <Corner>");
  assert.equal(await text("#wifiHome"), "Mark as home");
  await P.page.click("#wifiHome");
  await P.page.click("#block button[data-level=ads]");
  await P.page.click("#stLan");
  await P.page.click("#stFlies");
  await P.page.click("#stStart");
  // Read in the same task as the click: the next poll repaints the stand-in's theme.
  const applied = await P.page.evaluate(() => { document.querySelector('.theme[data-id="harbor"]').click(); return document.documentElement.dataset.theme; });
  assert.equal(applied, "harbor", "applied at once");
  assert.deepEqual(await calls(), [["hv_homewifi", true], ["hv_setting", "block", "ads"], ["hv_setting", "localNet", "on"],
    ["hv_setting", "fireflies", "false"], ["hv_setting", "startUp", "false"], ["hv_setting", "theme", "harbor"]]);
  await P.page.screenshot({ path: join(fileURLToPath(new URL(".", import.meta.url)), "../../build/screenshots/settings.png") });
  await P.page.click('nav [data-go="home"]');
});

test("right-click menu only in input fields; fireflies only on dark themes", async () => {
  const prevented = sel => P.page.$eval(sel, e => !e.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true })));
  await show(base({ signedIn: false }));
  assert.equal(await prevented("#em"), false);
  assert.equal(await prevented("#loginBtn"), true);
  // Whether the canvas shows flies once it has settled: a change of the motion
  // wish reaches the page at some later frame, so this waits a while for `want`.
  const lit = want => P.page.waitForFunction(want => {
    const c = document.getElementById("flies"), d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    let a = 0; for (let i = 3; i < d.length; i += 4) a += d[i];
    return a > 0 === want;
  }, want, { polling: "raf", timeout: 3000 }).then(() => want, () => !want);
  await show(base({ settings: { theme: "paper" } }));
  assert.equal(await lit(false), false);
  await show(base({ settings: { theme: "night" } }));
  assert.equal(await lit(true), true);
  // The frame loop stops while the flies may not fly, and the reduced-motion wish stops them too.
  const looping = () => P.page.evaluate(() => !!(flyRaf || flyTimer));
  await P.page.emulateMedia({ reducedMotion: "reduce" });
  assert.equal(await lit(false), false);
  assert.equal(await looping(), false);
  await P.page.emulateMedia({ reducedMotion: "no-preference" });
  assert.equal(await lit(true), true);
  assert.equal(await looping(), true);
  // At rest (the mascots' play time over) the flies keep flying at a lower
  // frame rate; activity brings the full rate back.
  const frames = () => P.page.evaluate(async () => {
    const seen = new Set();
    for (const end = performance.now() + 1000; performance.now() < end; await new Promise(r => setTimeout(r, 10))) seen.add(flyLast);
    return seen.size - 1;
  });
  await P.page.evaluate(() => { clearTimeout(restTimer); restAll(); });
  await frames();
  const resting = await frames();
  assert.ok(resting >= 1 && resting <= 7, `${resting} frames in a second at rest`);
  await P.page.mouse.move(317, 213);
  assert.equal(await P.page.evaluate(() => flyResting), false);
  await show(base({ settings: { theme: "night", noFireflies: true } }));
  assert.equal(await lit(false), false);
  assert.equal(await looping(), false);
});

test("a render pass that throws and a bound call that fails are logged for the checks; the page carries on", async () => {
  // A snapshot that throws wherever the pass reads it (but is no promise-like).
  const unreadable = () => P.page.evaluate(() => {
    window.__snap = new Proxy({}, { get: (_, k) => { if (k === "then") return undefined; throw new Error("unreadable snapshot"); } });
  });
  const hidden = on => P.page.evaluate(on => {
    if (on) Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
    else { delete document.visibilityState; document.dispatchEvent(new Event("visibilitychange")); }
  }, on);
  const faults = () => P.errors.splice(0);
  for (const [how, run] of [
    ["a poll", async () => { await unreadable(); await P.page.evaluate(() => tick()); }],
    ["the window showing again", async () => { await hidden(true); await unreadable(); await P.page.evaluate(() => tick()); await hidden(false); }],
  ]) {
    await show(base());
    await run();
    await P.page.evaluate(() => { window.__snap = null; });
    const seen = faults();
    assert.ok(seen.length >= 1, how + ": nothing logged");
    for (const e of seen) assert.match(e, /^console: render pass: Error: unreadable snapshot/, how);
  }
  for (const how of ["rejects", "throws"]) {
    await show(base({ wireguard: false }));
    await P.page.evaluate(how => {
      window.__kept = window.hv_refresh;
      window.hv_refresh = how === "rejects" ? () => Promise.reject(new Error("refused")) : () => { throw new Error("refused"); };
    }, how);
    await P.page.click("#recheck");
    // Past the settling of the call, so its log has come through.
    await P.page.evaluate(() => new Promise(r => setTimeout(r)).then(() => { window.hv_refresh = window.__kept; }));
    const seen = faults();
    assert.equal(seen.length, 1, how);
    assert.match(seen[0], /^console: hv_refresh failed: Error: refused/, how);
  }
  // Still drawing: the next good snapshot shows as ever.
  await show(base({ server: "de-fra-1", pausedUntil: 0 }));
  assert.equal(await text("#title"), "This computer is out in the open");
  assert.equal(await P.page.isVisible("#vApp"), true);
});
