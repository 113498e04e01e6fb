// The assistant sections' render pass against fixed snapshots, with every
// bound call recorded: typing, the busy guards, credits, search results, the
// report card and the link card, and what is accepted from the backend.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { startBrowser, openPage } from "./stack.mjs";
import { pageHost, snapshot, assistantFilled } from "./snapshots.mjs";

const now = Math.floor(Date.now() / 1000);
const init = () => {
  window.__snap = null;
  window.__calls = [];
  window.hv_state = () => Promise.resolve(window.__snap);
  for (const n of ["hv_chat", "hv_chatclear", "hv_credits", "hv_link", "hv_sandbox", "hv_sbsearch", "hv_sbopen", "hv_sbquota",
    "hv_setting", "hv_refresh"])
    window[n] = (...a) => { window.__calls.push([n, ...a]); return Promise.resolve(true); };
};
let browser, host, P;
before(async () => {
  host = await pageHost();
  browser = await startBrowser();
  P = await openPage(browser, host.url, { init });
});
after(async () => { await browser?.close(); await host?.close(); });
// A script error or a fault the page logged fails the case it happened in.
afterEach(() => { assert.deepEqual(P.errors.splice(0), []); });

const show = extra => P.page.evaluate(s => { window.__snap = s; return tick(); }, snapshot({ now, extra }));
// The text at `sel` right after the render, before any timer of the page runs.
const showThen = (extra, sel) => P.page.evaluate(([s, sel]) => { window.__snap = s; return tick().then(() => document.querySelector(sel).textContent); },
  [snapshot({ now, extra }), sel]);
const LAST = "#chatLog .bub.pb:last-child .txt";
const calls = () => P.page.evaluate(() => { const c = window.__calls; window.__calls = []; return c; });
const text = sel => P.page.textContent(sel);
const go = id => P.page.evaluate(s => go(s), id);

test("first render asks once for credits and allowance; credit line and allowance line", async () => {
  await show({ chat: null, credits: null, sandboxQuota: null });
  await show({ chat: null, credits: null, sandboxQuota: null });
  const c = await calls();
  assert.deepEqual(c.filter(x => x[0] === "hv_credits" || x[0] === "hv_sbquota").sort(), [["hv_credits"], ["hv_sbquota"]]);
  for (const [credits, want] of [[{ left: 1234, limit: 5000 }, "1,234 of 5,000 Pebble credits left this month"],
    [{ left: 3, limit: 0 }, ""], [{ left: 3 }, ""]]) {
    await show({ credits });
    assert.equal(await text("#credLine"), want);
  }
  await show({ sandboxQuota: { dayLeft: 0, dayLimit: 1, weekLeft: 4, weekLimit: 5 } });
  assert.equal(await text("#sbQuota"), "0 of 1 left today, 4 of 5 this week");
  await show({ sandboxQuota: { dayLeft: 0, dayLimit: 0 } });
  assert.equal(await text("#sbQuota"), "");
  assert.deepEqual((await calls()).filter(x => x[0] === "hv_credits" || x[0] === "hv_sbquota"), []);
});

