// The companion page from the real companion process, started by the real
// dashboard when the switch goes on, served on the companion's own page host.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import { startStack, startBrowser, shots, watchErrors } from "./stack.mjs";

const sleep = ms => new Promise(r => setTimeout(r, ms));
let S, browser;
const petJson = () => JSON.parse(readFileSync(join(S.dirs.local, "HeronVPN", "pet.json"), "utf8"));
const petLog = () => readFileSync(join(S.dirs.local, "HeronVPN", "pet.log"), "utf8");
const petUp = async () => { try { await S.petHv("pet_state"); return true; } catch { return false; } };

before(async () => {
  S = await startStack({ pet: true });
  browser = await startBrowser();
  await S.signIn();
  await S.hv("hv_setting", "pet", "true");
  await S.until("the companion", petUp, 20000);
});
after(async () => {
  await browser?.close();
  if (await petUp()) await S.petHv("pet_hide").catch(() => {});
  await S?.stop();
});

const SIZE = { width: 180, height: 180 };
// The pictures come from the stand-in backend, whose made-up authority only these pages accept.
const open = async () => {
  const ctx = await browser.newContext({ viewport: SIZE, locale: "en-US", timezoneId: "UTC", ignoreHTTPSErrors: true });
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  await page.goto(S.petUrl());
  return { page, ctx, errors };
};
// The companion page with the chosen calls answered here rather than by the
// program; every call the page makes is recorded.
async function petPage({ state } = {}) {
  const ctx = await browser.newContext({ viewport: SIZE, locale: "en-US", timezoneId: "UTC", ignoreHTTPSErrors: true });
  const p = { ctx, page: await ctx.newPage(), calls: [], state };
  p.errors = watchErrors(p.page);
  // The page's own times of the last release and of each call it sends.
  await p.page.addInitScript(() => {
    window.__sent = [];
    const f = window.fetch;
    window.fetch = (u, o) => { window.__sent.push([String(u), performance.now()]); return f(u, o); };
    addEventListener("mouseup", () => { window.__up = performance.now(); }, true);
  });
  await p.page.route("**/hv/pet_*", async route => {
    const name = route.request().url().split("/hv/")[1];
    const args = JSON.parse(route.request().postData() || "[]");
    if (name === "pet_state") {
      if (!p.state) return route.continue();
      return route.fulfill({ contentType: "application/json", body: JSON.stringify(p.state) });
    }
    p.calls.push([name, ...args]);
    return route.fulfill({ contentType: "application/json", body: name === "pet_resize" ? "140" : "true" });
  });
  await p.page.goto(S.petUrl());
  await p.page.waitForSelector("#pet");
  return p;
}
const look = page => page.evaluate(() => {
  const pet = document.getElementById("pet"), img = document.getElementById("pebble");
  const cs = getComputedStyle(pet), menu = document.getElementById("menu");
  return { cls: pet.className, ring: cs.boxShadow, bg: cs.backgroundColor, src: img.getAttribute("src"), title: pet.title,
    theme: document.documentElement.dataset.theme, menuInk: getComputedStyle(menu.querySelector("button")).color,
    menuShown: !menu.hidden };
});
const settle = page => page.waitForTimeout(1000);  // one poll and the 0.3 s fade
const TAIL = " Drag to move, scroll to resize, double-click to open Tarn.";

