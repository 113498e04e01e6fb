// Two figures for the dashboard page, printed and never judged:
//  1. the page's render pass per snapshot in Chromium, over a large state;
//  2. CPU share of the dashboard process (behind its page host) and of the
//     browser while the page sits on the home section at rest and polls as usual.
// Run inside a namespace with only loopback:
//   unshare -n sh -c 'ip link set lo up && cd tests/browser && node bench.mjs [--short] [--secs=S]'
// One comparison alone, variants side by side in alternating rounds (see VARIANTS):
//   node bench.mjs --idle=paper,live:window,noTransport --secs=10 [--rest=S]
// "bare+X" runs variant X in a Chromium of its own with no devtools client
// attached while it is measured: --idle=paper:window,bare,bare+noTransport
import { readFileSync, readdirSync, mkdtempSync, rmSync, existsSync } from "node:fs";
import { execFileSync, spawn } from "node:child_process";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { startStack, startBrowser, openPage, BROWSER_ARGS, CHROMIUM } from "./stack.mjs";
import { pageHost, standIn, snapshot } from "./snapshots.mjs";

const short = process.argv.includes("--short");
const SNAPS = short ? 50 : 200, WARM = 20;
const IDLE_S = Number((process.argv.find(a => a.startsWith("--secs=")) || "").slice(7)) || (short ? 5 : 20);
// Longer than the page lets a mascot play before it rests; --rest=S waits
// longer, for the figure once the script engine has finished tuning the poll.
const REST_MS = Number((process.argv.find(a => a.startsWith("--rest=")) || "").slice(7)) * 1000 || 12000;
const sleep = ms => new Promise(r => setTimeout(r, ms));

// ---- 1. render pass
async function renderBench(browser) {
  const host = await pageHost();
  const { page, ctx, errors } = await openPage(browser, host.url, { init: standIn });
  const now = Math.floor(Date.now() / 1000);
  const big = snapshot({ now, connected: true, nServers: 60, nSessions: 20 });
  const long = "Long Name Regional Broadband and Fibre Networks Cooperative Limited, Backbone Division ".repeat(3).trim();
  big.directSight = { ...big.directSight, org: long, city: "Llanfairpwllgwyngyll-gogerychwyrndrobwllllantysiliogogogoch" };
  big.vpnSight = { ...big.vpnSight, org: long };
  const out = [];
  const sections = [["home", "home (with the graph)"], ["locs", "locations"], ["sight", "what sites see"]];
  for (const [[section, label], same] of [false, true].flatMap(same => sections.map(s => [s, same]))) {
    const t = await page.evaluate(({ big, section, n, warm, same }) => {
      // The clock stands still for the unchanged case, so the texts that follow it do too.
      const now = Date.now, t0 = now();
      if (same) Date.now = () => t0;
      go(section);
      const pass = [], withLayout = [];
      for (let i = 0; i < n + warm; i++) {
        // A fresh object each time, as the bridge hands the page a parsed reply.
        const v = structuredClone(big);
        if (!same) {
          v.beat += i; v.rx += i * 6_000_000; v.tx += i * 700_000;
          for (const [k, p] of Object.entries(v.pings)) v.pings[k] = p + (i * 7 + k.length) % 13;
          v.vpnSight.at += i;
        }
        const t0 = performance.now();
        render(v);
        const t1 = performance.now();
        void document.body.offsetHeight; // style and layout the render caused
        const t2 = performance.now();
        if (i >= warm) { pass.push(t1 - t0); withLayout.push(t2 - t0); }
      }
      Date.now = now;
      return { pass, withLayout };
    }, { big, section, n: SNAPS, warm: WARM, same });
    out.push([label + (same ? ", unchanged snapshot" : ", changed snapshot"), t]);
  }
  await ctx.close();
  await host.close();
  if (errors.length) throw new Error("page errors: " + errors.join("; "));
  const q = (a, p) => { const s = [...a].sort((x, y) => x - y); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
  const ms = x => x.toFixed(2) + " ms";
  console.log(`render pass, ${SNAPS} snapshots of 60 servers with pings, 20 sessions, a week, both sight readings:`);
  for (const [label, { pass, withLayout }] of out)
    console.log(`  ${label.padEnd(44)} render() median ${ms(q(pass, 0.5))}, p90 ${ms(q(pass, 0.9))};` +
      ` with layout median ${ms(q(withLayout, 0.5))}, p90 ${ms(q(withLayout, 0.9))}`);
}

// ---- 2. idle CPU
const HZ = Number(execFileSync("getconf", ["CLK_TCK"]).toString().trim()) || 100;
function procs() {
  const all = new Map();
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const st = readFileSync(`/proc/${d}/stat`, "utf8"), rest = st.slice(st.lastIndexOf(")") + 2).split(" ");
      const cmd = readFileSync(`/proc/${d}/cmdline`, "utf8").split("\0");
      all.set(Number(d), { pid: Number(d), ppid: Number(rest[1]), ticks: Number(rest[11]) + Number(rest[12]), kids: Number(rest[13]) + Number(rest[14]), cmd });
    } catch { /* gone meanwhile */ }
  }
  return all;
}
function descendants(all, root) {
  const out = [];
  const walk = p => { for (const c of all.values()) if (c.ppid === p) { out.push(c); walk(c.pid); } };
  walk(root);
  return out;
}
// Processes of ours by role: the dashboard, the backend, the browser's renderers and the rest of the browser.
// Only the browser started from `root` counts (another one may sit idle beside it).
function roles(all, root) {
  const r = { dashboard: [], backend: [], renderer: [], "browser (all processes)": [] };
  const mine = new Set(descendants(all, root).map(p => p.pid)).add(root);
  for (const p of descendants(all, process.pid)) {
    const exe = p.cmd[0] || "", args = p.cmd.join(" ");
    if (/HeronVPN$/.test(exe)) r.dashboard.push(p.pid);
    else if (/python3/.test(exe) && /backend\.py/.test(args)) r.backend.push(p.pid);
    else if (/chrom/.test(exe) && mine.has(p.pid)) {
      // The page's renderer; a Chromium started on its own also runs a renderer
      // for its own interface pages, which is no part of the page's cost.
      if (/--top-chrome-webui|--extension-process/.test(args)) continue;
      r["browser (all processes)"].push(p.pid);
      if (args.includes("--type=renderer")) r.renderer.push(p.pid);
    }
  }
  return r;
}
const ticksOf = (all, pids, withKids) => pids.reduce((s, p) => s + (all.get(p)?.ticks || 0) + (withKids ? all.get(p)?.kids || 0 : 0), 0);

