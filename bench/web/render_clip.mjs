// Render speed in the real program: a 60 s 1080×1920 clip with captions
// (canvas path, H.264 + AAC) against ffmpeg's libx264 veryfast making the
// same size from the same source with a similar crop, interleaved rounds;
// the web process's resident memory is sampled over each render, and each
// round prints the render's time per stage. The machine's load average is
// printed beside the figures, as other work on it moves them.
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { bundle, requireFromWeb, root, stats } from "./bundle.mjs";

process.env.HALVEX_PROGRAM ??= join(root, "build/main/bin/halvex");
const ROUNDS = Number(process.env.RENDER_BENCH_ROUNDS ?? 3);
// A shorter clip for a quick look (the figures to report use the full 60 s).
const SECONDS = Number(process.env.RENDER_BENCH_SECONDS ?? 60);

async function importNodeModule(entry) {
  const { build } = await import(pathToFileURL(requireFromWeb.resolve("vite")).href);
  const result = await build({ configFile: false, logLevel: "silent", root: join(root, "web"), build: { ssr: join(root, entry), write: false, minify: false, target: "node20" } });
  const code = (Array.isArray(result) ? result : [result]).flatMap((o) => o.output).find((o) => o.type === "chunk").code;
  const dir = mkdtempSync(join(tmpdir(), "halvex-bench-"));
  writeFileSync(join(dir, "m.mjs"), code);
  return import(pathToFileURL(join(dir, "m.mjs")).href);
}

// Resident kilobytes of the web processes whose environment names `home`.
function webProcessRss(home) {
  let kb = 0;
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      if (!readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("WebKitWebProcess")) continue;
      if (!readFileSync(`/proc/${pid}/environ`, "utf8").includes(`HOME=${home}\0`)) continue;
      kb += Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))?.[1] ?? 0);
    } catch {
      // A process that ended meanwhile.
    }
  }
  return kb;
}

const { startDesktop } = await importNodeModule("web/e2e/support/desktop.ts");
const script = 'var process = { env: { NODE_ENV: "production" } };\n' + (await bundle("web/e2e/fixtures/desktopRender.ts", "iife", "HxDesk")) + "\nwindow.HxDesk = HxDesk;";
const desktop = await startDesktop();
try {
  const source = join(desktop.home, "source.mp4");
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", `testsrc2=size=1920x1080:rate=30:duration=${SECONDS}`, "-f", "lavfi", "-i", `sine=frequency=440:duration=${SECONDS}:sample_rate=48000`, "-c:v", "libx264", "-preset", "ultrafast", "-g", "60", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", source]);
  const app = await desktop.startProgram();
  await desktop.output.waitFor(/frontend_ready received/);
  await app.command("POST", "/timeouts", { script: 600_000 });
  await app.execute(script);
  const frames = SECONDS * 30;
  const load = () => loadavg().map((v) => v.toFixed(2)).join(" ");
  console.log(`load average at the start: ${load()}`);
  const ours = [];
  const tool = [];
  const memory = [];
  for (let round = 0; round < ROUNDS; round++) {
    const projectId = crypto.randomUUID();
    const samples = [];
    const timer = setInterval(() => samples.push(webProcessRss(desktop.home)), 500);
    const t0 = performance.now();
    const r = await app.executeAsync(
      `const done = arguments[arguments.length - 1]; window.HxDesk.renderAndRegister(${JSON.stringify(source)}, ${JSON.stringify(projectId)}, 0, false, [{ startSec: 0, endSec: ${SECONDS} }], true).then((v) => done({ v }), (e) => done({ e: String(e) }));`,
    );
    const seconds = (performance.now() - t0) / 1000;
    clearInterval(timer);
    if (r.e) throw new Error(r.e);
    ours.push(frames / seconds);
    if (round === 0) {
      const probe = JSON.parse(execFileSync("ffprobe", ["-v", "error", "-of", "json", "-show_streams", r.v.filePath], { encoding: "utf8" }));
      const v = probe.streams.find((x) => x.codec_type === "video");
      const packets = JSON.parse(execFileSync("ffprobe", ["-v", "error", "-of", "json", "-select_streams", "v:0", "-show_entries", "packet=pts_time,flags", r.v.filePath], { encoding: "utf8" })).packets;
      const first = Math.min(...packets.map((p) => Number(p.pts_time)));
      console.log(`output: ${v.codec_name} ${v.profile} ${v.pix_fmt} ${v.width}x${v.height}, ${packets.length} frames from ${first} s, ${probe.streams.length} streams`);
    }
    console.log(`round ${round + 1}: ${(frames / seconds).toFixed(1)} frames/s, stages ${JSON.stringify(r.v.diagnostics)}`);
    memory.push(samples);

    const out = join(desktop.home, `ffmpeg-${round}.mp4`);
    const t1 = performance.now();
    const run = spawnSync("ffmpeg", ["-v", "error", "-y", "-i", source, "-vf", "crop=608:1080:656:0,scale=1080:1920", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "6M", "-c:a", "aac", "-b:a", "192k", out]);
    if (run.status !== 0) throw new Error(String(run.stderr));
    tool.push(frames / ((performance.now() - t1) / 1000));
    rmSync(out, { force: true });
  }
  console.log(`load average at the end: ${load()}`);
  const s = stats(ours);
  const f = stats(tool);
  const ratios = stats(ours.map((v, i) => v / tool[i]));
  console.log(`render ${SECONDS} s 1080x1920 with captions + AAC: min ${s.min.toFixed(1)} / median ${s.median.toFixed(1)} / max ${s.max.toFixed(1)} frames/s`);
  console.log(`ffmpeg libx264 veryfast, same size and crop: min ${f.min.toFixed(1)} / median ${f.median.toFixed(1)} / max ${f.max.toFixed(1)} frames/s`);
  console.log(`ratio per round: min ${ratios.min.toFixed(2)} / median ${ratios.median.toFixed(2)} / max ${ratios.max.toFixed(2)} (goal >= 0.5)`);
  memory.forEach((m, i) => {
    const mb = m.map((k) => k / 1024);
    if (mb.length) console.log(`web process memory round ${i + 1}: first ${mb[0].toFixed(0)} MB, last ${mb[mb.length - 1].toFixed(0)} MB, max ${Math.max(...mb).toFixed(0)} MB over ${mb.length} samples`);
  });
} finally {
  await desktop.stop();
}
