// Reads the pictures the browser takes (8-bit RGB or RGBA, not interlaced)
// into pixels, and sums up what a region of one shows.
import { inflateSync } from "node:zlib";
import { createHash } from "node:crypto";
import { Worker, isMainThread, parentPort, workerData } from "node:worker_threads";

export function decodePng(buf) {
  if (buf.readUInt32BE(0) !== 0x89504e47 || buf.readUInt32BE(4) !== 0x0d0a1a0a) throw new Error("not a PNG");
  let at = 8, width = 0, height = 0, channels = 0;
  const idat = [];
  while (at < buf.length) {
    const len = buf.readUInt32BE(at), type = buf.toString("latin1", at + 4, at + 8), body = buf.subarray(at + 8, at + 8 + len);
    if (type === "IHDR") {
      width = body.readUInt32BE(0); height = body.readUInt32BE(4);
      const [depth, colour, , , interlace] = body.subarray(8, 13);
      channels = { 2: 3, 6: 4 }[colour];
      if (depth !== 8 || !channels || interlace) throw new Error(`PNG form not handled: depth ${depth}, colour ${colour}, interlace ${interlace}`);
    } else if (type === "IDAT") idat.push(body);
    else if (type === "IEND") break;
    at += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(idat)), stride = width * channels, px = new Uint8Array(stride * height);
  const zero = new Uint8Array(stride);
  for (let y = 0; y < height; y++) {
    const f = raw[y * (stride + 1)], s = y * (stride + 1) + 1, o = y * stride;
    const up = y ? px.subarray(o - stride, o) : zero, cur = px.subarray(o, o + stride), n = channels;
    switch (f) {
      case 0: cur.set(raw.subarray(s, s + stride)); break;
      case 1:
        for (let i = 0; i < n; i++) cur[i] = raw[s + i];
        for (let i = n; i < stride; i++) cur[i] = raw[s + i] + cur[i - n];
        break;
      case 2: for (let i = 0; i < stride; i++) cur[i] = raw[s + i] + up[i]; break;
      case 3:
        for (let i = 0; i < n; i++) cur[i] = raw[s + i] + (up[i] >> 1);
        for (let i = n; i < stride; i++) cur[i] = raw[s + i] + ((cur[i - n] + up[i]) >> 1);
        break;
      case 4:
        for (let i = 0; i < n; i++) cur[i] = raw[s + i] + up[i];
        for (let i = n; i < stride; i++) {
          const a = cur[i - n], b = up[i], c = up[i - n];
          const pa = b > c ? b - c : c - b, pb = a > c ? a - c : c - a, pc = a + b - c - c, apc = pc < 0 ? -pc : pc;
          cur[i] = raw[s + i] + (pa <= pb && pa <= apc ? a : pb <= apc ? b : c);
        }
        break;
      default: throw new Error("bad PNG filter " + f);
    }
  }
  return { width, height, channels, px };
}

// The most common colour of a region (as [r, g, b]), its share of the region,
// and how many colours the region has; every `step`th pixel each way is read.
export function region(img, { x = 0, y = 0, w = img.width - x, h = img.height - y } = {}, step = 2) {
  const counts = new Map();
  let n = 0;
  const x1 = Math.min(img.width, Math.round(x + w)), y1 = Math.min(img.height, Math.round(y + h));
  for (let j = Math.max(0, Math.round(y)); j < y1; j += step)
    for (let i = Math.max(0, Math.round(x)); i < x1; i += step) {
      const o = (j * img.width + i) * img.channels, k = (img.px[o] << 16) | (img.px[o + 1] << 8) | img.px[o + 2];
      counts.set(k, (counts.get(k) || 0) + 1);
      n++;
    }
  let top = 0, most = -1;
  for (const [k, c] of counts) if (c > most) { most = c; top = k; }
  return { colour: [top >> 16, (top >> 8) & 255, top & 255], share: n ? most / n : 1, colours: counts.size, pixels: n };
}

// "rgb(1, 2, 3)" as the browser writes a computed colour.
export const rgb = css => (css.match(/\d+/g) || []).slice(0, 3).map(Number);
export const near = (a, b, by = 3) => a.length === 3 && a.every((v, i) => Math.abs(v - b[i]) <= by);

// What a check needs from one picture: the whole of it, the named regions, and
// a digest of the pixels in `digest`. Run off the main thread by surveyor(),
// so the pictures are read while the browser takes the next one.
export function survey(buf, { regions = {}, digest } = {}) {
  const img = decodePng(buf), out = { width: img.width, height: img.height, whole: region(img, {}, 4), regions: {} };
  for (const [k, r] of Object.entries(regions)) out.regions[k] = region(img, r, 1);
  if (digest) {
    const h = createHash("sha1"), row = img.width * img.channels;
    const x0 = Math.max(0, Math.round(digest.x)), x1 = Math.min(img.width, Math.round(digest.x + digest.w));
    for (let y = Math.max(0, Math.round(digest.y)); y < Math.min(img.height, Math.round(digest.y + digest.h)); y++)
      h.update(img.px.subarray(y * row + x0 * img.channels, y * row + x1 * img.channels));
    out.digest = h.digest("hex");
  }
  return out;
}

if (!isMainThread && workerData === "survey")
  parentPort.on("message", ({ id, buf, ask }) => {
    try { parentPort.postMessage({ id, out: survey(Buffer.from(buf), ask) }); } catch (e) { parentPort.postMessage({ id, error: String(e.stack || e) }); }
  });

export function surveyor() {
  const w = new Worker(new URL(import.meta.url), { workerData: "survey" }), waiting = new Map();
  let next = 0;
  w.on("message", ({ id, out, error }) => { const p = waiting.get(id); waiting.delete(id); if (error) p.bad(new Error(error)); else p.ok(out); });
  w.on("error", e => { for (const p of waiting.values()) p.bad(e); waiting.clear(); });
  return {
    survey: (buf, ask) => new Promise((ok, bad) => { waiting.set(++next, { ok, bad }); w.postMessage({ id: next, buf, ask }); }),
    close: () => w.terminate(),
  };
}
