// Like-for-like comparisons of whole processes for the web benchmarks, as
// bench/process_pairs.h does for the native ones: each side of a pair is a
// program started by exec under /usr/bin/time, which reports the user +
// system CPU of it and everything it waited for; wall time is from start to
// end. One warm-up pair that is not counted, the side going first
// alternating (A B, B A, ...), and every report gives min / median / max, CPU
// first, with the load average before and after.
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { stats } from "./bundle.mjs";

export const loadAverage = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");

const TICKS = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim());

// CPU seconds (user + system) used so far by every process whose environment
// names `home` (a program started with a home of its own, its WebKit
// processes), with the children each has reaped; for a side that is a
// long-running program rather than one exec'd per run.
export function homeCpuSeconds(home) {
  let ticks = 0;
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      if (!readFileSync(`/proc/${pid}/environ`, "utf8").includes(`HOME=${home}\0`)) continue;
      // The fields after the command's name: utime, stime, cutime, cstime are 14 to 17.
      const f = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ").pop().split(" ");
      ticks += Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14]);
    } catch {
      // A process that ended meanwhile.
    }
  }
  return ticks / TICKS;
}

// CPU seconds (user + system) used so far by process `root` and every
// process below it (with the children each has reaped), from /proc; for a
// side whose helpers (a browser's zygote and renderers) clear their
// environment.
export function treeCpuSeconds(root = process.pid) {
  const parent = new Map();
  const ticks = new Map();
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      // After the name: ppid is field 4, utime to cstime fields 14 to 17.
      const f = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ").pop().split(" ");
      parent.set(Number(pid), Number(f[1]));
      ticks.set(Number(pid), Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14]));
    } catch {
      // A process that ended meanwhile.
    }
  }
  const below = (pid) => {
    for (let p = pid; p > 0; p = parent.get(p) ?? 0) if (p === root) return true;
    return false;
  };
  let total = 0;
  for (const [pid, t] of ticks) if (below(pid)) total += t;
  return total / TICKS;
}

// Runs `argv` to its end; its standard output, CPU and wall seconds. Throws
// when it cannot start or exits with another status than 0, so a side that
// failed is never counted.
export function runProcess(argv, options = {}) {
  const dir = mkdtempSync(join(tmpdir(), "halvex-bench-time-"));
  const report = join(dir, "time");
  try {
    const t0 = performance.now();
    const run = spawnSync("/usr/bin/time", ["-f", "%U %S %M", "-o", report, ...argv], {
      encoding: "utf8",
      maxBuffer: 256 << 20,
      stdio: ["ignore", "pipe", options.quiet ? "ignore" : "inherit"],
      env: options.env ?? process.env,
    });
    const wall = (performance.now() - t0) / 1000;
    if (run.status !== 0) throw new Error(`${argv[0]} failed (status ${run.status})`);
    const [user, sys, maxRssKiB] = readFileSync(report, "utf8").trim().split("\n").pop().split(" ").map(Number);
    return { cpu: user + sys, wall, maxRssKiB, out: run.stdout };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// One warm-up pair, then `pairs` pairs, ours first in even pairs and the
// anchor first in odd ones. Each side gives { cpu, wall } and checks its own
// work, throwing when the two sides did not do the same.
export async function alternatePairs(pairs, ours, anchor) {
  const s = { oursCpu: [], anchorCpu: [], oursWall: [], anchorWall: [], cpuRatio: [], wallRatio: [], loadBefore: loadAverage() };
  for (let pair = -1; pair < pairs; pair++) {
    let a, b;
    if (pair < 0 || pair % 2 === 0) {
      a = await ours();
      b = await anchor();
    } else {
      b = await anchor();
      a = await ours();
    }
    if (pair < 0) continue;
    s.oursCpu.push(a.cpu);
    s.anchorCpu.push(b.cpu);
    s.oursWall.push(a.wall);
    s.anchorWall.push(b.wall);
    s.cpuRatio.push(b.cpu > 0 ? a.cpu / b.cpu : 0);
    s.wallRatio.push(b.wall > 0 ? a.wall / b.wall : 0);
  }
  s.loadAfter = loadAverage();
  return s;
}

const spread = (name, values, unit = "") => {
  const v = stats(values);
  const f = (x) => x.toFixed(3).padStart(9);
  console.log(`    ${name.padEnd(34)} ${f(v.min)} / ${f(v.median)} / ${f(v.max)}${unit}`);
};

const header = (s) => {
  console.log(`    ${s.oursCpu.length} pairs after a warm-up, order alternating, load ${s.loadBefore} -> ${s.loadAfter}`);
  console.log(`    ${"".padEnd(34)} ${"min".padStart(9)} / ${"median".padStart(9)} / ${"max".padStart(9)}`);
};

// "ours / <anchor>" pair by pair, CPU and wall, then each side's own figures.
export function reportPairs(row, anchor, s, unit = "s") {
  console.log(`  ${row}\n    anchor: ${anchor}`);
  header(s);
  spread("ours / anchor, CPU", s.cpuRatio);
  spread("ours / anchor, wall", s.wallRatio);
  spread("ours CPU", s.oursCpu, ` ${unit}`);
  spread("anchor CPU", s.anchorCpu, ` ${unit}`);
  spread("ours wall", s.oursWall, ` ${unit}`);
  spread("anchor wall", s.anchorWall, ` ${unit}`);
}

// A row with no outside anchor (`why` says why): both sides are runs of our
// own (`a` and `b` name them) and only their own figures are printed.
export function reportSides(row, why, a, b, s, unit = "s") {
  console.log(`  ${row}\n    no outside anchor: ${why}`);
  header(s);
  spread(`${a} CPU`, s.oursCpu, ` ${unit}`);
  spread(`${b} CPU`, s.anchorCpu, ` ${unit}`);
  spread(`${a} wall`, s.oursWall, ` ${unit}`);
  spread(`${b} wall`, s.anchorWall, ` ${unit}`);
}
