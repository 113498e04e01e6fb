// The real page from the real dashboard process, with the stand-in backend.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startStack, startBrowser, openPage, shots, EMAIL } from "./stack.mjs";

const key = b => Buffer.alloc(32, b).toString("base64");
const NASTY = '<img src=x onerror="window.__owned=1">';
const NODES = [
  { id: "de-fra-1", city: "Frankfurt", country: "Germany", cc: "DE", endpoint: "127.0.0.1", port: 51820, pubkey: key(1), online: true, load: 57 },
  { id: "us-nyc-1", city: "New York", country: "United States", cc: "US", endpoint: "127.0.0.1", port: 51821, pubkey: key(2), online: true, load: 2 },
  { id: "xx-bad-1", city: NASTY, country: "<b>Nowhere</b>", cc: "<i>", endpoint: "127.0.0.1", port: 51822, pubkey: key(3), online: true, load: 80 },
];
const now = Math.floor(Date.now() / 1000);
const SEED = {
  "sessions.json": [{ server: "de-fra-1", city: "Frankfurt", cc: "DE", start: now - 7200, end: now - 7200 + 3725, bytes: 123456789 }],
};

let S, browser;
before(async () => {
  S = await startStack({ nodes: NODES, seed: SEED });
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  await S?.stop();
});

const visible = (page, sel) => page.locator(sel).isVisible();
// Each test after the sign-in one starts signed in, also when run alone.
async function appPage() {
  if (!(await S.hv("hv_state")).signedIn) await S.signIn();
  const p = await openPage(browser, S.url());
  await p.page.waitForSelector("#vApp", { state: "visible" });
  return p;
}