// Pages measured in turn on one signed-in stack, in alternating rounds, so
// that variants compare side by side on a noisy machine.
const MAIN = ["TaskDuration", "ScriptDuration", "RecalcStyleDuration", "LayoutDuration"];
const VARIANTS = {
  // As the program's window shows it: the mascot pictures load and animate.
  window: { label: "as in the window (mascots load)", trustBackend: true },
  // The same page in a Chromium of its own, with no devtools client attached
  // while it is measured: nothing instruments its requests, console or frames.
  bare: { label: "as in the window, in a Chromium of its own with no devtools client attached", bare: true },
  // Driven as `window`, but without the devtools performance counters.
  quiet: { label: "as in the window, no performance counters", trustBackend: true, quiet: true },
  noMascots: { label: "mascot pictures not loaded", trustBackend: false },
  // For comparison only: the pointer stirs every second, so the mascots never rest.
  playing: { label: "mascots load and keep playing", trustBackend: true,
    init: () => { setInterval(() => dispatchEvent(new PointerEvent("pointermove")), 1000); } },
  // For comparison only: no 800 ms poll at all.
  noPoll: { label: "mascots load and rest, no poll", trustBackend: true,
    init: () => { const si = window.setInterval; window.setInterval = (f, ms, ...a) => ms === 800 ? 0 : si(f, ms, ...a); } },
  // For comparison only: the poll without its HTTP round trip. Each call
  // parses the newest snapshot text afresh; the host is asked every 10 s.
  noTransport: { label: "mascots load and rest, poll without the page host's round trip", trustBackend: true,
    init: () => {
      let real, text = null, at = 0;
      Object.defineProperty(window, "hv_state", {
        configurable: true,
        set(f) { real = f; },
        get() {
          return real && (() => {
            if (text !== null && Date.now() - at < 10000) return Promise.resolve(JSON.parse(text));
            at = Date.now();
            return real().then(v => { text = JSON.stringify(v); return v; });
          });
        },
      });
    } },
  // For comparison only: as noTransport, and the render pass skipped once the page shows.
  noRender: { label: "mascots load and rest, poll without the round trip and without the render pass", trustBackend: true,
    init: () => {
      let real, text = null, at = 0;
      Object.defineProperty(window, "hv_state", { configurable: true, set(f) { real = f; }, get() {
        return real && (() => {
          if (text !== null && Date.now() - at < 10000) return Promise.resolve(JSON.parse(text));
          at = Date.now();
          return real().then(v => { text = JSON.stringify(v); return v; });
        });
      } });
      setTimeout(() => { window.render = () => {}; }, 5000);
    } },
  // For comparison only: a timer every 800 ms that does nothing, and no poll.
  emptyTimer: { label: "mascots load and rest, no poll, an empty 800 ms timer", trustBackend: true,
    init: () => { const si = window.setInterval; window.setInterval = (f, ms, ...a) => ms === 800 ? si(() => {}, 800) : si(f, ms, ...a); } },
  // For comparison only: the fireflies' whole-window canvas out of the picture.
  noFlyLayer: { label: "mascots load and rest, no firefly canvas", trustBackend: true,
    init: () => { addEventListener("DOMContentLoaded", () => { document.getElementById("flies").style.display = "none"; }); } },
  // For comparison only: animation-frame callbacks never run.
  noFrames: { label: "mascots load, animation frames stopped", trustBackend: true,
    init: () => { window.requestAnimationFrame = () => 0; } },
};