test("the switch started the companion on its own page host; the page is its own", async () => {
  assert.match(petLog(), /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) on the page host$/);
  assert.equal(petJson().On, true);
  const { page, ctx, errors } = await open();
  assert.equal(await page.title(), "Pebble");
  const first = await page.evaluate(() => document.getElementById("pebble").getAttribute("src"));
  assert.ok(first.endsWith("/heron-sad.gif") && first.startsWith(S.api), first);
  // The dashboard's functions are not served here, nor the companion's without its token.
  const r = await fetch(S.petBase + "/hv/hv_state", { method: "POST", headers: { Authorization: "Bearer " + S.petToken }, body: "[]" });
  assert.equal(r.status, 400);
  const r2 = await fetch(S.petBase + "/hv/pet_state", { method: "POST", headers: { Authorization: "Bearer " + S.token }, body: "[]" });
  assert.equal(r2.status, 401);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("sad, happy and talking from the real heartbeat and state", async () => {
  const { page, ctx, errors } = await open();
  await settle(page);
  let v = await look(page);
  assert.equal(v.cls, "");
  assert.match(v.ring, /rgb\(155, 148, 136\).* 4px/);
  assert.equal(v.title, "Not protected. Tap to connect." + TAIL);
  assert.equal(v.theme, "paper");
  await page.screenshot({ path: join(shots, "pet", "page-sad-paper.png"), omitBackground: true });

  S.writeBeat({ pid: 1, server: "us-nyc-1", since: Math.floor(Date.now() / 1000) - 60, beat: Math.floor(Date.now() / 1000),
    error: "", notes: "", rx: 1, tx: 1, hs: Math.floor(Date.now() / 1000) });
  await page.waitForFunction(() => document.getElementById("pet").classList.contains("on"), null, { timeout: 4000 });
  await page.waitForTimeout(400);
  v = await look(page);
  assert.match(v.ring, /rgb\(47, 125, 79\).* 5px/);
  assert.ok(v.src.endsWith("/heron-happy.gif"), v.src);
  assert.equal(v.title, "Protected. Tap to disconnect." + TAIL);
  const state = await S.petHv("pet_state");
  assert.deepEqual(state, { connected: true, busy: false, server: "us-nyc-1", theme: "" });
  await page.screenshot({ path: join(shots, "pet", "page-happy-paper.png"), omitBackground: true });
  S.dropBeat();
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("busy wins over connected; themes; a picture is set only when it changes", async () => {
  const p = await petPage({ state: { connected: true, busy: true, server: "x", theme: "night" } });
  const { page } = p;
  await settle(page);
  let v = await look(page);
  assert.equal(v.cls, "busy");
  assert.match(v.ring, /rgb\(201, 162, 39\).* 4px/);
  assert.ok(v.src.endsWith("/heron-talk.gif"), v.src);
  assert.equal(v.title, "Working\u2026" + TAIL);
  assert.equal(v.bg, "rgb(31, 30, 27)");
  assert.equal(v.menuInk, "rgb(236, 230, 218)");
  await page.screenshot({ path: join(shots, "pet", "page-talk-night.png"), omitBackground: true });
  await page.evaluate(() => {
    window.__srcSets = 0;
    new MutationObserver(l => { window.__srcSets += l.length; }).observe(document.getElementById("pebble"), { attributeFilter: ["src"] });
  });
  await page.waitForTimeout(1800);  // two more polls with the same answer
  assert.equal(await page.evaluate(() => window.__srcSets), 0, "the same picture is not set again at every poll");
  p.state = { connected: true, busy: false, server: "x", theme: "night" };
  await page.waitForTimeout(1800);
  assert.equal(await page.evaluate(() => window.__srcSets), 1, "a new picture is set once");
  for (const [theme, bg, ink] of [["", "rgb(243, 239, 231)", "rgb(77, 72, 64)"], ["harbor", "rgb(21, 41, 60)", "rgb(236, 230, 218)"],
    ["moss", "rgb(244, 247, 242)", "rgb(77, 72, 64)"], ["plum", "rgb(46, 34, 49)", "rgb(236, 230, 218)"],
    ["lava", "rgb(243, 239, 231)", "rgb(77, 72, 64)"]]) {
    p.state = { connected: false, busy: false, server: "", theme };
    await settle(page);
    v = await look(page);
    assert.equal(v.bg, bg, theme);
    assert.equal(v.menuInk, ink, theme);
    assert.equal(v.theme, theme || "paper");
  }
  assert.deepEqual(p.errors, []);
  await p.ctx.close();
});

test("gestures: tap, wobble, drag, double-click, wheel, right-click during a press", async () => {
  const p = await petPage({ state: { connected: false, busy: false, server: "", theme: "" } });
  const { page } = p;
  const m = page.mouse, c = 90;
  const names = () => p.calls.map(x => x[0]);
  const reset = () => { p.calls.length = 0; };

  await m.move(c, c); await m.down(); await m.move(c + 3, c); await m.up();
  await S.until("the tap", () => p.calls.length, 3000);
  assert.deepEqual(names(), ["pet_toggle"], "a 3 px wobble is still a tap");
  // Timed by the page's clock, so a slow machine does not make it early.
  const waited = await page.evaluate(() => window.__sent.findLast(([u]) => u.endsWith("/hv/pet_toggle"))[1] - window.__up);
  assert.ok(waited >= 255, `the tap waits 260 ms, not ${waited}`);

  reset();
  await m.move(c, c); await m.down(); await m.move(c + 5, c); await m.up();
  await page.waitForTimeout(500);
  assert.deepEqual(names(), ["pet_drag"], "5 px drags and does not toggle");

  reset();
  await m.dblclick(c, c);
  await page.waitForTimeout(500);
  assert.deepEqual(names(), ["pet_open"], "a quick double-click opens Tarn without a toggle");

  reset();
  await m.move(c, c);
  await m.wheel(0, -100);
  await m.wheel(0, 100);
  await page.waitForTimeout(200);
  assert.deepEqual(p.calls, [["pet_resize", 12], ["pet_resize", -12]]);

  reset();
  await m.move(c, c); await m.down();
  await m.click(c, c, { button: "right" });
  assert.equal((await look(page)).menuShown, true);
  await m.up();
  await page.waitForTimeout(500);
  assert.deepEqual(names(), [], "the release after a right-click does nothing");
  await page.screenshot({ path: join(shots, "pet", "page-menu-paper.png"), omitBackground: true });
  assert.deepEqual(p.errors, []);
  await p.ctx.close();
});

test("the menu: Back calls nothing, the others their function, and clicks in it never tap", async () => {
  const p = await petPage({ state: { connected: false, busy: false, server: "", theme: "" } });
  const { page } = p;
  const openMenu = async () => { await page.mouse.click(90, 90, { button: "right" }); };
  const labels = await page.$$eval("#menu button", bs => bs.map(b => [b.textContent, b.dataset.action]));
  assert.deepEqual(labels, [["Pause 15 min", "pause"], ["Open Tarn", "open"], ["Hide Pebble", "hide"], ["Back", "close"]]);
  for (const [label, want] of [["Back", []], ["Pause 15 min", ["pet_pause"]], ["Open Tarn", ["pet_open"]], ["Hide Pebble", ["pet_hide"]]]) {
    p.calls.length = 0;
    await openMenu();
    await page.click(`#menu button:text-is("${label}")`);
    await page.waitForTimeout(450);
    assert.equal((await look(page)).menuShown, false, label);
    assert.deepEqual(p.calls.map(x => x[0]), want, label);
  }
  assert.deepEqual(p.errors, []);
  await p.ctx.close();
});

test("through the program: a wheel step resizes and saves, Hide switches off and ends the companion", async () => {
  const { page, ctx, errors } = await open();
  const before = petJson();
  assert.equal(await S.petHv("pet_resize", 12), before.Size);
  await S.until("the resize saved", () => petJson().Size === Math.min(360, before.Size + 12), 3000);
  await S.until("the toggle idle", async () => !(await S.petHv("pet_state")).busy, 3000);
  await page.mouse.click(90, 90, { button: "right" });
  await page.click('#menu button:text-is("Hide Pebble")');
  await S.until("the companion gone", async () => !(await petUp()), 4000);
  assert.equal(petJson().On, false);
  await S.until("the dashboard shows the switch off", async () => (await S.hv("hv_state")).settings.pet === false, 8000);
  assert.deepEqual(errors, []);
  await ctx.close();
});
