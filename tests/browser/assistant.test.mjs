// The assistant sections against the real program behind its page host and
// the stand-in backend: chat with credits, link check, and the sandbox from
// file pick to report, including a 25 MB file through every layer.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { join } from "node:path";
import { startStack, startBrowser, openPage, shots } from "./stack.mjs";

const EICAR = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
let S, browser, P;
before(async () => {
  // A plan with room for several runs a day, and reports that finish at once.
  S = await startStack({ backendArgs: ["--plan", "Plus", "--sandbox-seconds", "0"] });
  browser = await startBrowser();
  await S.signIn();
  P = await openPage(browser, S.url());
  await P.page.waitForSelector("#vApp", { state: "visible" });
});
after(async () => {
  await browser?.close();
  await S?.stop();
});
// A script error or a fault the page logged fails the case it happened in.
afterEach(() => { assert.deepEqual(P.errors.splice(0), []); });

const go = id => P.page.click(`nav [data-go="${id}"]`);
const state = () => S.hv("hv_state");

test("chat: greeting and chips, a typed-out answer, credits, a new chat", async () => {
  const { page } = P;
  await go("chat");
  await page.waitForFunction(() => /of 1,000 Pebble credits left this month$/.test(document.getElementById("credLine").textContent));
  assert.match(await page.textContent("#chatLog"), /Hi! I’m Pebble/);
  assert.equal(await page.isVisible("#chips"), true);
  // Every text the newest Pebble bubble shows, in the page as it happens.
  await page.evaluate(() => {
    window.__typed = [];
    new MutationObserver(() => {
      const t = [...document.querySelectorAll("#chatLog .bub.pb .txt")].at(-1)?.textContent;
      if (t != null && t !== window.__typed.at(-1)) window.__typed.push(t);
    }).observe(document.getElementById("chatLog"), { subtree: true, childList: true, characterData: true });
  });
  await page.click("#chips .chip >> nth=0");
  await page.waitForFunction(() => document.querySelectorAll("#chatLog .bub.me").length === 1);
  assert.equal(await page.isVisible("#chips"), false);
  // Typed out: the bubble grows word by word, then stays whole with the happy picture.
  await page.waitForFunction(() => document.querySelector("#chatLog .bub.pb img").src.endsWith("/heron-happy.gif"), null, { timeout: 20000 });
  const whole = await page.textContent("#chatLog .bub.pb .txt");
  assert.match(whole, /tunnel/);
  const typed = (await page.evaluate(() => window.__typed)).filter(t => whole.startsWith(t));
  assert.equal(typed.at(-1), whole);
  assert.ok(typed.length > 3 && typed.every((t, i) => !i || t.length > typed[i - 1].length), "grew in steps: " + JSON.stringify(typed));
  const v = await state();
  assert.equal(v.chat[1].text, whole);
  assert.equal(await page.textContent("#credLine"), `${v.credits.left.toLocaleString("en-US")} of 1,000 Pebble credits left this month`);

  // Enter in the input sends the trimmed text and empties the input.
  await page.fill("#chatIn", "  what about passwords?  ");
  await page.press("#chatIn", "Enter");
  assert.equal(await page.inputValue("#chatIn"), "");
  await page.waitForFunction(() => document.querySelectorAll("#chatLog .bub.pb").length === 2);
  assert.equal((await state()).chat[2].text, "what about passwords?");
  await page.screenshot({ path: join(shots, "ask-pebble-live.png") });

  await page.click("#chatClear");
  await page.waitForFunction(() => /Hi! I’m Pebble/.test(document.getElementById("chatLog").textContent));
  assert.equal(await page.isVisible("#chips"), true);
  assert.equal((await state()).chat, null);
});

test("link check: the verdict card from the stand-in's signals", async () => {
  const { page } = P;
  await go("link");
  await page.fill("#lkUrl", "  http://192.0.2.7/login  ");
  await page.press("#lkUrl", "Enter");
  await page.waitForFunction(() => /Be careful/.test(document.getElementById("lkOut").textContent));
  assert.equal(await page.getAttribute("#lkOut .rep", "class"), "card rep caution");
  assert.equal(await page.locator("#lkOut li").count(), 2);
  assert.equal(await page.textContent("#lkGo"), "Check link");
  assert.equal((await state()).link.url0, "http://192.0.2.7/login");

  await page.fill("#lkUrl", "https://paypa1.com/verify");
  await page.click("#lkGo");
  await page.waitForFunction(() => /Don’t open this/.test(document.getElementById("lkOut").textContent));
  assert.match(await page.textContent("#lkOut"), /looks like paypal\.com/);
  await page.screenshot({ path: join(shots, "link-check-live.png") });
});

