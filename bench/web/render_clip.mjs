// The real program's render against FFmpeg doing the same work. The source
// is grainy footage with hard cuts (with AAC audio); the render is a 9:16
// crop of it to 1080×1920 at the render's standard bitrate, through the page's
// render-and-register path in the program under Xvfb. The anchor is one
// exec'd `ffmpeg` per round with the same fields (libx264 veryfast, profile
// high, the same bitrate, rate buffer and key-frame spacing, the same crop
// and bicubic scale, AAC at 192 kbit/s); the settings x264 wrote into both
// streams are compared field by field before any figure counts. Every timed
// output, ours and FFmpeg's, is decoded and compared frame by frame with
// the same source frame cropped and scaled by FFmpeg (luma PSNR).
//
// CPU is counted for every process of each side: the program and its
// WebKit processes (user + system from /proc of every process of the
// program's home, the program's reaped children included), FFmpeg's from
// wait4 of the exec'd tool (/usr/bin/time). Renders are interleaved after a
// warm-up pair, the side going first alternating (ours, FFmpeg, FFmpeg,
// ours, …), first on the machine as it is and then with half its cores kept
// busy by spinning children; the load average is printed with each pass.
//
//   node bench/web/render_clip.mjs
//   RENDER_BENCH_SECONDS=10 RENDER_BENCH_ROUNDS=2 node bench/web/render_clip.mjs
import { execFileSync, spawn } from "node:child_process";
import { readFileSync, rmSync } from "node:fs";
import { cpus, loadavg } from "node:os";
import { join } from "node:path";
import { bundleWithStyles, importNodeModule, root, stats } from "./bundle.mjs";
import { homeCpuSeconds, runProcess } from "./process_pairs.mjs";

process.env.HALVEX_PROGRAM ??= join(root, "build/main/bin/halvex");
const ROUNDS = Number(process.env.RENDER_BENCH_ROUNDS ?? 3);
const SECONDS = Number(process.env.RENDER_BENCH_SECONDS ?? 20);
const RATE = 30;
const OUT = { width: 1080, height: 1920 };
const BITRATE = 6_000_000;
const KEY_SECONDS = 2;
// 1920×1024: the 9:16 window falls on whole pixels (576×1024 at x 672), so
// FFmpeg's crop is exactly the render's.
const SOURCE = { width: 1920, height: 1024 };
const WINDOW = { sx: 672, sy: 0, sw: 576, sh: 1024 };

const { startDesktop } = await importNodeModule("web/e2e/support/desktop.ts");
const picture = await importNodeModule("web/e2e/support/picture.ts");
const sources = await importNodeModule("web/e2e/support/sources.ts");
const { x264Options } = await importNodeModule("web/e2e/support/media.ts");
const built = await bundleWithStyles("web/e2e/fixtures/desktopRender.ts", "HxDesk");
const script = 'var process = { env: { NODE_ENV: "production" } };\n' + built.script + "\nwindow.HxDesk = HxDesk;";
const fmt = (s, digits = 1) =>
  `min ${s.min.toFixed(digits)} / median ${s.median.toFixed(digits)} / max ${s.max.toFixed(digits)}`;
const load = () => readFileSync("/proc/loadavg", "utf8").trim();

const programCpuMs = (home) => homeCpuSeconds(home) * 1000;

const settingsDiffer = (a, b) =>
  [...new Set([...a.keys(), ...b.keys()])]
    .filter((k) => a.get(k) !== b.get(k))
    .map((k) => `${k}: ours ${a.get(k)}, ffmpeg ${b.get(k)}`);

