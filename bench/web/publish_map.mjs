// Frame time of the publish map in the real program: 2,000 exports in 20
// projects, panned by wheel events for two seconds at the fitted view (after
// ten frames of the same), beside the projects tab scrolled the same way, in
// interleaved rounds on one program, the tab going first alternating. A
// frame's time is the time between two animation frames of the web view;
// each round gives its median and its slowest frame, and the map's own draws
// are timed by its frame log; the CPU the program and its web processes
// spent over each pan is read from /proc.
//
// No outside anchor: the map is this program's own page, and no outside
// tool draws it. Both tabs are panned in the one running program, as a frame
// time exists only there: a program started for each side would time its
// start, not its frames. The load average is printed at the start and end.

import { loadavg } from "node:os";
import { join } from "node:path";
import { importNodeModule, root, stats } from "./bundle.mjs";
import { homeCpuSeconds } from "./process_pairs.mjs";

process.env.HALVEX_PROGRAM ??= join(root, "build/main/bin/halvex");
const ROUNDS = Number(process.env.PUBLISH_MAP_BENCH_ROUNDS ?? 5);
const SIZE = { exports: 2000, projects: 20, owners: 4 };
const PAN_MS = 2000;

const { startDesktop } = await importNodeModule("web/e2e/support/desktop.ts");
const { seedExportMap } = await importNodeModule("web/e2e/support/export-map.ts");
const desktop = await startDesktop();
const fmt = (s, digits = 1) => `min ${s.min.toFixed(digits)} / median ${s.median.toFixed(digits)} / max ${s.max.toFixed(digits)}`;
try {
  const app = await desktop.startProgram();
  await app.waitInPage(`document.querySelector('button[aria-pressed="true"]')?.textContent === "Projects"`, 30_000);
  await app.command("POST", "/timeouts", { script: 600_000 });
  await seedExportMap(app, SIZE);
  // The home page lists the new projects once loaded anew.
  await app.command("POST", "/refresh", {});
  await app.waitInPage(`document.querySelectorAll('[data-testid="project-card"]').length > 0`, 60_000);

  const until = (predicate, timeoutMs = 120_000) => app.waitInPage(predicate, timeoutMs);
  const tab = async (name) => {
    await app.execute(`[...document.querySelectorAll("button")].find((b) => b.textContent === arguments[0]).click()`, name);
    await until(`document.querySelector('button[aria-pressed="true"]')?.textContent === ${JSON.stringify(name)}`);
  };
  const graphIdle = `document.querySelector('[data-testid="publish-graph"]')?.getAttribute("data-idle") === "1"`;
  // Wheel events on `target` (a selector), one per animation frame for
  // PAN_MS; answers the frame times and the map's draw times meanwhile.
  const panOn = (target) =>
    app.executeAsync(
      `const [css, panMs, done] = arguments;
       const el = document.querySelector(css);
       const rect = el.getBoundingClientRect();
       const log = (window.__HALVEX_MAP_FRAMES__ = []);
       const times = [];
       // Ten frames of panning first: the time after a tab switch is not
       // the panning's.
       let start = null, warm = 10;
       const step = (t) => {
         if (warm > 0) {
           warm--;
           el.dispatchEvent(new WheelEvent("wheel", { deltaX: 6, deltaY: 3, clientX: rect.x + 60, clientY: rect.y + 60, bubbles: true, cancelable: true }));
           if (warm === 0) log.length = 0;
           return requestAnimationFrame(step);
         }
         start ??= performance.now();
         times.push(t);
         el.dispatchEvent(new WheelEvent("wheel", { deltaX: 6, deltaY: 3, clientX: rect.x + 60, clientY: rect.y + 60, bubbles: true, cancelable: true }));
         if (performance.now() - start < panMs) requestAnimationFrame(step);
         else done({ frames: times.slice(1).map((t, i) => t - times[i]), draws: log.map((f) => f.ms) });
       };
       requestAnimationFrame(step);`,
      target,
      PAN_MS,
    );

  const load = () => loadavg().map((v) => v.toFixed(2)).join(" ");
  console.log(`load average at the start: ${load()}`);
  const map = { median: [], max: [], draw: [], cpu: [] };
  const projects = { median: [], max: [], cpu: [] };
  const pan = async (target) => {
    const cpu0 = homeCpuSeconds(desktop.home);
    const r = await panOn(target);
    return { ...r, cpu: homeCpuSeconds(desktop.home) - cpu0 };
  };
  const mapRound = async () => {
    await tab("Publish");
    await app.execute(`window.__HALVEX_MAP_FRAMES__ = []`);
    await until(graphIdle);
    const nodes = await app.execute(`return window.__HALVEX_MAP_NODES__ ? window.__HALVEX_MAP_NODES__().length : 0`);
    // The fitted view, at rest.
    await app.execute(`window.__HALVEX_MAP_FRAMES__ = []; document.querySelector('[data-testid="publish-graph"] button[aria-label="Fit to view (Shift Z)"]').click()`);
    await until(`window.__HALVEX_MAP_FRAMES__.length > 0 && ${graphIdle}`);
    const m = await pan('[data-testid="publish-graph"]');
    if (!(nodes > 0)) throw new Error("the map drew no nodes");
    return { ...m, nodes };
  };
  const projectsRound = async () => {
    await tab("Projects");
    await until(`document.querySelectorAll('[data-testid="project-card"]').length > 0`).catch(async (e) => {
      throw new Error(`${e.message}; the page shows: ${await app.execute("return document.body.innerText.slice(0, 600)")}`);
    });
    return pan("main");
  };
  // One warm-up round, not counted.
  await mapRound();
  await projectsRound();
  for (let round = 0; round < ROUNDS; round++) {
    let m, p;
    if (round % 2 === 0) {
      m = await mapRound();
      p = await projectsRound();
    } else {
      p = await projectsRound();
      m = await mapRound();
    }
    const ms = stats(m.frames);
    map.median.push(ms.median);
    map.max.push(ms.max);
    map.draw.push(m.draws.length ? stats(m.draws).median : NaN);
    map.cpu.push(m.cpu);
    const ps = stats(p.frames);
    projects.median.push(ps.median);
    projects.max.push(ps.max);
    projects.cpu.push(p.cpu);
    console.log(`round ${round + 1}: map (${m.nodes} nodes) frame median ${ms.median.toFixed(1)} ms, slowest ${ms.max.toFixed(1)} ms, ${m.frames.length} frames, draw median ${map.draw.at(-1).toFixed(1)} ms, CPU ${m.cpu.toFixed(2)} s; projects tab frame median ${ps.median.toFixed(1)} ms, slowest ${ps.max.toFixed(1)} ms, ${p.frames.length} frames, CPU ${p.cpu.toFixed(2)} s`);
  }
  console.log(`load average at the end: ${load()}`);
  console.log(`publish map, 2,000 exports in 20 projects, panning: frame time (per-round median) ${fmt(stats(map.median))} ms; slowest frame ${fmt(stats(map.max))} ms; one draw ${fmt(stats(map.draw), 2)} ms`);
  console.log(`projects tab, scrolled the same way: frame time (per-round median) ${fmt(stats(projects.median))} ms; slowest frame ${fmt(stats(projects.max))} ms`);
  console.log(`CPU of the program over a pan: map ${fmt(stats(map.cpu), 2)} s; projects tab ${fmt(stats(projects.cpu), 2)} s`);
  console.log(`ratio map / projects tab per round, median frame: ${fmt(stats(map.median.map((v, i) => v / projects.median[i])), 2)}; slowest frame: ${fmt(stats(map.max.map((v, i) => v / projects.max[i])), 2)}`);
} finally {
  await desktop.stop();
}
