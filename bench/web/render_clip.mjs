// Render speed and memory in the real program. First the picture of a short
// render is checked against its source (the same checks as the tests); then,
// in interleaved rounds, a 60 s 1080×1920 clip with captions (H.264 + AAC
// copied) against ffmpeg's libx264 making the same size at the same bitrate
// from the same crop of the same source: once with the settings WebKit's
// encoder runs x264 with in realtime mode (ultrafast and zerolatency with
// CABAC and the 8x8 transform on, constant bitrate with a one-second buffer,
// a key frame every 15 frames, 4 threads; x264 writes the settings it ran
// with into the stream, and the two streams' settings are compared), once
// at plain ultrafast + zerolatency and once at veryfast. Each round also renders a 10 s clip; the web
// process's resident memory is sampled over every render, and the peaks of
// the two lengths are compared. The machine's load average is printed
// beside the figures, as other work on it moves them.
import { execFileSync, spawnSync } from "node:child_process";
import { readFileSync, readdirSync, rmSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import { bundleWithStyles, importNodeModule, root, stats } from "./bundle.mjs";

process.env.HALVEX_PROGRAM ??= join(root, "build/main/bin/halvex");
const ROUNDS = Number(process.env.RENDER_BENCH_ROUNDS ?? 3);
// A shorter clip for a quick look (the figures to report use the full 60 s).
const SECONDS = Number(process.env.RENDER_BENCH_SECONDS ?? 60);
const SHORT_SECONDS = Math.min(10, SECONDS);
const RATE = 30;
const BITRATE = 6_000_000;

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

// CPU time (user + system, clock ticks) the web processes whose environment
// names `home` have used so far.
function webProcessTicks(home) {
  let ticks = 0;
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      if (!readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("WebKitWebProcess")) continue;
      if (!readFileSync(`/proc/${pid}/environ`, "utf8").includes(`HOME=${home}\0`)) continue;
      // The fields after the command's name: utime and stime are 14 and 15.
      const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ").pop().split(" ");
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // A process that ended meanwhile.
    }
  }
  return ticks;
}
const TICK_MS = 1000 / Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim());