test("chat: greeting and chips, busy guards, typing word by word, clear and type again", async () => {
  await go("chat");
  await show({ chat: null, chatBusy: false });
  assert.match(await text("#chatLog"), /^Hi! I’m Pebble\./);
  assert.equal(await P.page.locator("#chips .chip").count(), 4);
  assert.equal(await P.page.isVisible("#chips"), true);

  const asked = [{ role: "user", text: "hi" }];
  await show({ chat: asked, chatBusy: true });
  assert.equal(await P.page.isVisible("#chips"), false);
  assert.match(await text("#chatLog"), /Pebble is thinking…$/);
  assert.equal(await P.page.isDisabled("#chatGo"), true);
  await calls();
  await P.page.fill("#chatIn", "another");
  await P.page.press("#chatIn", "Enter");
  assert.equal(await P.page.inputValue("#chatIn"), "another", "kept while busy");
  await P.page.evaluate(() => document.querySelector("#chips .chip").click());
  assert.deepEqual(await calls(), []);

  // Five words, one every 55 ms, then whole with the happy picture, also on later polls.
  const answer = { role: "assistant", text: "one two three four five" };
  // Every text the bubble shows, watched from before the render, so a busy machine misses none.
  const seen = await P.page.evaluate(([s, whole]) => new Promise(r => {
    const out = [], mo = new MutationObserver(() => {
      const t = document.querySelector("#chatLog .bub.pb:last-child .txt")?.textContent;
      if (t != null && t !== out.at(-1)) out.push(t);
      if (t === whole) done();
    });
    const done = () => { mo.disconnect(); clearTimeout(stop); r(out); }, stop = setTimeout(done, 3000);
    mo.observe(document.getElementById("chatLog"), { subtree: true, childList: true, characterData: true });
    window.__snap = s;
    tick();
  }), [snapshot({ now, extra: { chat: [...asked, answer], chatBusy: false } }), answer.text]);
  assert.deepEqual(seen, ["", "one", "one two", "one two three", "one two three four", "one two three four five"]);
  assert.match(await P.page.getAttribute("#chatLog .bub.pb:last-child img", "src"), /heron-happy\.gif$/);
  await show({ chat: [...asked, answer], chatBusy: true }); // a rebuild that is not a new answer
  assert.equal(await text("#chatLog .bub.pb:nth-last-child(2) .txt"), "one two three four five");

  // At the length limit the list keeps its length but the answer is new.
  const full = [...Array(40)].map((_, i) => ({ role: i % 2 ? "assistant" : "user", text: "m" + i }));
  const same = { role: "assistant", text: "the same answer given twice over" };
  const whole = t => P.page.waitForFunction(t => document.querySelector("#chatLog .bub.pb:last-child .txt").textContent === t, t);
  await show({ chat: [...full, same] });
  await whole(same.text);
  assert.notEqual(await showThen({ chat: [...full.slice(2), { role: "user", text: "q" }, same] }, LAST), same.text, "typed out again");
  await whole(same.text);

  await show({ chat: null });
  assert.match(await text("#chatLog"), /^Hi! I’m Pebble\./);
  assert.notEqual(await showThen({ chat: [{ role: "user", text: "x" }, { role: "assistant", text: "typed again please" }] }, LAST),
    "typed again please", "typed out again");
  await whole("typed again please");

  await calls();
  await P.page.fill("#chatIn", "  trimmed  ");
  await P.page.press("#chatIn", "Enter");
  await P.page.fill("#chatIn", "   ");
  await P.page.press("#chatIn", "Enter");
  await P.page.click("#chatClear");
  assert.deepEqual(await calls(), [["hv_chat", "trimmed"], ["hv_chatclear"]]);
});

test("backend texts stay text; only https addresses become pictures or the report link", async () => {
  const nasty = '<img src=x onerror="window.__owned=1">';
  await show({
    chat: [{ role: "user", text: nasty }, { role: "error", text: nasty }],
    sandbox: { state: "done", name: nasty, verdict: nasty, summary: nasty, behaviours: [{ name: nasty, why: nasty }],
      processes: [{ name: nasty, cmd: nasty }], network: { domains: [nasty] },
      screens: ["https://shots.example/1.png", "http://shots.example/2.png", "javascript:alert(1)", "data:image/png;base64,AA", 5],
      link: "javascript:alert(1)" },
    link: { verdict: nasty, summary: nasty, reasons: [nasty], url: nasty },
    sandboxFind: { results: [{ name: nasty, verdict: nasty, job: nasty, when: nasty }] },
  });
  for (const id of ["chat", "sandbox", "link"]) { await go(id); await P.page.waitForTimeout(50); }
  assert.equal(await P.page.evaluate(() => window.__owned), undefined);
  assert.deepEqual(await P.page.$$eval("#sbOut img[alt='Sandbox screenshot']", l => l.map(i => i.getAttribute("src"))), ["https://shots.example/1.png"]);
  assert.doesNotMatch(await text("#sbOut"), /Full technical report/);
  assert.equal(await P.page.locator("#pane img:not(.mascot):not([alt='Sandbox screenshot']):not([src*='heron-'])").count(), 0);
});

