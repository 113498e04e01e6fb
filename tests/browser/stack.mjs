// Starts the stand-in backend and a dashboard process behind its page host,
// each in its own temporary folders, and a headless Chromium to drive the page.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, existsSync, rmSync, renameSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { randomBytes } from "node:crypto";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const top = resolve(fileURLToPath(new URL(".", import.meta.url)), "../..");
export const BIN = process.env.HERON_BIN || join(top, "build/linux/HeronVPN");
export const EMAIL = "demo@tarn.example";

const sleep = ms => new Promise(r => setTimeout(r, ms));
async function until(what, fn, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await sleep(100);
  }
}

function freePort() {
  return new Promise((ok, bad) => {
    import("node:net").then(({ createServer }) => {
      const s = createServer().listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => ok(p)); });
      s.on("error", bad);
    });
  });
}

// nodes: the backend's server list; seed: files put into the local data folder first;
// backendArgs: more options for the stand-in backend; pet: the dashboard passes a
// page host of its own to the companion it starts.
export async function startStack(options = {}) {
  const work = mkdtempSync(join(tmpdir(), "tarn-page-")), procs = [];
  try {
    return await launch(work, procs, options);
  } catch (e) {
    // What did start is ended here, or it would hold the test file open for good.
    await endAll(procs);
    rmSync(work, { recursive: true, force: true });
    throw e;
  }
}
async function endAll(procs) {
  for (const p of procs) if (p.exitCode === null && p.signalCode === null) p.kill("SIGTERM");
  await Promise.all(procs.map(p => p.exitCode !== null || p.signalCode !== null ? 0 : new Promise(r => p.once("exit", r))));
}

// A loaded machine can take a while to start a program; these waits only bound a hang.
const STARTUP_MS = 60000;

async function launch(work, procs, { nodes, seed = {}, backendArgs = [], pet = false }) {
  const dirs = {};
  for (const d of ["local", "programdata", "programfiles", "tmp", "backend"]) mkdirSync((dirs[d] = join(work, d)), { recursive: true });
  const password = randomBytes(12).toString("base64url");
  const args = [join(top, "devstack/backend.py"), "--port", "0", "--port-file", join(work, "backend.port"),
    "--state", dirs.backend, "--pbkdf2-iterations", "1000", ...backendArgs];
  if (nodes) { writeFileSync(join(work, "nodes.json"), JSON.stringify(nodes)); args.push("--nodes", join(work, "nodes.json")); }
  const backend = spawn("python3", args, {
    env: { ...process.env, HERON_DEMO_EMAIL: EMAIL, HERON_DEMO_PASSWORD: password }, stdio: ["ignore", "ignore", "pipe"],
  });
  procs.push(backend);
  let backendLog = "";
  backend.stderr.on("data", d => { backendLog += d; });
  const portFile = join(work, "backend.port");
  await until("the backend", () => backend.exitCode !== null || (existsSync(portFile) && readFileSync(portFile, "utf8").trim()), STARTUP_MS);
  if (backend.exitCode !== null) throw new Error("backend ended: " + backendLog);
  const api = "https://127.0.0.1:" + readFileSync(portFile, "utf8").trim();

  mkdirSync(join(dirs.local, "HeronVPN"), { recursive: true, mode: 0o700 });
  for (const [name, body] of Object.entries(seed)) writeFileSync(join(dirs.local, "HeronVPN", name), JSON.stringify(body), { mode: 0o600 });

  const pagePort = await freePort();
  const token = randomBytes(24).toString("hex");
  const petPort = pet ? await freePort() : 0;
  const petToken = randomBytes(24).toString("hex");
  const petEnv = pet ? { HERON_PET_PAGE_HOST: "127.0.0.1:" + petPort, HERON_PET_PAGE_TOKEN: petToken } : {};
  const dash = spawn(BIN, [], {
    env: { ...process.env, LOCALAPPDATA: dirs.local, ProgramData: dirs.programdata, ProgramFiles: dirs.programfiles,
      TMPDIR: dirs.tmp, HERON_API: api, HERON_CA: join(dirs.backend, "ca.pem"),
      HERON_PAGE_HOST: "127.0.0.1:" + pagePort, HERON_PAGE_TOKEN: token, ...petEnv },
    stdio: ["ignore", "pipe", "pipe"],
  });
  procs.push(dash);
  let out = "", log = "";
  dash.stdout.on("data", d => { out += d; });
  dash.stderr.on("data", d => { log += d; });
  await until("the page host", () => /^page host:/m.test(out) || dash.exitCode !== null, STARTUP_MS);
  if (dash.exitCode !== null) throw new Error("dashboard ended: " + log);

  const base = "http://127.0.0.1:" + pagePort;
  const hv = async (name, ...a) => {
    const r = await fetch(base + "/hv/" + name, { method: "POST", headers: { Authorization: "Bearer " + token }, body: JSON.stringify(a) });
    if (!r.ok) throw new Error(name + ": " + r.status + " " + (await r.text()));
    return r.json();
  };
  const shared = join(dirs.programdata, "HeronVPN");
  const petBase = "http://127.0.0.1:" + petPort;
  const petHv = async (name, ...a) => {
    const r = await fetch(petBase + "/hv/" + name, { method: "POST", headers: { Authorization: "Bearer " + petToken }, body: JSON.stringify(a) });
    if (!r.ok) throw new Error(name + ": " + r.status + " " + (await r.text()));
    return r.json();
  };
  return {
    petBase, petToken, petHv, petUrl: () => petBase + "/#token=" + petToken,
    api, base, token, password, hv, until, dirs, pid: dash.pid, log: () => log + backendLog,
    url: (withToken = true) => base + "/" + (withToken ? "#token=" + token : ""),
    // A heartbeat as the tunnel service writes it: whole file replaced by rename.
    writeBeat(b) {
      mkdirSync(shared, { recursive: true });
      const tmp = join(shared, "tunnel.json.tmp");
      writeFileSync(tmp, JSON.stringify(b));
      renameSync(tmp, join(shared, "tunnel.json"));
    },
    dropBeat() { rmSync(join(shared, "tunnel.json"), { force: true }); },
    async signIn() {
      await hv("hv_login", EMAIL, password);
      await until("signed in", async () => { const v = await hv("hv_state"); return v.signedIn && !v.busy && v.servers; }, 30000);
    },
    async stop() {
      await endAll(procs);
      rmSync(work, { recursive: true, force: true });
    },
  };
}

export const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
export const BROWSER_ARGS = ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync", "--disable-extensions",
  "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1, EXCLUDE localhost"];
export async function startBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: BROWSER_ARGS });
}

// The script errors of a page, and what it logs as errors (the page logs its
// own faults there); resource failures are not script errors.
export function watchErrors(page) {
  const errors = [];
  page.on("pageerror", e => errors.push("pageerror: " + e.message));
  page.on("console", m => { if (m.type() === "error" && !/Failed to load resource/.test(m.text())) errors.push("console: " + m.text()); });
  return errors;
}

// A page that records script errors; resource failures (the web font, the
// mascot pictures from a backend the browser does not trust) are not script errors.
// trustBackend: the mascot pictures load, as in the program's own window.
export async function openPage(browser, url, { viewport = { width: 1280, height: 860 }, init, trustBackend = false } = {}) {
  const ctx = await browser.newContext({ viewport, locale: "en-US", timezoneId: "UTC", ignoreHTTPSErrors: trustBackend });
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  if (init) await page.addInitScript(init);
  await page.goto(url);
  return { page, ctx, errors };
}

export const shots = resolve(top, "build/screenshots");
mkdirSync(shots, { recursive: true });
