// Pictures of every section in every theme, connected and not, plus the sign-in
// and driver-missing views, into build/screenshots/pages/ for review by eye.
// Each picture is as tall as its section, so nothing below the fold is missed.
// Each is also read back: it must show the theme's background, the section's
// heading and state drawn where the page has them, and differ from its siblings.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { startBrowser, openPage, shots } from "./stack.mjs";
import { pageHost, standIn, snapshot, beats, assistantFilled, THEMES, SECTIONS } from "./snapshots.mjs";
import { surveyor, rgb, near } from "./png.mjs";

const out = join(shots, "pages");
let W = 1280, H = 860;
const now = Math.floor(Date.now() / 1000);
let browser, host, P, pictures;

before(async () => {
  rmSync(out, { recursive: true, force: true });
  mkdirSync(out, { recursive: true });
  host = await pageHost();
  pictures = surveyor();
  browser = await startBrowser();
  P = await openPage(browser, host.url, { init: standIn, viewport: { width: W, height: H } });
  await P.page.waitForFunction(() => [...document.images].every(i => i.complete));
});
after(async () => {
  await browser?.close();
  await host?.close();
  await pictures?.close();
});
// A script error, a fault the page logged or a picture that fails its checks
// fails the case it happened in.
afterEach(async () => {
  await checked();
  assert.deepEqual(P.errors.splice(0), []);
});

const show = v => P.page.evaluate(s => { window.__snap = s; return tick(); }, v);
const settle = () => P.page.evaluate(() => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))));

const HEADINGS = { home: "This computer is out in the open", locs: "Locations", sight: "What Sites See", chat: "Ask Pebble",
  sandbox: "Sandbox", link: "Link check", plans: "Plans", settings: "Settings" };
const CONNECTED = { "#home h1": "Protected through Frankfurt", "#go": "Disconnect" };
// What a section must show, by selector: its heading, and on home the state's button.
const expect = (id, connected) => ({ [`#${id} h1`]: HEADINGS[id], ...(id === "home" ? { "#go": "Connect" } : {}),
  ...(id === "home" && connected ? CONNECTED : {}) });

// The checks on a picture wait for the picture to be read; a test awaits them
// before comparing pictures, and at its end.
let pending = [];
const checked = async () => { const p = pending; pending = []; await Promise.all(p); };
// The pictures' digests and background colours, by name.
const taken = new Map();

// Grows the window to the content's height, takes the picture, and reports
// anything wider than its column (text cut off or pushed sideways). `view` is the
// section or view shown, `marks` the selectors and the texts they must show.
async function shoot(name, { scroller, view, marks }) {
  await P.page.setViewportSize({ width: W, height: H });
  const tall = await P.page.evaluate(sel => {
    const e = sel ? document.querySelector(sel) : document.scrollingElement;
    return e.scrollHeight + (innerHeight - e.clientHeight);
  }, scroller);
  if (tall > H) await P.page.setViewportSize({ width: W, height: tall });
  await settle();
  // What the page shows as the picture is taken: the views and sections on
  // screen, the marks' texts and places, and a strip of bare background (left of
  // the section in its pane, or of the box in a view of its own).
  const seen = await P.page.evaluate(([view, sels, scroller]) => {
    const box = e => { const r = e.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; };
    const col = scroller ? document.querySelector(scroller) : document.body;
    const v = document.querySelector(view), inPane = v.matches("#pane > section");
    const holder = box(inPane ? v.parentElement : v), content = box(inPane ? v : v.querySelector(".box"));
    return {
      shown: [...document.querySelectorAll("body > .view, #pane > section")].filter(e => e.checkVisibility()).map(e => e.id),
      bg: getComputedStyle(document.body).backgroundColor,
      // A mark's place is that of its text, not of its whole box.
      marks: sels.map(s => {
        const e = document.querySelector(s), r = document.createRange();
        if (!e) return null;
        r.selectNodeContents(e);
        return { text: e.textContent, box: box(r), shown: e.checkVisibility() };
      }),
      strip: { x: holder.x + 4, y: content.y, w: content.x - holder.x - 8, h: Math.min(content.h, innerHeight - content.y) },
      content,
      wide: Math.max(0, col.scrollWidth - col.clientWidth),
    };
  }, [view, Object.keys(marks), scroller]);
  const png = await P.page.screenshot({ path: join(out, name + ".png") });
  assert.equal(seen.wide, 0, name + ": content wider than the window by " + seen.wide + " px");

  const id = view.slice(1), want = view.startsWith("#v") ? [id] : ["vApp", id];
  assert.deepEqual(seen.shown, want, name + ": what is on screen");
  Object.entries(marks).forEach(([sel, text], i) => {
    assert.ok(seen.marks[i]?.shown, `${name}: ${sel} is shown`);
    assert.equal(seen.marks[i].text, text, `${name}: ${sel}`);
  });
  assert.ok(seen.strip.w > 4 && seen.strip.h > 4, name + ": a strip of background beside the content");
  const regions = { strip: seen.strip };
  seen.marks.forEach((m, i) => { regions[i] = m.box; });
  const check = pictures.survey(png, { regions, digest: seen.content }).then(got => {
    // Not blank: no one colour fills the picture.
    assert.ok(got.whole.share < 0.99 && got.whole.colours > 100, `${name}: a blank picture (${JSON.stringify(got.whole)})`);
    // The theme's background, as the page's style has it, is what the picture shows.
    const strip = got.regions.strip;
    assert.ok(strip.share > 0.9 && near(strip.colour, rgb(seen.bg)), `${name}: background ${strip.colour} (${strip.share}) where the page has ${seen.bg}`);
    // Each mark is drawn: text over its ground, not an empty patch.
    Object.keys(marks).forEach((sel, i) => {
      const r = got.regions[i];
      assert.ok(r.share < 0.9 && r.colours >= 3, `${name}: ${sel} is not drawn (${JSON.stringify(r)})`);
    });
    taken.set(name, { digest: got.digest, bg: strip.colour.join() });
  });
  check.catch(() => {}); // seen by the test's await, not left unhandled meanwhile
  pending.push(check);
}

