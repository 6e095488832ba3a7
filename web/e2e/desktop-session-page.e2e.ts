// The session page in the real program under Xvfb: a project saved at the
// preview stage opens on its two clips; the preview plays the first with
// captions for five seconds, its primary canvas drawn once per frame the
// web view calls back for and never twice for one presented frame; the render queue then renders both clips in two
// formats into four files of the exports folder and four export rows, named
// after a source whose name holds a colon. Restarted with nothing changed,
// the queue knows every output exists; a render killed midway leaves no file
// at an export name and no row, and its partial files go at the next start.
import { execFileSync } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import { SCREENSHOT_DIR } from "./support/paths";
import { desktopUnavailable, projectDataDir, startDesktop, type Desktop, type Session } from "./support/desktop";
import { makeTestVideo } from "./support/media";
import { shellInvoke } from "./support/sessionPage";

const missing = desktopUnavailable();
if (missing) console.warn(`skipping the real-program session page test: ${missing}`);

const RANGE = 10;
const PROJECT = "0c9d8e7f-6a5b-4c3d-8e2f-1a0b9c8d7e6f";
const WORDS = Array.from({ length: 20 }, (_, i) => ({ text: `word${i}`, start: i * 0.5, end: i * 0.5 + 0.4 }));
const FORMATS = ["vertical-short", "youtube"];
// An ordinary file name that the export name check refuses as it stands.
const SOURCE_NAME = "Q: and A.mp4";

let desktop: Desktop;
let app: Session;

const invoke = <T>(command: string, args: unknown) => shellInvoke<T>(app, command, args);

const clickButton = (name: string) =>
  app.execute(
    `[...document.querySelectorAll("button")].find((b) => b.textContent.trim() === arguments[0] || b.getAttribute("aria-label") === arguments[0]).click()`,
    name,
  );

// Waits in slices shorter than the driver's script time-out (30 s), so a
// long render on a busy machine is waited for whole.
async function shown(predicate: string, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs;
  try {
    for (;;) {
      try {
        return await app.waitInPage(predicate, Math.min(20_000, Math.max(1000, deadline - Date.now())));
      } catch (error) {
        if (Date.now() > deadline || !/never showed/.test(String(error))) throw error;
      }
    }
  } catch (error) {
    console.warn(
      `[session-page desktop] page text:\n${await app.execute<string>("return document.body.innerText.slice(0, 2000)")}`,
    );
    console.warn(`[session-page desktop] program output:\n${desktop.output.text.slice(-4000)}`);
    throw error;
  }
}