// A source of cuts every 2.5 s between grainy moving scenes, with AAC audio.
function makeBenchSource(file) {
  const scenes = Math.ceil(SECONDS / 2.5);
  const inputs = [];
  const chains = [];
  for (let i = 0; i < scenes; i++) {
    inputs.push("-f", "lavfi", "-i", `testsrc2=size=${SOURCE.width}x${SOURCE.height}:rate=${RATE}:duration=2.5`);
    const look = i % 2 ? `hflip,vflip,hue=h=${60 + 40 * i}:s=1.4,` : `hue=h=${30 * i},`;
    chains.push(`[${i}]${look}noise=alls=${8 + (i % 3) * 3}:allf=t+u[s${i}]`);
  }
  inputs.push("-f", "lavfi", "-i", `sine=frequency=330:duration=${SECONDS}:sample_rate=48000`);
  const graph = `${chains.join(";")};${chains.map((_, i) => `[s${i}]`).join("")}concat=n=${scenes}:v=1:a=0,trim=duration=${SECONDS}[v]`;
  execFileSync("ffmpeg", [
    "-v", "error", ...inputs, "-filter_complex", graph, "-map", "[v]", "-map", `${scenes}:a`,
    "-c:v", "libx264", "-preset", "veryfast", "-crf", "14", "-g", "60", "-pix_fmt", "yuv420p", "-c:a", "aac", "-y", file,
  ]);
}

// The FFmpeg anchor: the same crop and scale, the same encoder fields.
function anchorArgs(source, out) {
  const vf = `crop=${WINDOW.sw}:${WINDOW.sh}:${WINDOW.sx}:${WINDOW.sy},scale=${OUT.width}:${OUT.height}:flags=bicubic`;
  return [
    "-v", "error", "-y", "-i", source, "-t", String(SECONDS), "-vf", vf,
    "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "high",
    "-b:v", String(BITRATE), "-maxrate", String(BITRATE), "-bufsize", String(2 * BITRATE),
    "-g", String(KEY_SECONDS * RATE), "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k", out,
  ];
}

// Runs ffmpeg; its wall seconds and CPU milliseconds.
function runFfmpeg(args) {
  const run = runProcess(["ffmpeg", ...args]);
  return { seconds: run.wall, cpuMs: run.cpu * 1000 };
}

// Half the machine's cores kept busy while `work` runs.
async function withHalfBusy(work) {
  const n = Math.max(1, Math.floor(cpus().length / 2));
  const spinners = Array.from({ length: n }, () => spawn(process.execPath, ["-e", "for(;;){}"], { stdio: "ignore" }));
  try {
    await new Promise((r) => setTimeout(r, 3000));
    return await work(n);
  } finally {
    for (const s of spinners) s.kill("SIGKILL");
  }
}

