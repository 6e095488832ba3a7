// The program's memory over three renders with captions, against FFmpeg
// doing the same encode. The program is started under Xvfb with a home of
// its own; its main process's resident size (VmRSS from /proc) is read idle,
// every 50 ms during each render (its peak) and after each render, and its
// web process's peak beside it. Each render is the page's render of 1080×1920
// at the standard bitrate with captions on, of grainy footage with hard cuts,
// through the same path a user's render takes; the anchor is one exec'd
// `ffmpeg` per render with the same crop, scale and encoder fields, its peak
// resident size from wait4 (/usr/bin/time %M). The figure that counts is the
// render's main-process peak above the program's idle size, over FFmpeg's
// peak (goal: at most 2), and what the program keeps after a render above
// its idle size.
//
//   node bench/web/render_memory.mjs
//   RENDER_MEMORY_SECONDS=20 node bench/web/render_memory.mjs
import { execFileSync } from "node:child_process";
import { readFileSync, readdirSync, readlinkSync, rmSync } from "node:fs";
import { loadavg } from "node:os";
import { basename, join } from "node:path";
import { bundleWithStyles, importNodeModule, root } from "./bundle.mjs";
import { allowedCpus, bufferArgs, encoderThreads, threadArgs } from "./encoder_threads.mjs";
import { runProcess } from "./process_pairs.mjs";

process.env.HALVEX_PROGRAM ??= join(root, "build/main/bin/halvex");
const SECONDS = Number(process.env.RENDER_MEMORY_SECONDS ?? 60);
const RENDERS = 3;
const RATE = 30;
const BITRATE = 6_000_000;
const SOURCE = { width: 1920, height: 1024 };

const { startDesktop } = await importNodeModule("web/e2e/support/desktop.ts");
const built = await bundleWithStyles("web/e2e/fixtures/desktopRender.ts", "HxDesk");
const script = 'var process = { env: { NODE_ENV: "production" } };\n' + built.script + "\nwindow.HxDesk = HxDesk;";
const mib = (kib) => (kib / 1024).toFixed(0).padStart(5) + " MiB";

// The processes of the program's home: pid by executable name.
function homeProcesses(home) {
  const found = new Map();
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      if (!readFileSync(`/proc/${pid}/environ`, "utf8").includes(`HOME=${home}\0`)) continue;
      found.set(Number(pid), basename(readlinkSync(`/proc/${pid}/exe`)));
    } catch {
      // A process that ended meanwhile, or not ours.
    }
  }
  return found;
}

const statusKib = (pid, field) => {
  const m = new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  return m ? Number(m[1]) : 0;
};

function makeSource(file) {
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

// FFmpeg's peak resident size (KiB) for the same crop, scale and encode.
function ffmpegPeakKib(source, out) {
  const vf = "crop=576:1024:672:0,scale=1080:1920:flags=bicubic";
  const run = runProcess([
    "/usr/bin/time", "-f", "%M", "-o", `${out}.rss`,
    "ffmpeg", "-v", "error", "-y", "-i", source, "-t", String(SECONDS), "-vf", vf,
    "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "high",
    "-b:v", String(BITRATE), "-maxrate", String(BITRATE), ...bufferArgs(BITRATE, SECONDS, RATE),
    ...threadArgs(encoderThreads(allowedCpus().length, SECONDS, RATE, 1920)),
    "-g", String(2 * RATE), "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k", out,
  ]);
  const kib = Number(readFileSync(`${out}.rss`, "utf8").trim().split("\n").pop());
  rmSync(`${out}.rss`, { force: true });
  rmSync(out, { force: true });
  return { kib, wall: run.wall };
}

const desktop = await startDesktop();
try {
  const source = join(desktop.home, "footage.mp4");
  makeSource(source);
  const app = await desktop.startProgram();
  await desktop.output.waitFor(/frontend_ready received/);
  await app.command("POST", "/timeouts", { script: 1_800_000 });
  await app.execute(script);
  const call = async (expr) => {
    const r = await app.executeAsync(`const done = arguments[arguments.length - 1]; Promise.resolve().then(() => ${expr}).then((v) => done({ v }), (e) => done({ e: String(e) }));`);
    if (r.e) throw new Error(r.e);
    return r.v;
  };
  const procs = homeProcesses(desktop.home);
  const main = [...procs].find(([, exe]) => exe === "halvex")?.[0];
  const web = [...procs].filter(([, exe]) => exe === "WebKitWebProcess").map(([pid]) => pid);
  if (!main) throw new Error(`no program process in the home (found ${[...procs.values()].join(", ")})`);
  const idle = statusKib(main, "VmRSS");
  console.log(`render ${SECONDS} s of ${SOURCE.width}x${SOURCE.height} footage to 1080x1920 at ${BITRATE} bit/s with captions, ${RENDERS} renders, ${allowedCpus().length} cores, load ${loadavg().map((l) => l.toFixed(2)).join(" ")}`);
  console.log(`program idle: main ${mib(idle)}`);
  const rows = [];
  for (let i = 0; i < RENDERS; i++) {
    let peak = 0;
    let webPeak = 0;
    const sample = () => {
      try {
        peak = Math.max(peak, statusKib(main, "VmRSS"));
        for (const pid of web) webPeak = Math.max(webPeak, statusKib(pid, "VmRSS"));
      } catch {
        // A web process that ended.
      }
    };
    const timer = setInterval(sample, 50);
    const t0 = performance.now();
    const v = await call(`window.HxDesk.renderAndRegister(${JSON.stringify(source)}, ${JSON.stringify(crypto.randomUUID())}, 0, false, [{ startSec: 0, endSec: ${SECONDS} }], true)`);
    const seconds = (performance.now() - t0) / 1000;
    clearInterval(timer);
    sample();
    rmSync(v.filePath, { force: true });
    const after = statusKib(main, "VmRSS");
    const anchor = ffmpegPeakKib(source, join(desktop.home, "anchor.mp4"));
    rows.push({ peak, after, anchor: anchor.kib });
    console.log(
      `render ${i + 1}: ${seconds.toFixed(1)} s; main peak ${mib(peak)}, after ${mib(after)}; web process peak ${mib(webPeak)}; ` +
        `ffmpeg peak ${mib(anchor.kib)} (${anchor.wall.toFixed(1)} s); (main peak - idle) / ffmpeg peak ${((peak - idle) / anchor.kib).toFixed(2)} (goal <= 2)`,
    );
  }
  const kept = Math.max(...rows.map((r) => r.after)) - idle;
  console.log(`kept after the renders above idle: at most ${mib(kept)}; load ${loadavg().map((l) => l.toFixed(2)).join(" ")}`);
} finally {
  await desktop.stop();
}