// A desktop with the program started on a home that holds the project at
// its preview stage.
async function setUp() {
  desktop = await startDesktop();
  const data = projectDataDir(desktop, PROJECT);
  mkdirSync(data, { recursive: true });
  const range = path.join(data, "clip-trimmed.mp4");
  makeTestVideo(range, { width: 640, height: 360, rate: 30, seconds: RANGE });
  writeFileSync(path.join(data, "trim_metadata.json"), JSON.stringify({ clipStart: 0, clipEnd: RANGE }));
  // The range's face analysis, found nobody.
  const { FACE_DETECTOR_VERSION } = await import("../src/session-flow/analysis");
  const samples = Array.from({ length: 2 * RANGE }, (_, i) => ({ time: i / 2, faces: [], frameW: 640, frameH: 360 }));
  writeFileSync(
    path.join(data, "face_detections.json"),
    JSON.stringify({
      engine: "winml",
      detectorVersion: FACE_DETECTOR_VERSION,
      modelVersion: "test",
      samples,
      clipStart: 0,
      clipEnd: RANGE,
    }),
  );
  const source = path.join(desktop.home, SOURCE_NAME);
  execFileSync("cp", [range, source]);
  app = await desktop.startProgram();
  await app.waitInPage(`document.querySelector('[data-testid="title-bar"]')`);

  const now = new Date().toISOString();
  await invoke("local_project_put", {
    ownerId: "halvex-local-workspace-v1",
    project: {
      id: PROJECT,
      name: "Talk",
      description: null,
      status: "draft",
      projectType: "trovel",
      createdAt: now,
      updatedAt: now,
      user: null,
      videos: [],
      storageLocation: "local",
      localDirectoryPath: null,
      metadata: {
        version: 1,
        stage: "preview",
        sourceMediaFileId: "m1",
        clipStart: 0,
        clipEnd: RANGE,
        transcribedClipStart: 0,
        transcribedClipEnd: RANGE,
        clipSourceMode: "manual",
      },
    },
  });
  const put = (namespace: string, key: string, payload: unknown) =>
    invoke("local_record_put", { namespace, key, projectId: PROJECT, payload });
  await put("project-state", PROJECT, {
    mediaFiles: [
      {
        id: "m1",
        fileType: "video",
        name: SOURCE_NAME,
        relativePath: SOURCE_NAME,
        storageType: "filesystem",
        duration: RANGE,
        fileSizeBytes: 0,
        width: 640,
        height: 360,
        metadata: { type: "video/mp4", resolution: "640x360", sourceNativePath: source },
      },
    ],
  });
  await put("trovel-range-words", PROJECT, WORDS);
  await put("trovel-clips", `${PROJECT}:manual`, [
    {
      index: 0,
      startSec: 0,
      endSec: 6.9,
      segments: [{ orderIndex: 0, startSec: 0, endSec: 6.9, wordStartIdx: 0, wordEndIdx: 13 }],
    },
    {
      index: 1,
      startSec: 7.5,
      endSec: 8.9,
      segments: [{ orderIndex: 0, startSec: 7.5, endSec: 8.9, wordStartIdx: 15, wordEndIdx: 17 }],
    },
  ]);
  // Every step done, the analyses by this build's analyzer: nothing runs again.
  const { ANALYZER_VERSION, MODEL_ID } = await import("../src/reframe/analysis");
  await put(
    "trovel-pipeline-steps",
    PROJECT,
    ["confirm_range", "transcribe", "analyze_faces", "analyze_subjects", "preview_ready"].map((stepKey) => ({
      projectId: PROJECT,
      stepKey,
      status: "completed",
      runId: "r1",
      updatedAt: now,
      ...(stepKey === "analyze_subjects" ? { metadata: { analyzerVersion: ANALYZER_VERSION, modelId: MODEL_ID } } : {}),
    })),
  );
  await put("trovel-render-queue", PROJECT, { "0": FORMATS, "1": FORMATS });
}

beforeAll(async () => {
  if (missing) return;
  await setUp();
}, 180_000);
afterAll(async () => {
  await desktop?.stop();
});

// Opens the project, counts the primary canvas's draws from outside the
// player and plays five seconds of the first clip.
async function playFiveSeconds() {
  await app.command("POST", "/url", { url: new URL(`/trovel/${PROJECT}`, await app.url()).href });
  await shown(`document.querySelectorAll('[data-testid="clip-list"] > li').length === 2`, 60_000);
  await shown(
    `document.querySelector('canvas[data-primary="true"]') && document.querySelector("video").readyState >= 2`,
  );

  // Draws of the primary canvas, the frames the web view presents and the
  // frame callbacks it makes, counted from outside the player. The
  // callbacks are counted by wrapping the player's own: a second callback
  // loop of the test's on the same video brings the web process down now
  // and then.
  await app.execute(`
    const primary = document.querySelector('canvas[data-primary="true"]');
    const stats = (window.__hxCount = { draws: 0, callbacks: 0 });
    const draw = CanvasRenderingContext2D.prototype.fillRect;
    CanvasRenderingContext2D.prototype.fillRect = function (...a) {
      if (this.canvas === primary && a[0] === 0 && a[1] === 0 && a[2] === primary.width) stats.draws++;
      return draw.apply(this, a);
    };
    const request = HTMLVideoElement.prototype.requestVideoFrameCallback;
    if (request) {
      HTMLVideoElement.prototype.requestVideoFrameCallback = function (callback) {
        return request.call(this, (now, meta) => {
          stats.callbacks++;
          callback(now, meta);
        });
      };
    }`);
  const counts = `const q = document.querySelector("video").getVideoPlaybackQuality();
    return { ...window.__hxCount, frames: q.totalVideoFrames - q.droppedVideoFrames, at: performance.now(), time: document.querySelector("video").currentTime }`;
  await shown(`!!document.querySelector('button[aria-label="Play"]')`);
  const steady = await app.steadyFrames();
  const before = await app.execute<{ draws: number; frames: number; callbacks: number; at: number; time: number }>(
    counts,
  );
  await clickButton("Play");
  await shown(`document.querySelector("video").currentTime >= ${before.time + 5}`, 30_000);
  const after = await app.execute<typeof before>(counts);
  await clickButton("Pause");
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  writeFileSync(path.join(SCREENSHOT_DIR, "desktop-session-preview.png"), await app.screenshot());
  return { before, after, steady };
}