const desktop = await startDesktop();
try {
  const source = join(desktop.home, "footage.mp4");
  makeBenchSource(source);
  const frames = SECONDS * RATE;
  // Output frames where the source cuts.
  const cuts = Array.from({ length: Math.ceil(SECONDS / 2.5) - 1 }, (_, i) => Math.round((i + 1) * 2.5 * RATE));
  // Every frame of an output against its source frame, 120 frames at a time
  // (no cut, one every 75 frames, at a chunk's edge).
  const CHUNK = 120;
  const checkPicture = (file, who) => {
    const psnr = [];
    for (let first = 0; first < frames; first += CHUNK) {
      const count = Math.min(CHUNK, frames - first);
      const want = {
        output: file,
        outputFirst: first,
        reference: ["-i", source, "-vf", sources.referenceFilter(SOURCE, SOURCE, WINDOW, OUT, first, count)],
        count,
        size: OUT,
        cuts: cuts.filter((c) => c >= first && c < first + count).map((c) => c - first),
        captionBox: null,
        captionFrames: [],
        captions: false,
      };
      const report = picture.comparePicture(want);
      const failures = picture.pictureFailures(want, report);
      if (failures.length)
        throw new Error(`${who}'s picture is wrong at frames ${first}-${first + count}, no figure counts: ${failures.join("; ")}`);
      psnr.push(...report.psnr.filter(Number.isFinite));
    }
    return { mean: psnr.reduce((a, b) => a + b, 0) / psnr.length, min: Math.min(...psnr) };
  };
  const bitrateOf = (file) =>
    Number(JSON.parse(execFileSync("ffprobe", ["-v", "error", "-of", "json", "-select_streams", "v:0", "-show_entries", "stream=bit_rate", file], { encoding: "utf8" })).streams[0].bit_rate);

  const app = await desktop.startProgram();
  await desktop.output.waitFor(/frontend_ready received/);
  await app.command("POST", "/timeouts", { script: 1_800_000 });
  await app.execute(script);
  const call = async (expr) => {
    const r = await app.executeAsync(`const done = arguments[arguments.length - 1]; Promise.resolve().then(() => ${expr}).then((v) => done({ v }), (e) => done({ e: String(e) }));`);
    if (r.e) throw new Error(r.e);
    return r.v;
  };
  const ours = async () => {
    const cpu0 = programCpuMs(desktop.home);
    const t0 = performance.now();
    const v = await call(`window.HxDesk.renderAndRegister(${JSON.stringify(source)}, ${JSON.stringify(crypto.randomUUID())}, 0, false, [{ startSec: 0, endSec: ${SECONDS} }], false)`);
    const seconds = (performance.now() - t0) / 1000;
    return { file: v.filePath, seconds, cpuMs: programCpuMs(desktop.home) - cpu0, diagnostics: v.diagnostics };
  };
  const theirs = () => {
    const file = join(desktop.home, "anchor.mp4");
    return { file, ...runFfmpeg(anchorArgs(source, file)) };
  };

  // The warm-up pair, and the settings checked field by field.
  const warmOurs = await ours();
  const warmTheirs = theirs();
  const differ = settingsDiffer(x264Options(warmOurs.file), x264Options(warmTheirs.file));
  if (differ.length) throw new Error(`the anchor runs x264 unlike the render: ${differ.join("; ")}`);
  console.log(`x264 settings of both streams: ${[...x264Options(warmOurs.file)].map(([k, v]) => `${k}=${v}`).join(" ")}`);

  const pass = async (label) => {
    console.log(`${label}: load average at the start ${load()}`);
    const rows = [];
    for (let round = 0; round < ROUNDS; round++) {
      let a, b;
      if (round % 2 === 0) {
        a = await ours();
        b = theirs();
      } else {
        b = theirs();
        a = await ours();
      }
      const aPic = checkPicture(a.file, "the render");
      const aRate = bitrateOf(a.file);
      const bPic = checkPicture(b.file, "ffmpeg");
      const bRate = bitrateOf(b.file);
      rmSync(b.file, { force: true });
      const row = {
        fpsRatio: frames / a.seconds / (frames / b.seconds),
        cpuRatio: a.cpuMs / frames / (b.cpuMs / frames),
        oursFps: frames / a.seconds,
        theirsFps: frames / b.seconds,
        oursCpu: a.cpuMs / frames,
        theirsCpu: b.cpuMs / frames,
        psnrGap: bPic.mean - aPic.mean,
      };
      rows.push(row);
      console.log(
        `${label} round ${round + 1}: ours ${row.oursFps.toFixed(1)} frames/s, ${row.oursCpu.toFixed(1)} ms CPU a frame, ${(aRate / 1e6).toFixed(3)} Mbit/s, PSNR mean ${aPic.mean.toFixed(2)} min ${aPic.min.toFixed(2)} dB; ` +
          `ffmpeg ${row.theirsFps.toFixed(1)} frames/s, ${row.theirsCpu.toFixed(1)} ms CPU a frame, ${(bRate / 1e6).toFixed(3)} Mbit/s, PSNR mean ${bPic.mean.toFixed(2)} min ${bPic.min.toFixed(2)} dB`,
      );
    }
    console.log(`${label}: load average at the end ${load()}`);
    const s = (k, d = 2) => fmt(stats(rows.map((r) => r[k])), d);
    console.log(`${label}: CPU per frame, ours / ffmpeg: ${s("cpuRatio")} (goal <= 2)`);
    console.log(`${label}: frames per second, ours / ffmpeg: ${s("fpsRatio")} (goal >= 0.5)`);
    console.log(`${label}: ours ${s("oursFps", 1)} frames/s, ${s("oursCpu", 1)} ms CPU a frame; ffmpeg ${s("theirsFps", 1)} frames/s, ${s("theirsCpu", 1)} ms CPU a frame`);
    console.log(`${label}: mean PSNR, ffmpeg − ours: ${s("psnrGap")} dB (goal <= 1)`);
  };
  console.log(`render ${SECONDS} s of ${SOURCE.width}x${SOURCE.height} footage with cuts to ${OUT.width}x${OUT.height} at ${BITRATE} bit/s, ${ROUNDS} interleaved rounds a pass, ${cpus().length} cores`);
  await pass("as the machine is");
  await withHalfBusy((n) => pass(`with ${n} cores kept busy`));
} finally {
  await desktop.stop();
}