test("outside the app the page rests on the sign-in view, quietly", async () => {
  const { page, ctx, errors } = await openPage(browser, S.url(false));
  await page.waitForSelector("#vLogin", { state: "visible" });
  await page.waitForTimeout(1800); // a couple of poll periods
  assert.equal(await visible(page, "#vApp"), false);
  assert.equal(await page.evaluate(() => typeof window.hv_state), "undefined");
  // Typing and submitting does nothing and breaks nothing.
  await page.fill("#em", "someone@example.com");
  await page.fill("#pw", "x");
  await page.click("#loginBtn");
  await page.waitForTimeout(300);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("sign-in: a wrong password shows the backend's message; the demo account opens the app", async () => {
  const { page, ctx, errors } = await openPage(browser, S.url());
  await page.waitForSelector("#vLogin", { state: "visible" });
  // The token left the address bar but the page still reaches the program.
  assert.equal(new URL(page.url()).hash, "");
  await page.screenshot({ path: join(shots, "signin.png") });

  await page.fill("#em", EMAIL);
  await page.fill("#pw", "not-the-password");
  await page.press("#pw", "Enter");
  await page.waitForFunction(() => document.getElementById("loginErr").textContent !== "", null, { timeout: 20000 });
  const shown = await page.textContent("#loginErr");
  assert.equal(shown, (await S.hv("hv_state")).error);
  assert.match(shown, /don’t match/);
  assert.equal(await page.inputValue("#pw"), "", "the password field is emptied");
  assert.equal(await page.textContent("#loginBtn"), "Sign in");

  await page.fill("#pw", S.password);
  await page.click("#loginBtn");
  await page.waitForSelector("#vApp", { state: "visible", timeout: 30000 });
  assert.equal(await visible(page, "#vLogin"), false);
  assert.equal(await page.textContent("#email"), EMAIL);
  await page.waitForFunction(() => document.querySelectorAll("#locList .loc").length === 3);
  await page.screenshot({ path: join(shots, "home.png") });
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("navigation buttons and keyboard shortcuts switch sections", async () => {
  const { page, ctx, errors } = await appPage();
  const shownSection = () => page.evaluate(() => [...document.querySelectorAll("#pane > section")].filter(s => !s.hidden).map(s => s.id));
  for (const [keys, id] of [["Control+2", "locs"], ["Control+3", "chat"], ["Control+4", "link"], ["Control+5", "plans"], ["Control+6", "settings"], ["Control+1", "home"]]) {
    await page.keyboard.press(keys);
    assert.deepEqual(await shownSection(), [id], keys);
  }
  await page.click('nav [data-go="sight"]');
  assert.deepEqual(await shownSection(), ["sight"]);
  assert.equal(await page.getAttribute('nav [data-go="sight"]', "class"), "cur");
  await page.waitForSelector("#sightNetwork tr");
  assert.equal(await page.locator("#sightBrowser tr").count(), 9);
  await page.click('nav [data-go="chat"]');
  assert.match(await page.textContent("#chat"), /Hi! I’m Pebble\. Ask me anything/);
  await page.click('nav [data-go="home"]');
  await page.click("#where [data-go-to=locs]");
  assert.deepEqual(await shownSection(), ["locs"]);
  await page.screenshot({ path: join(shots, "locations.png") });
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("server texts are shown as text, never as markup", async () => {
  const { page, ctx, errors } = await appPage();
  await page.keyboard.press("Control+2");
  const row = page.locator("#locList .loc", { hasText: "onerror" });
  await row.waitFor();
  assert.equal(await row.locator("b").first().textContent(), NASTY);
  assert.match(await row.textContent(), /<b>Nowhere<\/b>/);
  assert.equal(await page.locator("#locList img, #locList i:not(.meter i)").count(), 0);
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("locations: sorted by ping, picking one and going back to automatic", async () => {
  const { page, ctx, errors } = await appPage();
  await page.keyboard.press("Control+2");
  await page.waitForFunction(() => document.querySelectorAll("#locList .loc").length === 3);
  assert.equal(await page.textContent("#autoBtn"), "In use");
  assert.equal(await page.isDisabled("#autoBtn"), true);
  const ny = page.locator("#locList .loc", { hasText: "New York" });
  assert.match(await ny.textContent(), /Quiet, 2%/);
  assert.equal(await ny.locator(".meter i").getAttribute("style"), "width:3%");

  await ny.locator("button", { hasText: "Connect here" }).click();
  await S.until("the pick", async () => (await S.hv("hv_state")).server === "us-nyc-1");
  assert.equal(await page.locator("#home").isVisible(), true, "the home section opens");
  await page.keyboard.press("Control+2");
  await page.waitForFunction(() => document.getElementById("autoBtn").textContent === "Use automatic");
  assert.match(await ny.textContent(), /your pick/);
  await page.click("#autoBtn");
  await S.until("automatic", async () => (await S.hv("hv_state")).server === "");
  await page.waitForFunction(() => document.getElementById("autoBtn").textContent === "In use");
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("recent connections and clearing history", async () => {
  const { page, ctx, errors } = await appPage();
  const first = page.locator("#sessList li").first();
  await page.waitForFunction(() => /Frankfurt/.test(document.getElementById("sessList").textContent));
  assert.match(await first.textContent(), /1:02:05/);
  assert.match(await first.textContent(), /123 MB/);
  await page.keyboard.press("Control+6");
  await page.click("#clearHist");
  assert.equal(await page.textContent("#clearHist"), "Cleared");
  await S.until("history cleared", async () => !((await S.hv("hv_state")).sessions || []).length);
  await page.waitForFunction(() => document.getElementById("clearHist").textContent === "Clear history", null, { timeout: 4000 });
  await page.keyboard.press("Control+1");
  await page.waitForFunction(() => document.getElementById("sessList").textContent === "Your connections will show up here.");
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("theme switch through settings", async () => {
  const { page, ctx, errors } = await appPage();
  await page.keyboard.press("Control+6");
  // Read in the same task as the click: a poll answer from before it may still repaint the old theme.
  const applied = await page.evaluate(() => { document.querySelector('.theme[data-id="night"]').click(); return document.documentElement.dataset.theme; });
  assert.equal(applied, "night");
  await S.until("the theme saved", async () => (await S.hv("hv_state")).settings.theme === "night");
  await page.waitForTimeout(1000); // later polls keep it
  assert.equal(await page.getAttribute("html", "data-theme"), "night");
  assert.equal(await page.getAttribute('.theme[data-id="night"]', "aria-pressed"), "true");
  await page.screenshot({ path: join(shots, "settings-night.png") });
  await page.click('.theme[data-id="paper"]');
  await S.until("paper again", async () => (await S.hv("hv_state")).settings.theme === "paper");
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("a live heartbeat shows the connected state, and its end the open one", async () => {
  await S.hv("hv_pick", "de-fra-1");
  const { page, ctx, errors } = await appPage();
  let rx = 0, tx = 0;
  const beat = () => {
    const t = Math.floor(Date.now() / 1000);
    rx += 2_500_000; tx += 400_000;
    S.writeBeat({ pid: process.pid, server: "de-fra-1", since: t - 100, beat: t, rx, tx, hs: t - 5 });
  };
  beat();
  const timer = setInterval(beat, 1000);
  try {
    await page.waitForFunction(() => document.getElementById("go").textContent === "Disconnect", null, { timeout: 10000 });
    assert.match(await page.textContent("#dotTxt"), /^(Protected|Connected, checking)$/);
    assert.equal(await page.textContent("#title"), "Protected through Frankfurt");
    assert.equal(await page.getAttribute("#title span", "class"), "cty cty-de");
    assert.equal(await page.isVisible("#pauseBtn"), true);
    // The watch may have measured a baseline by now, which adds what is available.
    await page.waitForFunction(() => /^Using [\d.]+ (of [\d.]+ )?Mbps( available)?$/.test(document.getElementById("scale").textContent) &&
      document.getElementById("scale").textContent !== "Using 0.0 Mbps", null, { timeout: 8000 });
    assert.match(await page.textContent("#sData2"), /down, .* up$/);
    assert.match(await page.textContent("#where"), /Germany.*Tunnel healthy, last check-in \d+ seconds ago\./);
    await page.screenshot({ path: join(shots, "home-connected.png") });
    // Copy address puts the address on the clipboard and says so.
    await ctx.grantPermissions(["clipboard-read", "clipboard-write"]);
    const ip = await page.getAttribute("#copyIp", "data-ip");
    assert.ok(ip);
    await page.click("#copyIp");
    await page.waitForFunction(() => document.getElementById("copyIp").textContent === "Copied", null, { timeout: 3000 });
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), ip);
    await page.waitForFunction(() => document.getElementById("copyIp").textContent === "Copy address", null, { timeout: 4000 });
  } finally {
    clearInterval(timer);
  }
  S.dropBeat();
  await page.waitForFunction(() => document.getElementById("go").textContent === "Connect", null, { timeout: 10000 });
  assert.equal(await page.textContent("#dotTxt"), "Not protected");
  assert.equal(await page.textContent("#scale"), "Connect to see live traffic");
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("mascots rest on a still frame in their place; activity, a new mood and reduced motion", async () => {
  if (!(await S.hv("hv_state")).signedIn) await S.signIn();
  S.dropBeat();
  // The pictures load here, as in the program's window.
  const { page, ctx, errors } = await openPage(browser, S.url(), { trustBackend: true });
  await page.waitForSelector("#vApp", { state: "visible" });
  const loaded = () => page.waitForFunction(() => ["#buddy", ".brand img"].every(s => {
    const i = document.querySelector(s); return i.complete && i.naturalWidth > 0 && !i.classList.contains("gone");
  }), null, { timeout: 10000 });
  // Where each mascot shows: the picture, or the still that stands in its place.
  const shown = () => page.evaluate(() => ["#buddy", ".brand img"].map(s => {
    const i = document.querySelector(s), c = i.previousSibling && i.previousSibling.__still === i ? i.previousSibling : null;
    const r = (c || i).getBoundingClientRect();
    return { still: !!c, img: getComputedStyle(i).display !== "none", box: [r.x, r.y, r.width, r.height].map(Math.round) };
  }));
  await loaded();
  await page.waitForFunction(() => restTimer > 0);
  const playing = await shown();
  assert.deepEqual(playing.map(m => [m.still, m.img]), [[false, true], [false, true]]);
  // The play time runs out (the page's own timer, called at once here).
  await page.evaluate(() => { clearTimeout(restTimer); restAll(); });
  const resting = await shown();
  assert.deepEqual(resting.map(m => [m.still, m.img]), [[true, false], [true, false]]);
  assert.deepEqual(resting.map(m => m.box), playing.map(m => m.box), "the still takes the picture's exact place");
  // Resting again keeps the one still.
  await page.evaluate(() => restAll());
  assert.equal(await page.locator("#buddy ~ canvas, canvas + #buddy").count(), 1);
  // The pointer wakes them, and the play time starts again.
  await page.mouse.move(400, 300);
  await page.waitForFunction(() => !document.querySelector("img.rest"));
  assert.deepEqual((await shown()).map(m => [m.still, m.img]), [[false, true], [false, true]]);
  assert.ok(await page.evaluate(() => restTimer > 0));
  // A new mood plays while the others rest: connecting makes the buddy happy.
  await page.evaluate(() => { clearTimeout(restTimer); restAll(); });
  const t = Math.floor(Date.now() / 1000);
  S.writeBeat({ pid: process.pid, server: "de-fra-1", since: t - 100, beat: t, rx: 1, tx: 1, hs: t - 5 });
  try {
    await page.waitForFunction(() => /heron-happy\.gif$/.test(document.getElementById("buddy").src) && !document.querySelector("img.rest"), null, { timeout: 10000 });
  } finally {
    S.dropBeat();
  }
  // With reduced motion they rest as soon as they have loaded.
  await page.emulateMedia({ reducedMotion: "reduce" });
  await loaded();
  await page.waitForFunction(() => document.querySelectorAll("img.rest").length >= 2, null, { timeout: 5000 });
  assert.deepEqual(errors, []);
  await ctx.close();
});

test("the program's page logs a render pass that throws, and the next poll redraws", async () => {
  const { page, ctx, errors } = await appPage();
  // One answer that throws wherever the pass reads it, then the program's again.
  await page.evaluate(() => {
    const real = window.hv_state;
    window.hv_state = () => {
      window.hv_state = real;
      return Promise.resolve(new Proxy({}, { get: (_, k) => { if (k === "then") return undefined; throw new Error("unreadable snapshot"); } }));
    };
    return tick();
  });
  assert.equal(errors.length, 1);
  assert.match(errors[0], /^console: render pass: Error: unreadable snapshot/);
  await page.evaluate(() => { document.getElementById("email").textContent = ""; });
  await page.waitForFunction(email => document.getElementById("email").textContent === email, EMAIL, { timeout: 3000 });
  assert.equal(errors.length, 1);
  await ctx.close();
});

test("sign-out returns to the sign-in view", async () => {
  const { page, ctx, errors } = await appPage();
  await page.click("#out");
  await page.waitForSelector("#vLogin", { state: "visible", timeout: 20000 });
  assert.equal(await page.locator("#sightNetwork tr").count(), 0);
  assert.deepEqual(errors, []);
  await ctx.close();
});
