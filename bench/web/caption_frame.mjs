// Caption frame time in headless Chromium: one 1080×1920 frame drawn per
// call, 600 frames per preset, median against the 4 ms goal.

import { bundle, requireFromWeb, stats } from "./bundle.mjs";

const { chromium } = requireFromWeb("playwright-core");
const code = await bundle("web/e2e/fixtures/captionFrames.ts", "iife", "HxCaptions");
const browser = await chromium.launch({
  executablePath: process.env.HALVEX_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
try {
  const page = await browser.newPage();
  await page.setContent("<!doctype html><body></body>");
  await page.addScriptTag({ content: code });
  await page.evaluate(() => window.HxCaptions.ready());
  const ids = await page.evaluate(() => [...window.HxCaptions.captionPresetIds]);
  const all = [];
  const rows = [];
  // Interleaved rounds so that no preset always runs first.
  for (let round = 0; round < 3; round++)
    for (const id of ids) {
      const times = await page.evaluate(([p]) => window.HxCaptions.frameTimes(p, 200), [id]);
      all.push(...times);
      rows.push([id, times]);
    }
  const byPreset = new Map();
  for (const [id, times] of rows) byPreset.set(id, [...(byPreset.get(id) ?? []), ...times]);
  let worst = ["", 0];
  for (const [id, times] of byPreset) {
    const m = stats(times).median;
    if (m > worst[1]) worst = [id, m];
  }
  const base = stats(await page.evaluate(() => window.HxCaptions.frameTimes(null, 600))).median;
  for (const [id, times] of byPreset) console.log(`  ${id}: median ${stats(times).median.toFixed(3)} ms`);
  console.log(`background fill and read-back alone: median ${base.toFixed(3)} ms`);
  const s = stats(all);
  console.log(`caption frame 1080x1920, ${ids.length} presets x 600 frames: min ${s.min.toFixed(3)} ms, median ${s.median.toFixed(3)} ms, max ${s.max.toFixed(3)} ms; ${(s.median / 4).toFixed(2)}x the 4 ms goal`);
  console.log(`slowest preset by median: ${worst[0]} ${worst[1].toFixed(3)} ms`);
} finally {
  await browser.close();
}