test("sandbox: a run to its report, the allowance, lookup by fingerprint and opening", async () => {
  const { page } = P;
  await go("sandbox");
  await page.waitForFunction(() => /^5 of 5 left today, 25 of 25 this week$/.test(document.getElementById("sbQuota").textContent));
  const bytes = Buffer.from(EICAR + " then calls home to c2.badware.example at 203.0.113.50");
  await page.setInputFiles("#sbFile", { name: "invoice<b>.exe", mimeType: "application/octet-stream", buffer: bytes });
  assert.equal(await page.textContent("#sbPicked"), "invoice<b>.exe");
  await page.click("#sbGo");
  await page.waitForFunction(() => /Don’t open this file/.test(document.getElementById("sbOut").textContent), null, { timeout: 20000 });
  const out = await page.textContent("#sbOut");
  assert.match(out, /invoice<b>\.exe · text · threat score 100\/100 · 92% of antivirus engines flag it · EICAR-Test-File/);
  assert.match(out, /Where it connected.*c2\.badware\.example, 203\.0\.113\.50/);
  assert.match(out, /Full technical report on Hybrid Analysis: https:\/\//);
  assert.equal(await page.locator("#sbOut b").first().textContent(), "Anti-virus test signature");
  await page.waitForFunction(() => /^4 of 5 left today/.test(document.getElementById("sbQuota").textContent));

  // Picking a file for lookup sends only its fingerprint.
  await page.setInputFiles("#sbHashFile", { name: "same.exe", mimeType: "application/octet-stream", buffer: bytes });
  await page.waitForFunction(() => document.querySelectorAll("#sbFound .found").length === 1);
  const sha = createHash("sha256").update(bytes).digest("hex");
  assert.equal((await state()).sandboxFind.results[0].sha256, sha);
  assert.match(await page.textContent("#sbFound"), /malicious · threat score 100 · 92% of antivirus flag it · EICAR-Test-File · \d{4}-\d\d-\d\d/);
  await page.setInputFiles("#sbHashFile", { name: "new.bin", mimeType: "application/octet-stream", buffer: Buffer.from("never seen") });
  await page.waitForFunction(() => /hasn’t seen this exact file before/.test(document.getElementById("sbFound").textContent));

  await page.fill("#sbQ", "invoice");
  await page.press("#sbQ", "Enter");
  await page.waitForSelector("#sbFound .found button");
  await S.hv("hv_sandbox", "x", "!!!"); // bad base64 clears the card to an error first
  await page.waitForFunction(() => /isn’t valid base64/.test(document.getElementById("sbOut").textContent));
  await page.click("#sbFound .found button");
  await page.waitForFunction(() => /Don’t open this file/.test(document.getElementById("sbOut").textContent), null, { timeout: 20000 });
  await page.screenshot({ path: join(shots, "sandbox-live.png"), fullPage: true });
});

test("sandbox: 25 MB goes through every layer, one byte more is refused in the page", async () => {
  const { page } = P;
  await go("sandbox");
  // Made in the page: handing 25 MB over the driver's wire takes longer than the rest of the test.
  const pattern = n => { const b = Buffer.alloc(n); for (let i = 0; i < n; i++) b[i] = (i * 7 + (i >> 11)) & 255; b.write("MZ", 0); return b; };
  const pick = n => page.evaluate(n => {
    const b = new Uint8Array(n);
    for (let i = 0; i < n; i++) b[i] = (i * 7 + (i >> 11)) & 255;
    b[0] = 0x4d; b[1] = 0x5a;
    const t = new DataTransfer();
    t.items.add(new File([b], n > 26214400 ? "bigger.bin" : "big.bin"));
    document.getElementById("sbFile").files = t.files;
  }, n);
  await pick(26214400);
  await page.click("#sbGo");
  await page.waitForFunction(() => /Nothing harmful showed up/.test(document.getElementById("sbOut").textContent), null, { timeout: 60000 });
  const v = await state();
  assert.equal(v.sandbox.sha256, createHash("sha256").update(pattern(26214400)).digest("hex"));
  assert.equal(v.sandbox.size, 26214400);
  assert.match(await page.textContent("#sbOut"), /big\.bin · MS-DOS executable/);

  await pick(26214401);
  await page.click("#sbGo");
  assert.equal(await page.textContent("#sbOut"), "Files up to 25 MB can be checked");
  await page.waitForTimeout(1000);
  assert.equal((await state()).sandbox.sha256, v.sandbox.sha256, "nothing was sent");
  assert.equal(await page.textContent("#sbOut"), "Files up to 25 MB can be checked", "kept until the field changes");
});