const { startDesktop } = await importNodeModule("web/e2e/support/desktop.ts");
const picture = await importNodeModule("web/e2e/support/picture.ts");
const media = await importNodeModule("web/e2e/support/media.ts");
const built = await bundleWithStyles("web/e2e/fixtures/desktopRender.ts", "HxDesk");
const styles = built.styles;
const script = 'var process = { env: { NODE_ENV: "production" } };\n' + built.script + "\nwindow.HxDesk = HxDesk;";
const desktop = await startDesktop();
const fmt = (s, digits = 1) => `min ${s.min.toFixed(digits)} / median ${s.median.toFixed(digits)} / max ${s.max.toFixed(digits)}`;
try {
  const { width, height } = picture.PICTURE_SOURCE;
  const { crop } = picture.PICTURE_CROPS["vertical-short"];
  const source = join(desktop.home, "source.mp4");
  media.makeTestVideo(source, { width, height, rate: RATE, seconds: SECONDS, keyframeSeconds: 2, audio: { frequency: 440, sampleRate: 48000 } });
  const app = await desktop.startProgram();
  await desktop.output.waitFor(/frontend_ready received/);
  await app.command("POST", "/timeouts", { script: 900_000 });
  await app.execute(script);
  // The caption fonts' faces, as the interface declares them.
  await app.execute(`const s = document.createElement("style"); s.textContent = arguments[0]; document.head.appendChild(s);`, styles);
  const call = async (expr) => {
    const r = await app.executeAsync(`const done = arguments[arguments.length - 1]; Promise.resolve().then(() => ${expr}).then((v) => done({ v }), (e) => done({ e: String(e) }));`);
    if (r.e) throw new Error(r.e);
    return r.v;
  };

  // The picture first: a short render with captions, frame by frame.
  const check = { formatId: "vertical-short", captions: true, canvas: false, segment: { startSec: 1, endSec: 3 } };
  const checked = await call(`window.HxDesk.renderPicture(${JSON.stringify(source)}, ${JSON.stringify(crypto.randomUUID())}, ${JSON.stringify(check)})`);
  const want = picture.pictureCase(checked.filePath, source, check, checked.captions);
  const report = picture.comparePicture(want);
  const failures = picture.pictureFailures(want, report);
  console.log(`picture check (2 s with captions): ${picture.summary(report)}, ${report.frames} frames`);
  if (failures.length) throw new Error(`the rendered picture is wrong, no speed is reported: ${failures.join("; ")}`);

  const load = () => loadavg().map((v) => v.toFixed(2)).join(" ");
  console.log(`load average at the start: ${load()}`);
  const ours = [];
  const cpu = [];
  const matched = [];
  const ultrafast = [];
  const veryfast = [];
  const peaks = { short: [], long: [] };
  const render = async (seconds) => {
    const samples = [];
    const timer = setInterval(() => samples.push(webProcessRss(desktop.home)), 250);
    const ticks = webProcessTicks(desktop.home);
    const t0 = performance.now();
    try {
      const v = await call(`window.HxDesk.renderAndRegister(${JSON.stringify(source)}, ${JSON.stringify(crypto.randomUUID())}, 0, false, [{ startSec: 0, endSec: ${seconds} }], true)`);
      const cpuMsPerFrame = ((webProcessTicks(desktop.home) - ticks) * TICK_MS) / (seconds * RATE);
      return { v, seconds: (performance.now() - t0) / 1000, peakMb: Math.max(0, ...samples) / 1024, cpuMsPerFrame };
    } finally {
      clearInterval(timer);
    }
  };
  // The encoder settings x264 wrote into a stream (its "options:" line).
  const x264Options = (file) => {
    const bytes = readFileSync(file);
    const at = bytes.indexOf("options: ");
    if (at < 0) throw new Error(`${file} holds no x264 settings`);
    const end = bytes.indexOf(0, at);
    return new Map(bytes.subarray(at + 9, end).toString("latin1").trim().split(" ").map((kv) => kv.split("=")));
  };
  // WebKit labels canvas frames one a second and is given the bitrate of one
  // frame, so x264's bitrate and buffer figures differ by the frame rate.
  const PER_SECOND = new Set(["bitrate", "vbv_maxrate", "vbv_bufsize"]);
  const settingsDiffer = (ours, theirs) =>
    [...new Set([...ours.keys(), ...theirs.keys()])].filter((k) => (PER_SECOND.has(k) ? Number(ours.get(k)) * RATE !== Number(theirs.get(k)) : ours.get(k) !== theirs.get(k))).map((k) => `${k}: ours ${ours.get(k)}, ffmpeg ${theirs.get(k)}`);
  const ANCHORS = {
    matched: ["-preset", "ultrafast", "-tune", "zerolatency", "-x264-params", "cabac=1:8x8dct=1"],
    ultrafast: ["-preset", "ultrafast", "-tune", "zerolatency"],
    veryfast: ["-preset", "veryfast"],
  };
  const anchor = (name, oursFile) => {
    const out = join(desktop.home, `ffmpeg-${name}.mp4`);
    const t = performance.now();
    const run = spawnSync("ffmpeg", ["-v", "error", "-y", "-i", source, "-vf", `crop=${crop.width}:${crop.height}:${crop.x}:${crop.y},scale=1080:1920`, "-c:v", "libx264", ...ANCHORS[name], "-b:v", `${BITRATE}`, "-maxrate", `${BITRATE}`, "-bufsize", `${BITRATE}`, "-g", "15", "-threads", "4", "-c:a", "copy", out]);
    if (run.status !== 0) throw new Error(String(run.stderr));
    const fps = (SECONDS * RATE) / ((performance.now() - t) / 1000);
    if (oursFile) {
      const differ = settingsDiffer(x264Options(oursFile), x264Options(out));
      if (differ.length) throw new Error(`the matched anchor runs x264 unlike the render: ${differ.join("; ")}`);
    }
    rmSync(out, { force: true });
    return fps;
  };
  for (let round = 0; round < ROUNDS; round++) {
    const long = await render(SECONDS);
    const frames = long.v.diagnostics.frames;
    if (frames !== SECONDS * RATE) throw new Error(`the render kept ${frames} of ${SECONDS * RATE} frames`);
    // Every round's output moves as the source does: distinct frames.
    const md5 = execFileSync("ffmpeg", ["-v", "error", "-i", long.v.filePath, "-map", "0:v", "-f", "framemd5", "-"], { encoding: "utf8", maxBuffer: 1 << 26 }).split("\n").filter((l) => l && !l.startsWith("#"));
    const distinct = new Set(md5.map((l) => l.split(",").pop().trim())).size;
    if (distinct < md5.length * 0.95) throw new Error(`only ${distinct} of ${md5.length} output frames differ`);
    const kbps = (Number(JSON.parse(execFileSync("ffprobe", ["-v", "error", "-of", "json", "-select_streams", "v:0", "-show_entries", "stream=bit_rate", long.v.filePath], { encoding: "utf8" })).streams[0].bit_rate) / 1000).toFixed(0);
    ours.push((SECONDS * RATE) / long.seconds);
    cpu.push(long.cpuMsPerFrame);
    peaks.long.push(long.peakMb);
    console.log(`round ${round + 1}: ${ours.at(-1).toFixed(1)} frames/s, ${long.cpuMsPerFrame.toFixed(1)} ms web-process CPU per frame, video ${kbps} kbit/s, ${distinct}/${md5.length} distinct frames, stages ${JSON.stringify(long.v.diagnostics)}`);
    matched.push(anchor("matched", long.v.filePath));
    ultrafast.push(anchor("ultrafast"));
    veryfast.push(anchor("veryfast"));
    const short = await render(SHORT_SECONDS);
    peaks.short.push(short.peakMb);
    console.log(`round ${round + 1}: ffmpeg matched ${matched.at(-1).toFixed(1)}, ultrafast/zerolatency ${ultrafast.at(-1).toFixed(1)}, veryfast ${veryfast.at(-1).toFixed(1)} frames/s; web process peak ${long.peakMb.toFixed(0)} MB (${SECONDS} s), ${short.peakMb.toFixed(0)} MB (${SHORT_SECONDS} s)`);
  }
  console.log(`load average at the end: ${load()}`);
  console.log(`render ${SECONDS} s 1080x1920 with captions + AAC: ${fmt(stats(ours))} frames/s`);
  console.log(`web process CPU (all threads, user + system) per output frame: ${fmt(stats(cpu))} ms`);
  console.log(`ffmpeg libx264 with the encoder's realtime settings (ultrafast, zerolatency, CABAC, 8x8 transform), same size, bitrate and crop: ${fmt(stats(matched))} frames/s`);
  console.log(`ffmpeg libx264 plain ultrafast zerolatency, same size, bitrate and crop: ${fmt(stats(ultrafast))} frames/s`);
  console.log(`ffmpeg libx264 veryfast, same size, bitrate and crop: ${fmt(stats(veryfast))} frames/s`);
  console.log(`ratio to the matched settings per round: ${fmt(stats(ours.map((v, i) => v / matched[i])), 2)} (goal >= 0.5)`);
  console.log(`ratio to plain ultrafast per round: ${fmt(stats(ours.map((v, i) => v / ultrafast[i])), 2)}`);
  console.log(`ratio to veryfast per round: ${fmt(stats(ours.map((v, i) => v / veryfast[i])), 2)}`);
  console.log(`web process peak, ${SECONDS} s renders: ${fmt(stats(peaks.long))} MB; ${SHORT_SECONDS} s renders: ${fmt(stats(peaks.short))} MB`);
  console.log(`peak ratio ${SECONDS} s / ${SHORT_SECONDS} s per round: ${fmt(stats(peaks.long.map((v, i) => v / peaks.short[i])), 2)} (goal <= 1.2)`);
} finally {
  await desktop.stop();
}
