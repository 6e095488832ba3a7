// The real program's render against FFmpeg doing the same work. The source
// is footage with grain and hard cuts (scenes of different moving pictures,
// each with its own grain, with AAC audio); the render is a 9:16 crop of it
// to 1080×1920 at the render's standard bitrate with captions on (off with
// RENDER_BENCH_CAPTIONS=0): spoken words in groups that come and go, drawn
// by the default preset, through the page's render path in the program
// under Xvfb. The anchor is one
// exec'd `ffmpeg` per round with the same fields (libx264 veryfast, profile
// high, the same bitrate, rate buffer, encoder threads and key-frame spacing,
// the same crop and bicubic scale, AAC at 192 kbit/s); the settings x264
// wrote into both streams are compared field by field before any figure
// counts. Every timed output, ours and FFmpeg's, is decoded and compared
// frame by frame with the same source frame cropped and scaled by FFmpeg
// (luma PSNR, outside the caption box for ours).
//
// CPU is counted for every process of each side: the program and its
// WebKit processes (user + system from /proc of every process of the
// program's home, the program's reaped children included), FFmpeg's from
// wait4 of the exec'd tool (/usr/bin/time). Peak memory: for ours the
// largest sum of the resident sizes of every process of the program's home,
// sampled every 50 ms during the render, and the main process's alone; for
// FFmpeg its peak resident size (wait4). Renders are interleaved after a
// warm-up pair, the side going first alternating (ours, FFmpeg, FFmpeg,
// ours, …): first on the cores the bench may run on, then with half of
// those kept busy by one spinning child pinned to each, then with both
// sides pinned to RENDER_BENCH_PIN cores (default 4) of them; the load
// average is printed with each pass.
//
// Figures (16 cores shared with other work, load 35-54; 20 s, captions on,
// 3 rounds a pass; ours / ffmpeg, min / median / max):
//   all 16 cores:   CPU 0.81 / 0.82 / 0.83, frames/s 1.33 / 1.36 / 1.62,
//                   peak memory 3.22 / 3.25 / 3.30 (every program process
//                   1347-1376 MiB, main process 729-751; ffmpeg 418-419)
//   8 of 16 busy:   CPU 0.85 / 0.93 / 0.96, frames/s 1.15 / 1.30 / 1.39,
//                   peak memory 3.30 / 3.35 / 3.37 (1379-1407, main 748-759;
//                   ffmpeg 418-419)
//   pinned to 4:    CPU 0.96 / 0.97 / 1.03, frames/s 1.00 / 1.07 / 1.13,
//                   peak memory 4.74 / 4.85 / 4.99 (1387-1464, main 745-750;
//                   ffmpeg 293-294)
// Mean PSNR outside the captions 0.01-0.02 dB under FFmpeg's in every pass.
//
//   node bench/web/render_clip.mjs
//   RENDER_BENCH_SECONDS=10 RENDER_BENCH_ROUNDS=2 node bench/web/render_clip.mjs
import { execFileSync, spawn } from "node:child_process";
import { readFileSync, readdirSync, readlinkSync, realpathSync, rmSync } from "node:fs";
import { join } from "node:path";
import { bundleWithStyles, importNodeModule, root, stats } from "./bundle.mjs";
import { allowedCpus, bufferArgs, encoderThreads, threadArgs } from "./encoder_threads.mjs";
import { homeCpuSeconds, runProcess } from "./process_pairs.mjs";

process.env.HALVEX_PROGRAM = realpathSync(process.env.HALVEX_PROGRAM ?? join(root, "build/main/bin/halvex"));
const ROUNDS = Number(process.env.RENDER_BENCH_ROUNDS ?? 3);
const SECONDS = Number(process.env.RENDER_BENCH_SECONDS ?? 20);
const RATE = 30;
const OUT = { width: 1080, height: 1920 };
const BITRATE = 6_000_000;
const KEY_SECONDS = 2;
// Captions on (RENDER_BENCH_CAPTIONS=0: off).
const CAPTIONS = process.env.RENDER_BENCH_CAPTIONS !== "0";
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

