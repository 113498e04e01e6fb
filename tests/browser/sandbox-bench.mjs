// Figures for a 25 MB sandbox submit, printed and never judged: the
// dashboard's resident memory at rest and at its peak during the submit, and
// the time from hv_sandbox to the upload's end on loopback (the stand-in
// backend's own log line for the upload, and the first report in the state).
// Run inside a namespace with only loopback:
//   unshare -n sh -c 'ip link set lo up && cd tests/browser && node sandbox-bench.mjs'
import { readFileSync } from "node:fs";
import { randomBytes } from "node:crypto";
import { startStack } from "./stack.mjs";

const kb = (pid, key) => Number(new RegExp("^" + key + ":\\s+(\\d+) kB", "m").exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
const mb = k => (k / 1024).toFixed(1) + " MB";
const sleep = ms => new Promise(r => setTimeout(r, ms));

const S = await startStack({ backendArgs: ["--plan", "Plus", "--sandbox-seconds", "0"] });
try {
  await S.signIn();
  await sleep(1500);
  const rest = kb(S.pid, "VmRSS"), restPeak = kb(S.pid, "VmHWM");
  const file = randomBytes(26214400);
  const body = JSON.stringify(["big.bin", file.toString("base64")]);
  // The page host's reply to hv_sandbox comes at once; the upload runs after it.
  let peak = 0;
  const trace = [];
  const sampler = setInterval(() => { const k = kb(S.pid, "VmRSS"); peak = Math.max(peak, k); trace.push([Math.round(performance.now() - t0), k]); }, 5);
  const t0 = performance.now();
  const r = await fetch(S.base + "/hv/hv_sandbox", { method: "POST", headers: { Authorization: "Bearer " + S.token }, body });
  if (!r.ok) throw new Error("hv_sandbox: " + r.status);
  const tCall = performance.now() - t0;
  await S.until("the first report", async () => { const v = await S.hv("hv_state"); return v.sandbox && v.sandbox.sha256; }, 120000);
  const tReport = performance.now() - t0;
  clearInterval(sampler);
  const hwm = kb(S.pid, "VmHWM");
  if (process.env.TRACE) { let last = 0; for (const [t, k] of trace) if (Math.abs(k - last) > 4096) { console.log(t, mb(k)); last = k; } }
  const line = /POST \/api\/sandbox\/submit 200 \d+ ([\d.]+)ms/.exec(S.log());
  console.log(`sandbox submit of 25 MB (base64 ${mb(body.length / 1024)} through the page host):`);
  console.log(`  dashboard resident: at rest ${mb(rest)} (peak so far ${mb(restPeak)}), sampled peak ${mb(peak)}, high-water mark ${mb(hwm)}; ` +
    `peak over rest ${mb(Math.max(peak, hwm) - rest)} = ${((Math.max(peak, hwm) - rest) / 25600).toFixed(2)} × the file`);
  console.log(`  hv_sandbox answered in ${tCall.toFixed(0)} ms; upload as the backend timed it ${line ? Number(line[1]).toFixed(0) + " ms" : "n/a"}; ` +
    `hv_sandbox to the first report in the state ${tReport.toFixed(0)} ms`);
} finally {
  await S.stop();
}