test("search results and the report card", async () => {
  await go("sandbox");
  const f = assistantFilled();
  await show({ sandboxFind: f.sandboxFind });
  const rows = await P.page.$$eval("#sbFound .found", l => l.map(r => [r.querySelector(".vdot").className, r.querySelector(".muted").textContent, !!r.querySelector("button")]));
  assert.deepEqual(rows, [
    ["vdot malicious", "malicious · threat score 100 · 92% of antivirus flag it · EICAR-Test-File · 2026-12-14", true],
    ["vdot suspicious", "suspicious · threat score 0 · 2026-12-01", true],
    ["vdot ", "no specific threat", false]]);
  await calls();
  await P.page.click("#sbFound .found button >> nth=0");
  assert.deepEqual(await calls(), [["hv_sbopen", "a1", "ab".repeat(32), "invoice_march.exe"]]);
  for (const [find, want] of [[{ busy: true, results: [] }, "Searching…"], [{ error: "couldn’t reach Tarn" }, "couldn’t reach Tarn"],
    [{ results: [], byHash: true }, "Hybrid Analysis hasn’t seen this exact file before. You can run it in the sandbox below."],
    [{ byHash: false }, "No reports found for that name."]]) {
    await show({ sandboxFind: find });
    assert.equal(await text("#sbFound"), want);
  }

  for (const [sb, cls, head] of [
    [{ state: "running", name: "" }, "card rep running watch", "Pebble is watching it run…"],
    [{ state: "queued" }, "card rep running watch", "Pebble is watching it run…"],
    [{ state: "done", verdict: "suspicious" }, "card rep v-warn", "Be careful with this file"],
    [{ state: "done", verdict: "malicious" }, "card rep v-bad", "Don’t open this file"],
    [{ state: "done" }, "card rep v-ok", "Nothing harmful showed up"]]) {
    await show({ sandbox: sb });
    assert.equal(await P.page.getAttribute("#sbOut .rep", "class"), cls, JSON.stringify(sb));
    assert.equal(await text("#sbOut h2"), head);
  }
  await show({ sandbox: { state: "failed", name: "a.exe" } });
  assert.equal(await text("#sbOut"), "The sandbox couldn’t finish running a.exe. Try again later.");
  await show({ sandbox: { state: "running", name: "" } });
  assert.match(await text("#sbOut"), /^Pebble is watching it run…Your file is running in an isolated Windows machine\./);
  assert.equal(await P.page.isDisabled("#sbGo"), true);
  await show({ sandbox: f.sandbox });
  assert.equal(await P.page.isDisabled("#sbGo"), false);
  const out = await text("#sbOut");
  assert.match(out, /invoice_march\.exe · PE32\+ executable for Windows · threat score 100\/100 · 92% of antivirus engines flag it · EICAR-Test-File/);
  assert.match(out, /What it didAnti-virus test signature: it carries.*Starts with Windows(?!:)/);
  assert.match(out, /Programs it startedinvoice_march\.exe C:\\Users.*powershell\.exe/);
  assert.match(out, /Where it connectedc2\.badware\.example, 203\.0\.113\.50/);
  await show({ sandbox: { state: "done", network: null, behaviours: "x" } });
  assert.doesNotMatch(await text("#sbOut"), /What it did|Where it connected/);
});