// "bare+X": variant X in a Chromium of its own (see `bare`).
function variant(name) {
  const [b, x] = name.startsWith("bare+") ? [true, name.slice(5)] : [false, name];
  const V = VARIANTS[x];
  if (!V) throw new Error("no variant " + x);
  return b ? { ...V, bare: true, label: V.label + ", in a Chromium of its own with no devtools client attached" } : V;
}

// A Chromium of our own on the page. Playwright attaches over the devtools port
// only to load the page and to look at it afterwards; while it is measured no
// client is attached, so no devtools domain is enabled in the renderer.
async function startBare() {
  const prof = mkdtempSync(join(tmpdir(), "tarn-bare-"));
  const child = spawn(CHROMIUM, [...BROWSER_ARGS, "--headless", "--ignore-certificate-errors", "--window-size=1280,860",
    "--lang=en-US", "--remote-debugging-port=0", "--user-data-dir=" + prof, "about:blank"],
  { detached: true, stdio: "ignore", env: { ...process.env, TZ: "UTC" } });
  const exited = new Promise(r => child.once("exit", r));
  const portFile = join(prof, "DevToolsActivePort");
  for (let i = 0; !existsSync(portFile) || !readFileSync(portFile, "utf8").includes("\n"); i++) {
    if (i > 300 || child.exitCode !== null) { try { process.kill(-child.pid, "SIGKILL"); } catch {} throw new Error("the bare Chromium did not start"); }
    await sleep(100);
  }
  const port = readFileSync(portFile, "utf8").split("\n")[0];
  const errors = [];
  return {
    pid: child.pid,
    async visit(url, fn, init) {
      const cdp = await chromium.connectOverCDP("http://127.0.0.1:" + port);
      try {
        const ctx = cdp.contexts()[0], page = ctx.pages()[0] || await ctx.newPage();
        const onErr = e => errors.push("pageerror: " + e.message);
        page.on("pageerror", onErr);
        if (url && init) await page.addInitScript(init);
        if (url) await page.goto(url);
        const r = await fn(page);
        page.off("pageerror", onErr);
        return url ? errors : r;
      } finally { await cdp.close(); }
    },
    async close() {
      try { process.kill(-child.pid, "SIGTERM"); } catch {}
      await Promise.race([exited, sleep(5000)]);
      try { process.kill(-child.pid, "SIGKILL"); } catch {}
      rmSync(prof, { recursive: true, force: true });
    },
  };
}

