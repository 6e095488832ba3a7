// Plan time of the smart-crop analysis: a clip at 5 samples a second with 6
// subjects for the 3 default formats, for 60, 120 and 600 s clips.
// Goal: the 60 s clip under 1 s; growth close to linear.
import { importBundle, stats } from "./bundle.mjs";

const { buildSmartCropAnalysis, renderSchemaOf } = await importBundle("web/src/reframe/analysis.ts");
const { crowdInput } = await importBundle("web/src/reframe/syntheticScenes.ts");

const FORMATS = { "vertical-short": 9 / 16, "vertical-reels": 9 / 16, "instagram-portrait": 4 / 5 };
const lengths = [60, 120, 600];
const inputs = Object.fromEntries(lengths.map((d) => [d, { ...crowdInput(d, 6), targetAspectRatios: FORMATS }]));
const rounds = Number(process.env.HALVEX_BENCH_ROUNDS ?? 3);
const times = Object.fromEntries(lengths.map((d) => [d, []]));

renderSchemaOf(buildSmartCropAnalysis(inputs[60])); // warm-up
for (let r = 0; r < rounds; r++) {
  for (const d of lengths) {
    const t0 = performance.now();
    renderSchemaOf(buildSmartCropAnalysis(inputs[d]));
    times[d].push(performance.now() - t0);
  }
}
const anchor = 1000;
for (const d of lengths) {
  const s = stats(times[d]);
  console.log(
    `plan ${d}s clip, 6 subjects, 3 formats: min ${s.min.toFixed(0)} ms, median ${s.median.toFixed(0)} ms, max ${s.max.toFixed(0)} ms;` +
      ` ${(s.median / anchor).toFixed(2)}x the 1 s goal; per clip second ${(s.median / d).toFixed(2)} ms`,
  );
}
const m60 = stats(times[60]).median;
console.log(`growth: 120s/60s ${(stats(times[120]).median / m60).toFixed(2)} (linear 2), 600s/60s ${(stats(times[600]).median / m60).toFixed(2)} (linear 10)`);