test("sandbox files: fingerprint lookup, the 25 MB limit before reading, the base64 sent", async () => {
  await go("sandbox");
  await show({ sandbox: null, sandboxFind: null });
  await calls();
  const small = Buffer.from("hello sandbox\n".repeat(1000));
  await P.page.setInputFiles("#sbHashFile", { name: "a.exe", mimeType: "application/octet-stream", buffer: small });
  await P.page.waitForFunction(() => window.__calls.length === 1);
  assert.deepEqual(await calls(), [["hv_sbsearch", createHash("sha256").update(small).digest("hex")]]);
  // The hasher against published vectors and block edges.
  const hashes = await P.page.evaluate(() => ["", "abc", "a".repeat(55), "a".repeat(56), "a".repeat(64), "a".repeat(1000)].map(s => {
    const h = sha256Hasher(); const b = new TextEncoder().encode(s);
    h.update(b.subarray(0, 7)); h.update(b.subarray(7)); return h.hex();
  }));
  assert.deepEqual(hashes, ["", "abc", "a".repeat(55), "a".repeat(56), "a".repeat(64), "a".repeat(1000)].map(s => createHash("sha256").update(s).digest("hex")));

  // Made in the page: handing 25 MB over the driver's wire would take longer than the test.
  const pick = (name, size, fill) => P.page.evaluate(([name, size, fill]) => {
    const t = new DataTransfer();
    t.items.add(new File([new Uint8Array(size).fill(fill)], name));
    document.getElementById("sbFile").files = t.files;
  }, [name, size, fill]);
  await pick("big.bin", 26214401, 1);
  await P.page.click("#sbGo");
  assert.equal(await text("#sbOut"), "Files up to 25 MB can be checked");
  await P.page.waitForTimeout(300);
  assert.deepEqual(await calls(), []);
  await show({ sandbox: null });
  assert.equal(await text("#sbOut"), "Files up to 25 MB can be checked", "stays until the field changes");

  await pick("ok.bin", 26214400, 7);
  await P.page.click("#sbGo");
  await P.page.waitForFunction(() => window.__calls.length === 1, null, { timeout: 20000 });
  const [[fn, name, b64len, head]] = await P.page.evaluate(() => window.__calls.map(([f, n, b]) => [f, n, b.length, b.slice(0, 8)]));
  assert.deepEqual([fn, name, b64len, head], ["hv_sandbox", "ok.bin", 34952536, "BwcHBwcH"]);
  await calls();
  await pick("empty.bin", 0, 0);
  await P.page.click("#sbGo");
  await P.page.waitForFunction(() => window.__calls.length === 1);
  assert.deepEqual(await calls(), [["hv_sandbox", "empty.bin", ""]]);
});

test("link card: checking, failure, verdict styles, reasons over good points, url0 when url is empty", async () => {
  await go("link");
  await show({ link: { running: true, url: "x" } });
  assert.equal(await text("#lkGo"), "Checking…");
  assert.equal(await P.page.isDisabled("#lkGo"), true);
  assert.match(await text("#lkOut"), /Pebble is sniffing it out…Checking the security lists/);
  await show({ link: { url: "x", error: "couldn’t reach Tarn. Check your internet connection" } });
  assert.equal(await text("#lkGo"), "Check link");
  assert.equal(await text("#lkOut"), "Couldn’t check thatcouldn’t reach Tarn. Check your internet connection");
  for (const [lk, cls, head, items] of [
    [{ verdict: "safe", reasons: [], good: ["uses https"], url: "https://a.example/" }, "card rep safe", "Looks safe", ["uses https"]],
    [{ verdict: "danger", reasons: ["look-alike"], good: ["uses https"], url: "", url0: "b.example" }, "card rep danger", "Don’t open this", ["look-alike"]],
    [{ verdict: "caution", reasons: ["plain http"] }, "card rep caution", "Be careful", ["plain http"]],
    [{ verdict: "unknown" }, "card rep ", "Be careful", []]]) {
    await show({ link: lk });
    assert.equal(await P.page.getAttribute("#lkOut .rep", "class"), cls);
    assert.equal(await text("#lkOut h2"), head);
    assert.deepEqual(await P.page.$$eval("#lkOut li", l => l.map(x => x.textContent)), items);
    if (lk.url0) assert.equal(await text("#lkOut .brk"), "b.example");
  }
  assert.match(await P.page.getAttribute("#lkOut img", "src"), /heron-talk\.gif$/);
  await calls();
  await P.page.fill("#lkUrl", "  https://c.example/  ");
  await P.page.press("#lkUrl", "Enter");
  await P.page.fill("#lkUrl", "  ");
  await P.page.click("#lkGo");
  assert.deepEqual(await calls(), [["hv_link", "https://c.example/"]]);
});
