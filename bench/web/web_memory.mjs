// Memory of the web process over a long tour of the real program: a map of
// 2,000 exports and a clip project at its preview stage are seeded, then
// each round visits every home tab (the publish map fitted and panned),
// the session screens (the drop zone, the range picker, the processing view,
// the error panel, the preview played with the captions and branding drawer
// open, the manual clip editor, the render queue, a render to its end and the
// exports) and
// comes back home, moving within the page as a user does (no reloads).
// After each round the resident memory of the program's
// web process (VmRSS and its anonymous part, from /proc) is printed; a web
// process that ended meanwhile (the page reloaded in a new one) is said.
//
// No outside anchor: the web process is this program's own, and what it
// holds depends on the page alone. What the bench shows is the trend over
// the rounds: the first rounds fill the caches and the heap, later rounds
// should hold level. The load average is printed at the start and end.
//
// Figures that shaped the code (15-core machine, load 2-5): the result
// cards of the queue, the progress and the finished batch once each held a
// <video> of its export, and the web view kept the media pipelines of the
// players mounted and dropped as a render went on: 757, 1005, 1173, 1295,
// 1501, 1684, 1892, 2050 MiB after rounds 1 to 8, and 150-250 MiB more a round
// with the render step alone. With the cards' pictures drawn once as stills,
// one hidden video at a time, two tours of 14 rounds held at 1000-1130 MiB
// from the fifth round on (the second half -8 MiB a round), and the render
// step alone at 800-940 MiB over 10 rounds.

import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import { importNodeModule, root, stats } from "./bundle.mjs";

process.env.HALVEX_PROGRAM ??= join(root, "build/main/bin/halvex");
const ROUNDS = Number(process.env.WEB_MEMORY_BENCH_ROUNDS ?? 8);
const RANGE = 10;
const WORKSPACE = "halvex-local-workspace-v1";

const { startDesktop, projectDataDir } = await importNodeModule("web/e2e/support/desktop.ts");
const { seedExportMap, pageCommand } = await importNodeModule("web/e2e/support/export-map.ts");
const { makeTestVideo } = await importNodeModule("web/e2e/support/media.ts");
const { HELD, holdCommand, releaseHeld } = await importNodeModule("web/e2e/support/fetchHold.ts");
const { completedSteps, sourceMedia } = await importNodeModule("web/e2e/support/projectSeed.ts");

// The program's web processes (those whose environment names the desktop's
// home), with their resident memory in MiB; with `named` another of its
// processes (the program itself is "halvex").
function webProcesses(home, named = (comm) => comm.startsWith("WebKitWebProc")) {
  const found = [];
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      if (!named(readFileSync(`/proc/${pid}/comm`, "utf8").trim())) continue;
      if (!readFileSync(`/proc/${pid}/environ`, "utf8").includes(`HOME=${home}\0`)) continue;
      const status = readFileSync(`/proc/${pid}/status`, "utf8");
      const kib = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(status)?.[1] ?? 0);
      found.push({ pid: Number(pid), rss: kib("VmRSS") / 1024, anon: kib("RssAnon") / 1024 });
    } catch {
      // A process that ended meanwhile.
    }
  }
  return found.sort((a, b) => b.rss - a.rss);
}

