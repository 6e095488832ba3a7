// Plan time of the smart-crop analysis: a clip at 5 samples a second with 6
// subjects for the 3 default formats, 60 s against 600 s clips.
// Goal: the 60 s clip under 1 s; growth close to linear.
//
// No outside anchor: the plan is this program's own algorithm and no outside
// tool makes it. The modules are bundled once; each plan is then a whole
// exec'd Node process (`node reframe_plan.mjs --plan FOLDER SECONDS`) that
// builds the input, makes the plan and prints its own plan time and the
// size of the plan's render schema (checked to be the same in every run of
// a length). One warm-up pair, HALVEX_BENCH_ROUNDS pairs (default 3), the
// lengths alternating; prints the CPU and wall time of both processes and
// the plan time measured inside them.
//
//   node bench/web/reframe_plan.mjs
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { bundle, stats } from "./bundle.mjs";
import { alternatePairs, reportSides, runProcess } from "./process_pairs.mjs";

const FORMATS = { "vertical-short": 9 / 16, "vertical-reels": 9 / 16, "instagram-portrait": 4 / 5 };

if (process.argv[2] === "--plan") {
  const [dir, length] = [process.argv[3], Number(process.argv[4])];
  const { buildSmartCropAnalysis, renderSchemaOf } = await import(pathToFileURL(join(dir, "analysis.mjs")).href);
  const { sceneInput } = await import(pathToFileURL(join(dir, "scenes.mjs")).href);
  // A crowd for load: six people drifting at different speeds, no cuts.
  const actors = Array.from({ length: 6 }, (_, k) => ({
    trackId: k + 1,
    x: (t) => 0.1 + 0.8 * ((k + 0.5) / 6 + 0.05 * Math.sin(t * (0.3 + k * 0.1))),
    height: 0.35 + 0.05 * (k % 3),
  }));
  const input = { ...sceneInput(actors, length, [], 5), targetAspectRatios: FORMATS };
  const t0 = performance.now();
  const schema = renderSchemaOf(buildSmartCropAnalysis(input));
  const ms = performance.now() - t0;
  console.log(`plan_ms=${ms.toFixed(3)} schema_bytes=${JSON.stringify(schema).length}`);
  process.exit(0);
}

const dir = mkdtempSync(join(tmpdir(), "halvex-bench-plan-"));
writeFileSync(join(dir, "analysis.mjs"), await bundle("web/src/reframe/analysis.ts"));
writeFileSync(join(dir, "scenes.mjs"), await bundle("web/src/reframe/syntheticScenes.ts"));
const self = fileURLToPath(import.meta.url);
const rounds = Number(process.env.HALVEX_BENCH_ROUNDS ?? 3);
const value = (out, key) => Number(out.match(new RegExp(`${key}=([0-9.]+)`))?.[1] ?? NaN);

const planMs = { 60: [], 600: [] };
const bytes = {};
const side = (length) => () => {
  const r = runProcess([process.execPath, self, "--plan", dir, String(length)]);
  const size = value(r.out, "schema_bytes");
  bytes[length] ??= size;
  if (!(size > 0) || size !== bytes[length]) throw new Error(`the ${length} s plan differs between runs: ${size} against ${bytes[length]} bytes`);
  planMs[length].push(value(r.out, "plan_ms"));
  return r;
};
const s = await alternatePairs(rounds, side(60), side(600));
console.log("smart-crop plan, 6 subjects, 5 samples a second, 3 formats");
reportSides("plan of a 60 s and a 600 s clip, each a Node process", "the plan is this program's own algorithm", "60 s clip", "600 s clip", s);
rmSync(dir, { recursive: true, force: true });
for (const length of [60, 600]) {
  const p = stats(planMs[length]);
  console.log(
    `    plan time inside the process, ${length} s clip: min ${p.min.toFixed(0)} / median ${p.median.toFixed(0)} / max ${p.max.toFixed(0)} ms` +
      ` (${(p.median / length).toFixed(2)} ms a clip second${length === 60 ? `; ${(p.median / 1000).toFixed(2)}x the 1 s goal` : ""})`,
  );
}