async function idleBench(browser, theme, { live = false, variants = ["window"], rounds = 1 } = {}) {
  const S = await startStack();
  let rx = 0, tx = 0, timer = 0;
  try {
    await S.signIn();
    if (theme !== "paper") await S.hv("hv_setting", "theme", theme);
    // Start-up work settles first: the baseline speed test runs once after sign-in.
    await S.until("the start-up speed test", async () => { const v = await S.hv("hv_state"); return v.speed && v.speed.at && !v.speed.running; }, 90000);
    // Connected: a heartbeat as the tunnel service writes it, every second.
    if (live) {
      await S.hv("hv_pick", "de-fra-1");
      const beat = () => {
        const t = Math.floor(Date.now() / 1000);
        rx += 2_500_000; tx += 400_000;
        S.writeBeat({ pid: process.pid, server: "de-fra-1", since: t - 100, beat: t, rx, tx, hs: t - 5 });
      };
      beat();
      timer = setInterval(beat, 1000);
    }
    const sum = Object.fromEntries(variants.map(v => [v, { secs: 0, ticks: {} }]));
    const pwRoot = [...procs().values()].find(p => p.ppid === process.pid && /chrom/.test(p.cmd[0] || ""))?.pid;
    for (let r = 0; r < rounds; r++) for (const name of variants) {
      const V = variant(name);
      // Ready: the app on home in the theme asked for, connected when live.
      const ready = async page => {
        await page.waitForSelector("#vApp", { state: "visible" });
        await page.waitForFunction(t => document.documentElement.dataset.theme === t, theme);
        if (live) await page.waitForFunction(() => document.getElementById("go").textContent === "Disconnect", null, { timeout: 10000 });
      };
      const onHome = page => page.evaluate(() => document.getElementById("home").hidden === false);
      let who, a, b, t0, secs, m0 = null, m1 = null, polls, errors;
      if (V.bare) {
        const B = await startBare();
        try {
          errors = await B.visit(S.url(), ready, V.init);
          await sleep(REST_MS);
          who = roles(procs(), B.pid);
          a = procs(); t0 = performance.now();
          await sleep(IDLE_S * 1000);
          b = procs(); secs = (performance.now() - t0) / 1000;
          polls = await B.visit(null, onHome);
        } finally { await B.close(); }
      } else {
        const o = await openPage(browser, S.url(), { init: V.init, trustBackend: V.trustBackend });
        errors = o.errors;
        await ready(o.page);
        // At rest: past the mascots' play time after the page has shown.
        await sleep(REST_MS);
        // The renderer's main thread by kind of work, from the page's own counters.
        let metrics = async () => null;
        if (!V.quiet) {
          const cdp = await o.ctx.newCDPSession(o.page);
          await cdp.send("Performance.enable");
          metrics = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map(m => [m.name, m.value]));
        }
        who = roles(procs(), pwRoot);
        m0 = await metrics(); a = procs(); t0 = performance.now();
        await sleep(IDLE_S * 1000);
        b = procs(); secs = (performance.now() - t0) / 1000; m1 = await metrics();
        polls = await onHome(o.page);
        await o.ctx.close();
      }
      if (errors.length) throw new Error("page errors: " + errors.join("; "));
      if (!polls) throw new Error("the page left the home section");
      const acc = sum[name];
      acc.secs += secs;
      if (m1) for (const k of MAIN) acc[k] = (acc[k] || 0) + (m1[k] - m0[k]);
      for (const [role, pids] of Object.entries(who)) {
        const t = acc.ticks[role] || (acc.ticks[role] = { own: 0, kids: 0, pids: new Set() });
        t.own += ticksOf(b, pids, false) - ticksOf(a, pids, false);
        t.kids += ticksOf(b, pids, true) - ticksOf(a, pids, true);
        for (const p of pids) t.pids.add(p);
      }
    }
    if ((await S.hv("hv_state")).speed.running) console.log("  (a speed test started during the window)");
    for (const name of variants) {
      const { secs, ticks } = sum[name];
      const share = k => (k / HZ / secs * 100).toFixed(2) + " %";
      console.log(`idle on home, theme ${theme}${live ? ", connected with a live heartbeat" : ", not connected"}, ${variant(name).label}, ${secs.toFixed(1)} s, share of one core (utime+stime from /proc/PID/stat):`);
      for (const [role, t] of Object.entries(ticks)) {
        // Ended children (the Wi-Fi report's tool, say) count once the dashboard has reaped them.
        const kids = role === "dashboard" ? `, ${share(t.kids)} with its ended children` : "";
        console.log(`  ${role.padEnd(24)} ${share(t.own)}${kids}  (pid ${[...t.pids].join(", ") || "none"})`);
      }
      console.log(`  ${"dashboard + renderer".padEnd(24)} ${share(ticks.dashboard.own + ticks.renderer.own)}`);
      const main = sum[name], pc = k => (main[k] / secs * 100).toFixed(2) + " %";
      if (main.TaskDuration !== undefined)
        console.log(`  renderer main thread     ${pc("TaskDuration")}: script ${pc("ScriptDuration")}, style ${pc("RecalcStyleDuration")}, layout ${pc("LayoutDuration")}`);
    }
  } finally {
    clearInterval(timer);
    await S.stop();
  }
}

const browser = await startBrowser();
try {
  if (!process.argv.some(a => a.startsWith("--idle="))) await renderBench(browser);
  const only = process.argv.find(a => a.startsWith("--idle="));
  if (only) {
    // --idle=THEME[,live]:VARIANT,VARIANT... for a side-by-side comparison
    const [what, vs] = only.slice(7).split(":"), [theme, live] = what.split(",");
    await idleBench(browser, theme, { live: live === "live", variants: vs.split(","), rounds: 2 });
  } else {
    // Beside the page as shown: the mascots never resting (as before they
    // rested) and the poll without the page host's HTTP round trip, which
    // the program's own windows do not make.
    await idleBench(browser, "paper", { variants: short ? ["window"] : ["window", "bare", "playing", "noTransport"] });
    if (!short) {
      await idleBench(browser, "paper", { live: true, variants: ["window", "noTransport"] });
      await idleBench(browser, "night", { variants: ["window", "noFrames"] });
      await idleBench(browser, "night", { live: true });
    }
  }
} finally {
  await browser.close();
}
