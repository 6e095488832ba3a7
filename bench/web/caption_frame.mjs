// Caption frame time in headless Chromium: one 1080×1920 frame drawn per
// call, 200 frames per preset, the median against the 4 ms goal, beside the
// background fill and read-back alone for as many frames.
//
// No outside anchor: the captions are this program's own drawing and no
// outside tool draws them; the background alone is a floor of our own,
// printed beside. The page module is bundled once; each side is then a
// whole exec'd Node process (`node caption_frame.mjs --frames FILE
// captions|background`) that starts headless Chromium, draws its frames and
// prints their count (checked to be the same on both sides), its frame
// times and the CPU of its process tree (itself and every Chromium process
// below it, from /proc, read before the browser closes). One warm-up pair,
// HALVEX_BENCH_ROUNDS pairs (default 3), the order alternating; prints the
// CPU and wall time of both and the frame times measured in the page.
//
//   node bench/web/caption_frame.mjs
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { bundle, requireFromWeb, stats } from "./bundle.mjs";
import { alternatePairs, treeCpuSeconds, reportSides, runProcess } from "./process_pairs.mjs";

const FRAMES = 200;

if (process.argv[2] === "--frames") {
  const { chromium } = requireFromWeb("playwright-core");
  const browser = await chromium.launch({
    executablePath: process.env.HALVEX_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  try {
    const page = await browser.newPage();
    await page.setContent("<!doctype html><body></body>");
    await page.addScriptTag({ content: readFileSync(process.argv[3], "utf8") });
    await page.evaluate(() => window.HxCaptions.ready());
    const ids = await page.evaluate(() => [...window.HxCaptions.captionPresetIds]);
    const rows = [];
    if (process.argv[4] === "captions") {
      for (const id of ids) rows.push([id, await page.evaluate(([p, n]) => window.HxCaptions.frameTimes(p, n), [id, FRAMES])]);
    } else {
      rows.push(["background", await page.evaluate(([n]) => window.HxCaptions.frameTimes(null, n), [FRAMES * ids.length])]);
    }
    console.log(`cpu=${treeCpuSeconds()}`);
    console.log(JSON.stringify(rows));
  } finally {
    await browser.close();
  }
  process.exit(0);
}

const dir = mkdtempSync(join(tmpdir(), "halvex-bench-captions-"));
const file = join(dir, "captions.js");
writeFileSync(file, await bundle("web/e2e/fixtures/captionFrames.ts", "iife", "HxCaptions"));
const self = fileURLToPath(import.meta.url);
const rounds = Number(process.env.HALVEX_BENCH_ROUNDS ?? 3);
const byPreset = new Map();
const counts = {};
const side = (which) => () => {
  const r = runProcess([process.execPath, self, "--frames", file, which]);
  const lines = r.out.trim().split("\n");
  const rows = JSON.parse(lines.pop());
  r.cpu = Number(lines.pop().replace("cpu=", ""));
  for (const [id, times] of rows) byPreset.set(id, [...(byPreset.get(id) ?? []), ...times]);
  counts[which] = rows.reduce((n, [, times]) => n + times.length, 0);
  if (counts.captions !== undefined && counts.background !== undefined && counts.captions !== counts.background)
    throw new Error(`the sides drew different frame counts: ${counts.captions} against ${counts.background}`);
  return r;
};
const s = await alternatePairs(rounds, side("captions"), side("background"));
rmSync(dir, { recursive: true, force: true });
console.log(`caption frames 1080x1920 in headless Chromium, ${counts.captions} frames a process on both sides`);
reportSides("every preset's frames, and the background alone", "the captions are this program's own drawing", "captions", "background alone", s);
const all = [];
let worst = ["", 0];
for (const [id, times] of byPreset) {
  const m = stats(times).median;
  if (id !== "background") {
    all.push(...times);
    if (m > worst[1]) worst = [id, m];
  }
  console.log(`    ${id}: frame median ${m.toFixed(3)} ms`);
}
const f = stats(all);
console.log(`    caption frame in the page: min ${f.min.toFixed(3)} / median ${f.median.toFixed(3)} / max ${f.max.toFixed(3)} ms; ${(f.median / 4).toFixed(2)}x the 4 ms goal; slowest preset ${worst[0]} ${worst[1].toFixed(3)} ms`);