// The processors this process may run on (its affinity set).
const CPUS = allowedCpus();
const PIN = CPUS.slice(0, Math.min(CPUS.length, Number(process.env.RENDER_BENCH_PIN ?? 4)));
// The render's encoder threads on `n` cores for this clip.
const clipThreads = (n) => encoderThreads(n, SECONDS, RATE, OUT.height);

// Every process of the program's home: its pid, resident size in KiB and
// whether it is the program's main process.
function homeProcesses(home) {
  const out = [];
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      if (!readFileSync(`/proc/${pid}/environ`, "utf8").includes(`HOME=${home}\0`)) continue;
      const rss = /VmRSS:\s*(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
      out.push({ pid: Number(pid), rssKiB: rss ? Number(rss[1]) : 0, main: readlinkSync(`/proc/${pid}/exe`) === process.env.HALVEX_PROGRAM });
    } catch {
      // A process that ended meanwhile.
    }
  }
  return out;
}

const programCpuMs = (home) => homeCpuSeconds(home) * 1000;

const settingsDiffer = (a, b) =>
  [...new Set([...a.keys(), ...b.keys()])]
    .filter((k) => a.get(k) !== b.get(k))
    .map((k) => `${k}: ours ${a.get(k)}, ffmpeg ${b.get(k)}`);

// Footage of hard cuts every 2.5 s between different moving pictures
// (shapes, a zooming fractal, drifting colour gradients, a grid over
// mirrored shapes), each with film grain of its own, with AAC audio. Every
// scene's picture moves from each frame to the next, so that the picture
// check can tell a frame from its neighbours.
function makeBenchSource(file) {
  const scenes = Math.ceil(SECONDS / 2.5);
  const size = `${SOURCE.width}x${SOURCE.height}`;
  const pictures = [
    `testsrc2=size=${size}:rate=${RATE}:duration=2.5`,
    `mandelbrot=size=${size}:rate=${RATE}:maxiter=64`,
    `gradients=size=${size}:rate=${RATE}:speed=0.2:n=6:seed=5`,
    `testsrc2=size=${size}:rate=${RATE}:duration=2.5,hflip,vflip,drawgrid=width=274:height=204:thickness=6:color=white@0.6`,
  ];
  const inputs = [];
  const chains = [];
  for (let i = 0; i < scenes; i++) {
    inputs.push("-f", "lavfi", "-i", pictures[i % pictures.length]);
    chains.push(`[${i}]trim=duration=2.5,setpts=PTS-STARTPTS,format=yuv420p,hue=h=${37 * i}:s=1.2,noise=alls=${8 + (i % 3) * 3}:allf=t+u[s${i}]`);
  }
  inputs.push("-f", "lavfi", "-i", `sine=frequency=330:duration=${SECONDS}:sample_rate=48000`);
  const graph = `${chains.join(";")};${chains.map((_, i) => `[s${i}]`).join("")}concat=n=${scenes}:v=1:a=0,trim=duration=${SECONDS}[v]`;
  execFileSync("ffmpeg", [
    "-v", "error", ...inputs, "-filter_complex", graph, "-map", "[v]", "-map", `${scenes}:a`,
    "-c:v", "libx264", "-preset", "veryfast", "-crf", "14", "-g", "60", "-pix_fmt", "yuv420p", "-c:a", "aac", "-y", file,
  ]);
}

// The FFmpeg anchor: the same crop and scale, the same encoder fields.
function anchorArgs(source, out, threads) {
  const vf = `crop=${WINDOW.sw}:${WINDOW.sh}:${WINDOW.sx}:${WINDOW.sy},scale=${OUT.width}:${OUT.height}:flags=bicubic`;
  return [
    "-v", "error", "-y", "-i", source, "-t", String(SECONDS), "-vf", vf,
    "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "high",
    "-b:v", String(BITRATE), "-maxrate", String(BITRATE), ...bufferArgs(BITRATE, SECONDS, RATE),
    ...threadArgs(threads),
    "-g", String(KEY_SECONDS * RATE), "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k", out,
  ];
}

