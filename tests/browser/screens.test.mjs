// Pictures of every section in every theme, connected and not, plus the sign-in
// and driver-missing views, into build/screenshots/pages/ for review by eye.
// Each picture is as tall as its section, so nothing below the fold is missed.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, rmSync, statSync } from "node:fs";
import { join } from "node:path";
import { startBrowser, openPage, shots } from "./stack.mjs";
import { pageHost, standIn, snapshot, beats, assistantFilled, THEMES, SECTIONS } from "./snapshots.mjs";

const out = join(shots, "pages");
let W = 1280, H = 860;
const now = Math.floor(Date.now() / 1000);
let browser, host, P;

before(async () => {
  rmSync(out, { recursive: true, force: true });
  mkdirSync(out, { recursive: true });
  host = await pageHost();
  browser = await startBrowser();
  P = await openPage(browser, host.url, { init: standIn, viewport: { width: W, height: H } });
  await P.page.waitForFunction(() => [...document.images].every(i => i.complete));
});
after(async () => {
  await browser?.close();
  await host?.close();
});

const show = v => P.page.evaluate(s => { window.__snap = s; return tick(); }, v);
const settle = () => P.page.evaluate(() => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))));

// Grows the window to the content's height, takes the picture, and reports
// anything wider than its column (text cut off or pushed sideways).
async function shoot(name, scroller) {
  await P.page.setViewportSize({ width: W, height: H });
  const tall = await P.page.evaluate(sel => {
    const e = sel ? document.querySelector(sel) : document.scrollingElement;
    return e.scrollHeight + (innerHeight - e.clientHeight);
  }, scroller);
  if (tall > H) await P.page.setViewportSize({ width: W, height: tall });
  await settle();
  const file = join(out, name + ".png");
  await P.page.screenshot({ path: file });
  assert.ok(statSync(file).size > 10000, name + " is a real picture");
  const wide = await P.page.evaluate(sel => {
    const e = sel ? document.querySelector(sel) : document.body;
    return e.scrollWidth > e.clientWidth ? e.scrollWidth - e.clientWidth : 0;
  }, scroller);
  assert.equal(wide, 0, name + ": content wider than the window by " + wide + " px");
}

async function sections(state, snap) {
  for (const theme of THEMES) {
    const v = snap(theme);
    for (const [id, label] of SECTIONS) {
      // The window's real size while rendering: What Sites See reports the screen.
      await P.page.setViewportSize({ width: W, height: H });
      await P.page.evaluate(s => go(s), id);
      await show(v);
      assert.equal(await P.page.getAttribute("html", "data-theme"), theme);
      assert.equal(await P.page.isVisible("#" + id), true, id);
      await shoot(`${label}-${theme}-${state}`, "#pane");
    }
  }
  await P.page.evaluate(() => go("home"));
}

test("every section, disconnected", async () => {
  await sections("disconnected", theme => snapshot({ now, theme }));
  assert.deepEqual(P.errors, []);
});

test("every section, connected with a minute of traffic", async () => {
  const v0 = snapshot({ now, connected: true });
  for (const b of beats(v0, now)) await show(b);
  assert.match(await P.page.textContent("#scale"), /^Using [\d.]+ of 85 Mbps available$/);
  await sections("connected", theme => snapshot({ now, theme, connected: true }));
  assert.equal(await P.page.textContent("#title"), "Protected through Frankfurt");
  assert.deepEqual(P.errors, []);
});

test("the assistant sections filled, in every theme", async () => {
  for (const theme of THEMES) {
    const v = snapshot({ now, theme, extra: assistantFilled() });
    for (const [id, label] of [["chat", "ask-pebble"], ["sandbox", "sandbox"], ["link", "link-check"]]) {
      await P.page.setViewportSize({ width: W, height: H });
      await P.page.evaluate(s => go(s), id);
      await show(v);
      // Past the typing of the newest answer, if any.
      await P.page.waitForTimeout(50);
      await shoot(`${label}-${theme}-filled`, "#pane");
    }
  }
  await P.page.evaluate(() => go("home"));
  assert.deepEqual(P.errors, []);
});

// The page has layouts for narrow (up to 1080 px) and wide (from 1400 px) windows.
test("narrow and wide windows", async () => {
  const v = snapshot({ now, connected: true });
  for (const [w, h, name] of [[1000, 760, "narrow"], [1680, 1050, "wide"]]) {
    W = w; H = h;
    for (const [id, label] of [["home", "home"], ["locs", "locations"], ["plans", "plans"]]) {
      await P.page.setViewportSize({ width: W, height: H });
      await P.page.evaluate(s => go(s), id);
      await show(v);
      await shoot(`${label}-paper-connected-${name}`, "#pane");
    }
  }
  W = 1280; H = 860;
  await P.page.evaluate(() => go("home"));
  assert.deepEqual(P.errors, []);
});

test("sign-in and driver-missing views in every theme", async () => {
  for (const theme of THEMES) {
    // Signed out, the page keeps the theme it last had.
    await show(snapshot({ now, theme }));
    await show(snapshot({ now, theme, extra: { signedIn: false } }));
    assert.equal(await P.page.isVisible("#vLogin"), true);
    await shoot(`signin-${theme}`);
    await show(snapshot({ now, theme, extra: { signedIn: false, error: "That e-mail and password don’t match." } }));
    await shoot(`signin-error-${theme}`);
    await show(snapshot({ now, theme, extra: { wireguard: false } }));
    assert.equal(await P.page.isVisible("#vDriver"), true);
    await shoot(`driver-missing-${theme}`);
  }
  assert.deepEqual(P.errors, []);
});