// Pictures of one group that must all differ from one another.
function distinct(names, what) {
  const seen = new Map();
  for (const n of names) {
    const v = taken.get(n)?.[what];
    assert.ok(v, n + " was taken");
    assert.ok(!seen.has(v), `${n} shows the same ${what} as ${seen.get(v)}`);
    seen.set(v, n);
  }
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
      await shoot(`${label}-${theme}-${state}`, { scroller: "#pane", view: "#" + id, marks: expect(id, state === "connected") });
    }
  }
  await P.page.evaluate(() => go("home"));
  await checked();
  // Every section looks its own, and every theme has its own background.
  for (const theme of THEMES) distinct(SECTIONS.map(([, label]) => `${label}-${theme}-${state}`), "digest");
  for (const [, label] of SECTIONS) distinct(THEMES.map(theme => `${label}-${theme}-${state}`), "bg");
}

test("every section, disconnected", async () => {
  await sections("disconnected", theme => snapshot({ now, theme }));
});

test("every section, connected with a minute of traffic", async () => {
  const v0 = snapshot({ now, connected: true });
  for (const b of beats(v0, now)) await show(b);
  assert.match(await P.page.textContent("#scale"), /^Using [\d.]+ of 85 Mbps available$/);
  await sections("connected", theme => snapshot({ now, theme, connected: true }));
  assert.equal(await P.page.textContent("#title"), "Protected through Frankfurt");
  // Home differs from its disconnected picture (when that test ran too).
  for (const theme of THEMES) {
    const off = taken.get(`home-${theme}-disconnected`);
    if (off) assert.notEqual(taken.get(`home-${theme}-connected`).digest, off.digest, theme + ": home looks the same connected");
  }
});

const FILLED_SECTIONS = [["chat", "ask-pebble"], ["sandbox", "sandbox"], ["link", "link-check"]];
const FILLED = { chat: { "#chatLog .bub.me": "Is public Wi‑Fi safe with Tarn?" }, sandbox: { "#sbOut h2": "Don’t open this file" },
  link: { "#lkOut h2": "Don’t open this" } };
test("the assistant sections filled, in every theme", async () => {
  for (const theme of THEMES) {
    const v = snapshot({ now, theme, extra: assistantFilled() });
    for (const [id, label] of FILLED_SECTIONS) {
      await P.page.setViewportSize({ width: W, height: H });
      await P.page.evaluate(s => go(s), id);
      await show(v);
      // Past the typing of the newest answer, if any.
      await P.page.waitForTimeout(50);
      await shoot(`${label}-${theme}-filled`, { scroller: "#pane", view: "#" + id, marks: { [`#${id} h1`]: HEADINGS[id], ...FILLED[id] } });
    }
  }
  await P.page.evaluate(() => go("home"));
  await checked();
  for (const [, label] of FILLED_SECTIONS) distinct(THEMES.map(theme => `${label}-${theme}-filled`), "bg");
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
      await shoot(`${label}-paper-connected-${name}`, { scroller: "#pane", view: "#" + id, marks: expect(id, true) });
    }
  }
  W = 1280; H = 860;
  await P.page.evaluate(() => go("home"));
});

const SIGNIN = { "#vLogin h1": "Sign in and I’ll look after this whole computer.", "#loginBtn": "Sign in" };
test("sign-in and driver-missing views in every theme", async () => {
  for (const theme of THEMES) {
    // Signed out, the page keeps the theme it last had.
    await show(snapshot({ now, theme }));
    await show(snapshot({ now, theme, extra: { signedIn: false } }));
    assert.equal(await P.page.isVisible("#vLogin"), true);
    await shoot(`signin-${theme}`, { view: "#vLogin", marks: SIGNIN });
    await show(snapshot({ now, theme, extra: { signedIn: false, error: "That e-mail and password don’t match." } }));
    await shoot(`signin-error-${theme}`, { view: "#vLogin", marks: { ...SIGNIN, "#loginErr": "That e-mail and password don’t match." } });
    await show(snapshot({ now, theme, extra: { wireguard: false } }));
    assert.equal(await P.page.isVisible("#vDriver"), true);
    await shoot(`driver-missing-${theme}`, { view: "#vDriver", marks: { "#vDriver h1": "I can’t find my tunnel driver.", "#recheck": "Check again" } });
  }
  await checked();
  for (const view of ["signin", "signin-error", "driver-missing"]) distinct(THEMES.map(theme => `${view}-${theme}`), "bg");
  for (const theme of THEMES) distinct([`signin-${theme}`, `signin-error-${theme}`], "digest");
});