// Runs ffmpeg (on the cores `pin` names, when given); its wall seconds, CPU
// milliseconds and peak resident size.
function runFfmpeg(args, pin) {
  const argv = pin ? ["taskset", "-c", pin.join(","), "ffmpeg", ...args] : ["ffmpeg", ...args];
  const run = runProcess(argv);
  return { seconds: run.wall, cpuMs: run.cpu * 1000, peakMiB: run.maxRssKiB / 1024 };
}

// Half the cores the bench may run on kept busy, one spinner pinned to
// each, while `work` runs.
async function withHalfBusy(work) {
  const n = Math.max(1, Math.floor(CPUS.length / 2));
  const spinners = CPUS.slice(0, n).map((cpu) =>
    spawn("taskset", ["-c", String(cpu), process.execPath, "-e", "for(;;){}"], { stdio: "ignore" }),
  );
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
  // The caption box of every frame, drawn by the page's caption renderer.
  let captionsOf = null;
  const checkPicture = (file, who, captions) => {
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
        captionBox: captions ? captionsOf.box : null,
        captionFrames: captions ? captionsOf.drawn.slice(first, first + count) : [],
        captions,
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
  const projectId = crypto.randomUUID();
  let renders = 0;
  // `times`: the frame times to find the caption box at (none when timed).
  const ours = async (times = []) => {
    const cpu0 = programCpuMs(desktop.home);
    let peakKiB = 0;
    let mainPeakKiB = 0;
    const sample = () => {
      const all = homeProcesses(desktop.home);
      peakKiB = Math.max(peakKiB, all.reduce((a, p) => a + p.rssKiB, 0));
      for (const p of all) if (p.main) mainPeakKiB = Math.max(mainPeakKiB, p.rssKiB);
    };
    const timer = setInterval(sample, 50);
    const t0 = performance.now();
    try {
      const c = { name: `bench-${renders++}`, formatId: "vertical-short", captions: CAPTIONS, spoken: true, segment: { startSec: 0, endSec: SECONDS } };
      const v = await call(`window.HxDesk.renderPicture(${JSON.stringify(source)}, ${JSON.stringify(projectId)}, ${JSON.stringify(c)}, ${JSON.stringify(times)})`);
      const seconds = (performance.now() - t0) / 1000;
      sample();
      return { file: v.filePath, seconds, cpuMs: programCpuMs(desktop.home) - cpu0, peakMiB: peakKiB / 1024, mainPeakMiB: mainPeakKiB / 1024, captions: v.captions };
    } finally {
      clearInterval(timer);
    }
  };
  const theirs = (pin) => {
    const file = join(desktop.home, "anchor.mp4");
    return { file, ...runFfmpeg(anchorArgs(source, file, clipThreads((pin ?? CPUS).length)), pin) };
  };

  // The warm-up pair, and the settings checked field by field.
  // The warm-up render also finds the caption box of every frame.
  const warmOurs = await ours(Array.from({ length: frames }, (_, i) => i / RATE));
  captionsOf = warmOurs.captions;
  if (CAPTIONS && !captionsOf.box) throw new Error("the caption renderer drew no captions");
  const warmTheirs = theirs();
  const differ = settingsDiffer(x264Options(warmOurs.file), x264Options(warmTheirs.file));
  if (differ.length) throw new Error(`the anchor runs x264 unlike the render: ${differ.join("; ")}`);
  console.log(`x264 settings of both streams: ${[...x264Options(warmOurs.file)].map(([k, v]) => `${k}=${v}`).join(" ")}`);

  const pass = async (label, pin) => {
    console.log(`${label}: load average at the start ${load()}`);
    const rows = [];
    for (let round = 0; round < ROUNDS; round++) {
      let a, b;
      if (round % 2 === 0) {
        a = await ours();
        b = theirs(pin);
      } else {
        b = theirs(pin);
        a = await ours();
      }
      const aPic = checkPicture(a.file, "the render", CAPTIONS);
      const aRate = bitrateOf(a.file);
      const bPic = checkPicture(b.file, "ffmpeg", false);
      const bRate = bitrateOf(b.file);
      rmSync(b.file, { force: true });
      rmSync(a.file, { force: true });
      const row = {
        fpsRatio: frames / a.seconds / (frames / b.seconds),
        cpuRatio: a.cpuMs / frames / (b.cpuMs / frames),
        oursFps: frames / a.seconds,
        theirsFps: frames / b.seconds,
        oursCpu: a.cpuMs / frames,
        theirsCpu: b.cpuMs / frames,
        psnrGap: bPic.mean - aPic.mean,
        oursPeak: a.peakMiB,
        oursMainPeak: a.mainPeakMiB,
        theirsPeak: b.peakMiB,
        peakRatio: a.peakMiB / b.peakMiB,
      };
      rows.push(row);
      console.log(
        `${label} round ${round + 1}: ours ${row.oursFps.toFixed(1)} frames/s, ${row.oursCpu.toFixed(1)} ms CPU a frame, ${(aRate / 1e6).toFixed(3)} Mbit/s, PSNR mean ${aPic.mean.toFixed(2)} min ${aPic.min.toFixed(2)} dB, peak ${row.oursPeak.toFixed(0)} MiB (main process ${row.oursMainPeak.toFixed(0)}); ` +
          `ffmpeg ${row.theirsFps.toFixed(1)} frames/s, ${row.theirsCpu.toFixed(1)} ms CPU a frame, ${(bRate / 1e6).toFixed(3)} Mbit/s, PSNR mean ${bPic.mean.toFixed(2)} min ${bPic.min.toFixed(2)} dB, peak ${row.theirsPeak.toFixed(0)} MiB`,
      );
    }
    console.log(`${label}: load average at the end ${load()}`);
    const s = (k, d = 2) => fmt(stats(rows.map((r) => r[k])), d);
    console.log(`${label}: CPU per frame, ours / ffmpeg: ${s("cpuRatio")} (goal <= 2)`);
    console.log(`${label}: frames per second, ours / ffmpeg: ${s("fpsRatio")} (goal >= 0.5)`);
    console.log(`${label}: ours ${s("oursFps", 1)} frames/s, ${s("oursCpu", 1)} ms CPU a frame; ffmpeg ${s("theirsFps", 1)} frames/s, ${s("theirsCpu", 1)} ms CPU a frame`);
    console.log(`${label}: mean PSNR, ffmpeg − ours (ours outside the captions): ${s("psnrGap")} dB (goal <= 1)`);
    console.log(`${label}: peak memory, every program process / ffmpeg: ${s("peakRatio")}; ours ${s("oursPeak", 0)} MiB (main process ${s("oursMainPeak", 0)}), ffmpeg ${s("theirsPeak", 0)} MiB`);
  };
  console.log(`render ${SECONDS} s of ${SOURCE.width}x${SOURCE.height} footage with cuts to ${OUT.width}x${OUT.height} at ${BITRATE} bit/s with captions ${CAPTIONS ? "on" : "off"}, ${ROUNDS} interleaved rounds a pass, on cores ${CPUS.join(",")}`);
  await pass(`on all ${CPUS.length} cores`);
  await withHalfBusy((n) => pass(`on ${CPUS.length} cores, ${n} of them kept busy`));
  // Pinned: every thread of every process of the program, and ffmpeg.
  for (const p of homeProcesses(desktop.home)) execFileSync("taskset", ["-a", "-p", "-c", PIN.join(","), String(p.pid)], { stdio: "ignore" });
  await pass(`pinned to cores ${PIN.join(",")}`, PIN);
} finally {
  await desktop.stop();
}