const desktop = await startDesktop();
try {
  const app = await desktop.startProgram();
  await app.waitInPage(`document.querySelector('button[aria-pressed="true"]')?.textContent === "Projects"`, 30_000);
  await app.command("POST", "/timeouts", { script: 600_000 });
  const until = (predicate, timeoutMs = 120_000) => app.waitInPage(predicate, timeoutMs);
  const click = (text) =>
    app.execute(
      `const b = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === arguments[0] || b.getAttribute("aria-label") === arguments[0]);
       if (!b) throw new Error("no button " + arguments[0]);
       b.click();`,
      text,
    );
  const hasButton = (text) =>
    `[...document.querySelectorAll("button")].some((b) => (b.textContent.trim() === ${JSON.stringify(text)} || b.getAttribute("aria-label") === ${JSON.stringify(text)}) && !b.disabled)`;
  const hasText = (text) => `document.body.innerText.includes(${JSON.stringify(text)})`;
  const hold = (command) => holdCommand(app, command);
  const release = () => releaseHeld(app);
  // Within the page, as the page's own links go: no reload, so whatever the
  // page keeps stays with it from round to round.
  const go = (route) =>
    app.execute(`history.pushState(null, "", arguments[0]); window.dispatchEvent(new PopStateEvent("popstate"));`, route);

  // ---- the seeds ----
  await seedExportMap(app, { exports: 2000, projects: 20, owners: 4 });
  const source = join(desktop.home, "talk.mp4");
  makeTestVideo(source, { width: 640, height: 360, rate: 30, seconds: RANGE, audio: { frequency: 330, sampleRate: 48000 } });
  const now = new Date().toISOString();
  const { FACE_DETECTOR_VERSION } = await importNodeModule("web/src/session-flow/analysis.ts");
  const words = Array.from({ length: 2 * RANGE }, (_, i) => ({ text: `word${i}`, start: i * 0.5, end: i * 0.5 + 0.4 }));
  const seed = async (id, name, metadata, withRange) => {
    await pageCommand(app, "local_project_put", {
      ownerId: WORKSPACE,
      project: { id, name, projectType: "trovel", createdAt: now, updatedAt: now, metadata: { version: 1, ...metadata } },
    });
    const put = (namespace, key, payload) => pageCommand(app, "local_record_put", { namespace, key, projectId: id, payload });
    const [media] = sourceMedia("talk.mp4", source, { duration: RANGE, width: 640, height: 360 }).mediaFiles;
    // The drop zone's project has no video in its state: one there would be
    // taken as its source, and its next visit would open the range picker.
    await put("project-state", id, { mediaFiles: metadata.stage === "idle" ? [] : [media] });
    // Renders always run, whatever is already in the exports.
    await put("trovel-settings", id, { formats: { skipExisting: false } });
    if (!withRange) return;
    const data = projectDataDir(desktop, id);
    mkdirSync(data, { recursive: true });
    const range = join(data, "clip-trimmed.mp4");
    if (!existsSync(range)) execFileSync("cp", [source, range]);
    writeFileSync(join(data, "trim_metadata.json"), JSON.stringify({ clipStart: 0, clipEnd: RANGE }));
    const samples = Array.from({ length: 2 * RANGE }, (_, i) => ({ time: i / 2, faces: [], frameW: 640, frameH: 360 }));
    writeFileSync(
      join(data, "face_detections.json"),
      JSON.stringify({ engine: "winml", detectorVersion: FACE_DETECTOR_VERSION, modelVersion: "test", samples, clipStart: 0, clipEnd: RANGE }),
    );
    await put("trovel-range-words", id, words);
    await put("trovel-clips", `${id}:manual`, [
      { index: 0, startSec: 0, endSec: 4.9, segments: [{ orderIndex: 0, startSec: 0, endSec: 4.9, wordStartIdx: 0, wordEndIdx: 9 }] },
      { index: 1, startSec: 5, endSec: 9.9, segments: [{ orderIndex: 0, startSec: 5, endSec: 9.9, wordStartIdx: 10, wordEndIdx: 19 }] },
    ]);
    await put("trovel-pipeline-steps", id, completedSteps(id, now));
    await put("trovel-render-queue", id, { 0: ["vertical-short"], 1: ["youtube"] });
  };
  const PREVIEW = "3b0c1d2e-4f5a-4b6c-8d7e-9f0a1b2c3d4e";
  const IDLE = "3b0c1d2e-4f5a-4b6c-8d7e-9f0a1b2c3d4f";
  const TRIMMING = "3b0c1d2e-4f5a-4b6c-8d7e-9f0a1b2c3d50";
  const FAILED = "3b0c1d2e-4f5a-4b6c-8d7e-9f0a1b2c3d51";
  const range = { clipStart: 0, clipEnd: RANGE, transcribedClipStart: 0, transcribedClipEnd: RANGE };
  await seed(PREVIEW, "Tour preview", { stage: "preview", sourceMediaFileId: "m1", clipSourceMode: "manual", ...range }, true);
  await seed(IDLE, "Tour drop zone", { stage: "idle", sourceMediaFileId: null, clipStart: 0, clipEnd: null }, false);
  // The range picker's project goes back to its range each round: its
  // confirmed range and failed step of the round before are dropped.
  const seedRange = async () => {
    await seed(TRIMMING, "Tour range", { stage: "trimming", sourceMediaFileId: "m1", clipStart: 0, clipEnd: null }, false);
    await pageCommand(app, "local_record_put", { namespace: "trovel-pipeline-steps", key: TRIMMING, projectId: TRIMMING, payload: [] });
  };
  await seedRange();
  await seed(FAILED, "Tour error", { stage: "error", sourceMediaFileId: "m1", ...range }, true);

  // The home page lists the new projects once loaded anew.
  await app.command("POST", "/refresh", {});
  await until(`document.querySelectorAll('[data-testid="project-card"]').length > 0`);

  // ---- one round of the tour ----
  const tab = async (name) => {
    await click(name);
    await until(`document.querySelector('button[aria-pressed="true"]')?.textContent === ${JSON.stringify(name)}`);
  };
  const graphIdle = `document.querySelector('[data-testid="publish-graph"]')?.getAttribute("data-idle") === "1"`;
  const pan = () =>
    app.executeAsync(
      `const done = arguments[0];
       const el = document.querySelector('[data-testid="publish-graph"]');
       const r = el.getBoundingClientRect();
       let n = 60;
       const step = () => {
         el.dispatchEvent(new WheelEvent("wheel", { deltaX: 8, deltaY: 4, clientX: r.x + 60, clientY: r.y + 60, bubbles: true, cancelable: true }));
         if (--n > 0) requestAnimationFrame(step); else done(true);
       };
       requestAnimationFrame(step);`,
    );
  // With WEB_MEMORY_BENCH_STEPS=1 the RSS after each step is printed too.
  const steps = process.env.WEB_MEMORY_BENCH_STEPS === "1";
  const mark = (what) => {
    if (!steps) return;
    const [main] = webProcesses(desktop.home);
    console.log(`  ${what}: ${main.rss.toFixed(1)} MiB (anonymous ${main.anon.toFixed(1)} MiB)`);
  };
  const round = async (n) => {
    await go("/trovel");
    await until(`!!document.querySelector('[data-testid="project-card"]')`);
    for (const name of ["Integrations", "Publish", "Owners", "Settings", "MCP", "Projects"]) {
      await tab(name);
      if (name === "Publish") {
        await until(graphIdle);
        await click("Fit to view (Shift Z)");
        await until(graphIdle);
        await pan();
      }
      mark(`tab ${name}`);
    }
    // The drop zone; the range picker, confirmed, with the processing view
    // held at the transcription's start, then its failure (no speech model
    // here) in the error panel; a project stopped at its error.
    await go(`/trovel/${IDLE}`);
    await until(`!!document.querySelector('[data-testid="upload-zone"]')`);
    mark("drop zone");
    await seedRange();
    await go(`/trovel/${TRIMMING}`);
    await until(`document.querySelector('[data-testid="range-picker"] video')?.readyState >= 2`);
    mark("range picker");
    await hold("start_prepare_transcription_audio");
    await click("Continue with this range");
    await until(`!!document.querySelector('[data-testid="processing"]') && ${HELD}`);
    mark("processing");
    await release();
    await until(`[...document.querySelectorAll('[role="alert"] h2')].some((h) => h.textContent === "Something went wrong")`);
    await go(`/trovel/${FAILED}`);
    await until(hasButton("Resume this step"));
    mark("error panel");
    // The preview: played, the drawer's two panels, the manual editor.
    await go(`/trovel/${PREVIEW}`);
    await until(`document.querySelectorAll('[data-testid="clip-list"] > li').length === 2`, 60_000);
    await until(`document.querySelector('[data-testid="preview"] video')?.readyState >= 2`);
    await click("Play");
    await until(`document.querySelector('[data-testid="preview"] video').currentTime >= 2`, 30_000);
    await click("Pause");
    mark("preview played");
    await click("Captions");
    await until(`!!document.getElementById("trovel-settings-drawer")`);
    // A caption change per round, so each render draws anew.
    await click(String((n % 5) + 1));
    await click("Branding");
    await until(hasText("No logo selected") + " || " + hasButton("Close branding settings"));
    await click("Close branding settings");
    mark("drawer");
    await click("Edit clip 1");
    const editor = `[...document.querySelectorAll('[role="dialog"]')].find((d) => d.textContent.includes("Manual clip selection"))`;
    await until(`${editor}?.querySelector("video")?.readyState >= 2`);
    await click("Cancel");
    await until(`!${editor}`);
    mark("manual editor");
    // The queue, a render of both clips (one format each), the exports.
    await click("Go to render queue");
    await until(`[...document.querySelectorAll("button")].some((b) => b.textContent.startsWith("Render 2 clips"))`);
    await app.execute(`[...document.querySelectorAll("button")].find((b) => b.textContent.startsWith("Render 2 clips")).click()`);
    await until(`[...document.querySelectorAll("h2")].some((h) => h.textContent === "Render complete")`, 300_000);
    await until(`document.querySelectorAll("[data-export-id]").length > 0`);
    const shown = await app.execute(`return document.querySelectorAll("[data-export-id]").length`);
    mark(`render and exports (${shown} shown)`);
    await go("/trovel");
    await until(`!!document.querySelector('[data-testid="project-card"]')`);
  };

  const load = () => loadavg().map((v) => v.toFixed(2)).join(" ");
  console.log(`load average at the start: ${load()}`);
  const before = webProcesses(desktop.home);
  console.log(`after seeding: web process ${before[0]?.pid} RSS ${before[0]?.rss.toFixed(1)} MiB (anonymous ${before[0]?.anon.toFixed(1)} MiB)`);
  const rss = [];
  const programRss = [];
  let pid = before[0]?.pid;
  for (let n = 0; n < ROUNDS; n++) {
    const t0 = performance.now();
    await round(n);
    const [main] = webProcesses(desktop.home);
    if (main.pid !== pid) console.log(`round ${n + 1}: the web process ${pid} ended; the page now runs in ${main.pid}`);
    pid = main.pid;
    rss.push(main.rss);
    const [program] = webProcesses(desktop.home, (comm) => comm === "halvex");
    programRss.push(program?.rss ?? 0);
    console.log(
      `round ${n + 1}: web process RSS ${main.rss.toFixed(1)} MiB (anonymous ${main.anon.toFixed(1)} MiB), ` +
        `program RSS ${program?.rss.toFixed(1)} MiB, ${((performance.now() - t0) / 1000).toFixed(1)} s`,
    );
  }
  console.log(`load average at the end: ${load()}`);
  const half = rss.slice(Math.floor(rss.length / 2));
  const s = stats(rss);
  console.log(
    `web process RSS over ${ROUNDS} rounds: min ${s.min.toFixed(1)} / median ${s.median.toFixed(1)} / max ${s.max.toFixed(1)} MiB; ` +
      `first ${rss[0].toFixed(1)} MiB, last ${rss.at(-1).toFixed(1)} MiB; growth over the second half ${(half.at(-1) - half[0]).toFixed(1)} MiB ` +
      `(${((half.at(-1) - half[0]) / Math.max(1, half.length - 1)).toFixed(1)} MiB a round)`,
  );
  // After the first round (the warm-up) each round's RSS against the second's.
  const spread = (list) => list.slice(1).map((v) => v - list[1]);
  const fmt = (list) => list.map((d) => `${d >= 0 ? "+" : ""}${d.toFixed(0)}`).join(", ");
  if (ROUNDS > 2) {
    console.log(`web process rounds 2..${ROUNDS} against round 2: ${fmt(spread(rss))} MiB`);
    console.log(`program rounds 2..${ROUNDS} against round 2: ${fmt(spread(programRss))} MiB`);
  }
} catch (error) {
  // What the program and its web process said last, for a tour that broke off.
  console.error(`program output, last part:\n${desktop.output.text.slice(-6000)}`);
  throw error;
} finally {
  await desktop.stop();
}