test.skipIf(missing)(
  "the preview plays with captions for five seconds, and the queue renders two clips in two formats into four files and four export rows",
  async () => {
    let played: Awaited<ReturnType<typeof playFiveSeconds>>;
    try {
      played = await playFiveSeconds();
    } catch (error) {
      // WebKitGTK's web process now and then stops on an assertion of its own
      // while a video plays into canvases here (software rendering under
      // Xvfb); the driver then ends the session. The whole desktop is started
      // again once, on a fresh home with the same project.
      if (!String(error).includes("page crash or hang")) throw error;
      console.warn(`[session-page desktop] the web process went down during playback; starting again: ${error}`);
      await desktop.stop();
      await setUp();
      played = await playFiveSeconds();
    }
    const { before, after, steady } = played;
    const seconds = (after.at - before.at) / 1000;
    const draws = after.draws - before.draws;
    const callbacks = after.callbacks - before.callbacks;
    const presented = after.frames - before.frames;
    console.info(
      `[session-page desktop] ${(after.time - before.time).toFixed(2)} s of video in ${seconds.toFixed(2)} s: ${presented} frames presented (${(presented / seconds).toFixed(1)} fps), ` +
        `${callbacks} frame callbacks, ${draws} primary draws (${(draws / seconds).toFixed(1)} fps), web view ${steady ? "steady" : "not steady"} before; load average ${execFileSync("cat", ["/proc/loadavg"]).toString().trim()}`,
    );
    expect(draws).toBeGreaterThan(0);
    // Never a presented frame drawn twice, and every frame the web view
    // called back for drawn once; how many of the presented frames it calls
    // back for is its own rendering rate, logged above.
    if (callbacks > 0) {
      expect(draws).toBeLessThanOrEqual(presented + 1);
      expect(Math.abs(draws - callbacks) / callbacks).toBeLessThan(0.05);
    }

    // The render queue, from the mounted page.
    await clickButton("Go to render queue");
    await shown(
      `[...document.querySelectorAll("button")].some((b) => b.textContent.startsWith("Render 2 clips • 4 outputs"))`,
    );
    await app.execute(
      `[...document.querySelectorAll('[role="radio"]')].find((b) => b.textContent === "Draft").click()`,
    );
    await app.execute(`[...document.querySelectorAll('[role="radio"]')].find((b) => b.textContent === "720p").click()`);
    await app.execute(
      `[...document.querySelectorAll("button")].find((b) => b.textContent.startsWith("Render 2 clips")).click()`,
    );
    const started = Date.now();
    await shown(`[...document.querySelectorAll("h2")].some((h) => h.textContent === "Render complete")`, 180_000);
    console.info(`[session-page desktop] four outputs rendered in ${Date.now() - started} ms`);
    writeFileSync(path.join(SCREENSHOT_DIR, "desktop-session-complete.png"), await app.screenshot());

    const exports = path.join(projectDataDir(desktop, PROJECT), "exports");
    const names = readdirSync(exports).sort();
    expect(names).toHaveLength(4);
    const rows = await invoke<{ fileName: string; fileSize: number; clipIndex: number; formatId: string }[]>(
      "trovel_exports_list",
      { projectId: PROJECT },
    );
    expect(rows.map((r) => r.fileName).sort()).toEqual(names);
    expect(rows.map((r) => `${r.clipIndex}:${r.formatId}`).sort()).toEqual([
      "0:vertical-short",
      "0:youtube",
      "1:vertical-short",
      "1:youtube",
    ]);
    for (const r of rows) expect(statSync(path.join(exports, r.fileName)).size).toBe(r.fileSize);
    for (const n of names) expect(n.startsWith("Q_ and A-clip-0")).toBe(true);

    // Restarted with nothing changed: every selected output is already there.
    await restartProgram();
    await openQueue();
    await shown(
      `[...document.querySelectorAll("button")].some((b) => b.textContent === "All selected outputs already exported" && b.disabled)`,
      60_000,
    );
    writeFileSync(path.join(SCREENSHOT_DIR, "desktop-session-queue-after-restart.png"), await app.screenshot());

    // Rendering again, killed while the first file is being written. A short
    // draft file is written in one chunk at its end and renamed at once, so
    // the page's call that renames it is held back: the program is killed
    // with the partial file on disk, not a moment after its rename.
    await app.execute(
      `[...document.querySelectorAll("label")].find((l) => l.textContent.trim() === "Skip already exported").querySelector("input").click()`,
    );
    await app.execute(`
      const send = window.fetch.bind(window);
      window.fetch = (url, init) =>
        String(url).endsWith("/finish_trovel_export_file") ? new Promise(() => {}) : send(url, init);
    `);
    await shown(
      `[...document.querySelectorAll("button")].some((b) => b.textContent.startsWith("Render 2 clips • 4 outputs"))`,
    );
    await app.execute(
      `[...document.querySelectorAll("button")].find((b) => b.textContent.startsWith("Render 2 clips")).click()`,
    );
    const partial = () => readdirSync(exports).filter((n) => n.endsWith(".partial"));
    const deadline = Date.now() + 120_000;
    while (!partial().some((n) => statSync(path.join(exports, n)).size > 0)) {
      if (Date.now() > deadline) throw new Error(`no partial export appeared: ${readdirSync(exports).join(", ")}`);
      await new Promise((r) => setTimeout(r, 20));
    }
    process.kill(programPid(), "SIGKILL");
    expect(
      readdirSync(exports)
        .filter((n) => !n.endsWith(".partial"))
        .sort(),
    ).toEqual(names);
    expect(partial().length).toBeGreaterThan(0);

    // The next start removes what the killed render left, and no row was written for it.
    await restartProgram();
    const rowsAfter = await invoke<{ fileName: string }[]>("trovel_exports_list", { projectId: PROJECT });
    expect(rowsAfter.map((r) => r.fileName).sort()).toEqual(names);
    const cleaned = Date.now() + 30_000;
    while (partial().length > 0) {
      if (Date.now() > cleaned) throw new Error(`partial exports stayed: ${partial().join(", ")}`);
      await new Promise((r) => setTimeout(r, 50));
    }
    expect(readdirSync(exports).sort()).toEqual(names);
  },
  420_000,
);

async function openQueue() {
  await app.command("POST", "/url", { url: new URL(`/trovel/${PROJECT}/render`, await app.url()).href });
  await shown(
    `[...document.querySelectorAll("button")].some((b) => /^(Render|All selected)/.test(b.textContent))`,
    60_000,
  );
}

// The program's own process (the driver starts it with this desktop's home).
function programPid(): number {
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const argv = readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0");
      if (path.basename(argv[0] ?? "") !== "halvex") continue;
      if (readFileSync(`/proc/${entry}/environ`, "utf8").split("\0").includes(`HOME=${desktop.home}`))
        return Number(entry);
    } catch {
      // A process that ended meanwhile.
    }
  }
  throw new Error("the program's process was not found");
}

// Ends the program (or the driver's session of a killed one) and starts it
// again on the same home.
async function restartProgram() {
  await app.close().catch(() => {});
  app = await desktop.startProgram();
  await app.waitInPage(`document.querySelector('[data-testid="title-bar"]')`, 30_000);
}
