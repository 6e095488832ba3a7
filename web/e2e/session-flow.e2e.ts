// A clip session in headless Chromium with the stand-in host: an ffmpeg-made
// source is picked, a range chosen and cut, its voice isolated by the native
// preparation job and transcribed, faces analysed, and the preview shows the clips; a reload
// during transcription resumes it, and an agent's AI clips show up live.
// The native jobs are played by the test through the page's job dispatch.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchChromium } from "./support/chromium";
import { decodePng } from "./support/media";
import { startMediaServer, type MediaServer } from "./support/media-server";
import { makeSourceVideo } from "./support/sessionPage";
import { openApp, screenshot, startPageServer, type OpenApp } from "./support/page";
import type { StaticServer } from "./support/static-server";

let browser: Browser;
let server: StaticServer;
let media: MediaServer | undefined;
let mediaBase = "";
let dir = "";
let source = "";

beforeAll(async () => {
  dir = mkdtempSync(path.join(tmpdir(), "halvex-session-"));
  source = path.join(dir, "source.mp4");
  makeSourceVideo(source);
  [browser, server, media] = await Promise.all([launchChromium(), startPageServer(), startMediaServer(dir)]);
  mediaBase = media.url;
}, 120_000);
afterAll(async () => {
  await browser?.close();
  await server?.close();
  await media?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

interface Store {
  records: Map<string, unknown>;
  project: Record<string, unknown>;
  jobs: { command: string; args: any }[];
}

function hostTable(store: Store) {
  const key = (a: any) => `${a.namespace}/${a.key}`;
  const dataFile = (name: string) => path.join(dir, name);
  return {
    local_project_get: () => store.project,
    local_project_put: (a: any) => (store.project = a.project),
    local_record_get: (a: any) => store.records.get(key(a)) ?? null,
    local_record_put: (a: any) => (store.records.set(key(a), a.payload), a.payload),
    local_record_delete: (a: any) => void store.records.delete(key(a)),
    secure_credential_get: null,
    "plugin:dialog|open": source,
    register_media_source: (a: any) => ({
      url: `${mediaBase}/${path.basename(a.path)}`,
      playbackUrl: `${mediaBase}/${path.basename(a.path)}`,
    }),
    snap_trovel_to_keyframe: (a: any) => Math.floor(a.startTime / 2) * 2,
    extract_trovel_segment_to_project_data: (a: any) => {
      const out = dataFile("clip-trimmed.mp4");
      execFileSync("ffmpeg", [
        "-loglevel",
        "error",
        "-y",
        "-ss",
        String(a.startTime),
        "-to",
        String(a.endTime),
        "-i",
        a.filePath,
        "-c",
        "copy",
        out,
      ]);
      return out;
    },
    ensure_trovel_project_data_dir: null,
    write_trovel_project_data_raw: ({ headers, body }: any) => {
      writeFileSync(dataFile(headers["x-trovel-file-name"]), body);
      return null;
    },
    write_trovel_project_data_file: (a: any) => void writeFileSync(dataFile(a.fileName), a.contents),
    read_trovel_project_data_file: (a: any) => {
      try {
        return readFileSync(dataFile(a.fileName), "utf8");
      } catch {
        throw "Project data file not found";
      }
    },
    get_trovel_project_data_file_path: (a: any) => dataFile(a.fileName),
    cancel_trovel_native_job: true,
    start_prepare_transcription_audio: (args: any) =>
      void store.jobs.push({ command: "start_prepare_transcription_audio", args }),
    start_parakeet_transcription: (args: any) =>
      void store.jobs.push({ command: "start_parakeet_transcription", args }),
    start_trovel_winml_analysis: (args: any) => void store.jobs.push({ command: "start_trovel_winml_analysis", args }),
  };
}

async function dispatch(page: Page, job: { args: any }, messages: { type: string; payload: unknown }[]) {
  await page.evaluate(
    ([sessionId, jobId, messages]) => {
      (messages as any[]).forEach((message, sequence) =>
        (window as any).__HALVEX_NATIVE_JOB_DISPATCH__({ sessionId, jobId, sequence, message }),
      );
    },
    [job.args.sessionId, job.args.jobId, messages] as const,
  );
}

async function waitForJob(store: Store, command: string, after: number): Promise<{ command: string; args: any }> {
  const deadline = Date.now() + 30_000;
  for (;;) {
    const job = store.jobs.slice(after).find((j) => j.command === command);
    if (job) return job;
    if (Date.now() > deadline) throw new Error(`no ${command} job`);
    await new Promise((r) => setImmediate(r));
  }
}

const words = Array.from({ length: 120 }, (_, i) => ({ text: `word${i}`, startTime: i * 0.5, endTime: i * 0.5 + 0.4 }));
const faceSamples = Array.from({ length: 120 }, (_, i) => ({
  time: i * 0.5,
  faces: [{ x: 40 + i, y: 40, width: 60, height: 60 }],
  frameW: 320,
  frameH: 180,
}));

// The range picker's fields and buttons are the interface's own: outlined
// fields with their labels, the call to action in the accent gradient (as
// drawn: its middle is the accent's blue, not a system button's grey) and the
// secondary button, with no bare control left.
async function expectStyledRangePicker(page: Page) {
  const picker = page.getByTestId("range-picker");
  for (const [name, label] of [
    ["range-start", "Start (s)"],
    ["range-end", "End (s)"],
  ]) {
    const field = picker.locator(".MuiOutlinedInput-root", { has: page.locator(`input[name="${name}"]`) });
    expect(await field.count(), name).toBe(1);
    expect(await picker.getByLabel(label, { exact: true }).getAttribute("name")).toBe(name);
  }
  expect(await picker.locator("input:not([type=range]):not(.MuiInputBase-input)").count()).toBe(0);
  expect(await picker.locator("button:not(.MuiButtonBase-root)").count()).toBe(0);
  const confirm = picker.getByRole("button", { name: "Continue with this range" });
  expect(await confirm.evaluate((e) => getComputedStyle(e).backgroundImage)).toMatch(/linear-gradient/);
  const another = picker.getByRole("button", { name: "Choose another video" });
  expect(await another.evaluate((e) => e.classList.contains("MuiButton-outlined"))).toBe(true);
  const shot = decodePng(await confirm.screenshot());
  const at = (Math.floor(shot.height / 2) * shot.width + 4) * 3;
  const [r, g, b] = shot.rgb.subarray(at, at + 3);
  expect(b - Math.max(r, g), `the button's colour at its left edge: ${r},${g},${b}`).toBeGreaterThan(60);
}

test("source to preview, a reload during transcription, and AI clips written by an agent", async () => {
  const store: Store = {
    records: new Map(),
    project: {
      id: "p1",
      name: "Talk",
      projectType: "trovel",
      metadata: { version: 1, stage: "idle", sourceMediaFileId: null, clipStart: 0, clipEnd: null },
    },
    jobs: [],
  };
  const app: OpenApp = await openApp(browser, server, { path: "/trovel/p1", commands: hostTable(store) });
  const { page } = app;
  const t0 = Date.now();
  try {
    await page.getByRole("button", { name: "Choose video" }).click();
    await page.getByTestId("range-picker").waitFor();
    await expectStyledRangePicker(page);
    await page.locator('input[name="range-start"]').fill("31");
    await page.locator('input[name="range-end"]').fill("90");
    const rangeChosen = Date.now();
    await page.getByRole("button", { name: "Continue with this range" }).click();

    // The range start snaps to the key frame at 30 s; the range video's voice
    // is isolated natively (vocal isolation is on by default), the page reads
    // the WAV back for its envelope and the engine does not isolate again.
    const clip = path.join(dir, "clip-trimmed.mp4");
    const vocals = path.join(dir, "transcribe-audio-vocals.wav");
    const prepare = async (after: number) => {
      const job = await waitForJob(store, "start_prepare_transcription_audio", after);
      expect(job.args.request).toEqual({ audioPath: clip, isolateVocals: true });
      expect(job.args.jobId).toMatch(/^prepare-audio-/);
      execFileSync("ffmpeg", [
        "-loglevel",
        "error",
        "-y",
        "-i",
        clip,
        "-vn",
        "-ac",
        "1",
        "-ar",
        "16000",
        "-c:a",
        "pcm_s16le",
        vocals,
      ]);
      await dispatch(page, job, [
        {
          type: "progress",
          payload: { phase: "isolating_vocals", chunkIndex: 0, chunkCount: 0, ratio: 0, provider: "gpu" },
        },
        {
          type: "progress",
          payload: { phase: "isolating_vocals", chunkIndex: 0, chunkCount: 0, ratio: 1, provider: "cpu" },
        },
        { type: "result", payload: { audioPath: vocals } },
      ]);
      return store.jobs.indexOf(job) + 1;
    };
    const afterFirst = await prepare(0);
    const first = await waitForJob(store, "start_parakeet_transcription", afterFirst);
    const cut = Date.now();
    expect(first.args.request).toEqual({ audioPath: vocals, language: "pl", isolateVocals: false });
    expect(existsSync(path.join(dir, "transcribe-audio.wav"))).toBe(false);
    expect(store.project.metadata as any).toMatchObject({ stage: "uploading", clipStart: 30, clipEnd: 90 });

    // Reload while transcribing: the page resumes the step.
    await page.reload();
    await page.getByText("Resuming transcription…").first().waitFor();
    const resumed = await waitForJob(store, "start_parakeet_transcription", await prepare(afterFirst));
    await dispatch(page, resumed, [
      { type: "progress", payload: { phase: "transcribing", ratio: 0.5 } },
      { type: "result", payload: { segments: [], words } },
    ]);
    const transcribed = Date.now();

    const analysis = await waitForJob(store, "start_trovel_winml_analysis", 0);
    expect(analysis.args).toMatchObject({
      filePath: path.join(dir, "clip-trimmed.mp4"),
      startTime: 0,
      endTime: 60,
      trackingMode: "bytetrack-v2",
    });
    await dispatch(page, analysis, [
      { type: "progress", payload: { phase: "decoding", percent: 50, faceSamples } },
      {
        type: "result",
        payload: {
          faceSampleCount: faceSamples.length,
          subjectSampleCount: 0,
          sceneCutTimestamps: [],
          modelVersion: "test",
        },
      },
    ]);
    await page.getByTestId("clip-list").waitFor();
    const shown = Date.now();
    await expect.poll(() => page.getByTestId("clip-list").locator("li").count()).toBeGreaterThan(0);
    expect(store.project.metadata).toMatchObject({
      stage: "preview",
      transcribedClipStart: 30,
      transcribedClipEnd: 90,
    });
    const steps = store.records.get("trovel-pipeline-steps/p1") as { stepKey: string; status: string }[];
    expect(steps.map((s) => `${s.stepKey}:${s.status}`).sort()).toEqual([
      "analyze_faces:completed",
      "analyze_subjects:completed",
      "confirm_range:completed",
      "preview_ready:completed",
      "transcribe:completed",
    ]);
    await screenshot(page, "session-preview");

    // Shorter parts: the 60 s range is cut again at its key frames.
    await page.getByRole("button", { name: "30s" }).click();
    await expect.poll(() => page.getByTestId("clip-list").locator("li").count()).toBe(2);
    const stored = store.records.get("trovel-clips/p1:auto-parts") as {
      startSec: number;
      endSec: number;
      segments: { wordStartIdx?: number }[];
    }[];
    expect(stored.map((c) => [c.startSec, c.endSec])).toEqual([
      [0, 30],
      [30, 60],
    ]);
    expect(stored[0].segments[0].wordStartIdx).toBe(0);

    // An agent writes AI clips while the MCP tab is open.
    await page.getByRole("tab", { name: "MCP" }).click();
    await page.getByText("No AI clips yet").waitFor();
    store.records.set("trovel-clips/p1:ai", [
      {
        index: 0,
        startSec: 2,
        endSec: 9,
        label: "Agent pick",
        segments: [{ orderIndex: 0, startSec: 2, endSec: 9, wordStartIdx: 4, wordEndIdx: 17 }],
      },
    ]);
    const written = Date.now();
    await page.getByText("Agent pick").waitFor();
    const pickedUp = Date.now() - written;
    expect(await page.getByTestId("mcp-footer").textContent()).toContain(
      "1 AI clip, updates live (~0.5s) when an agent calls patch_ai_clips.",
    );

    console.info(
      `[session-flow timing] range chosen -> preview ${shown - rangeChosen} ms: snap+cut+audio ${cut - rangeChosen} ms, ` +
        `reload+transcribe ${transcribed - cut} ms, analysis+clips ${shown - transcribed} ms; AI clip pick-up ${pickedUp} ms; total ${Date.now() - t0} ms`,
    );
  } finally {
    await app.close();
  }
});

// A transcription job that fails with a code: the error panel says what the
// code means in our words, with the job's own text after it, and the step is
// recorded as failed with that text; "Resume this step" runs it again.
test("a transcription job's error shows its code's sentence, and the step resumes from the panel", async () => {
  const store: Store = {
    records: new Map(),
    project: {
      id: "p2",
      name: "Talk",
      projectType: "trovel",
      metadata: { version: 1, stage: "idle", sourceMediaFileId: null, clipStart: 0, clipEnd: null },
    },
    jobs: [],
  };
  const app: OpenApp = await openApp(browser, server, { path: "/trovel/p2", commands: hostTable(store) });
  const { page } = app;
  try {
    await page.getByRole("button", { name: "Choose video" }).click();
    await page.getByTestId("range-picker").waitFor();
    await page.locator('input[name="range-end"]').fill("20");
    await page.getByRole("button", { name: "Continue with this range" }).click();
    const prepare = await waitForJob(store, "start_prepare_transcription_audio", 0);
    const vocals = path.join(dir, "p2-vocals.wav");
    execFileSync("ffmpeg", [
      "-loglevel",
      "error",
      "-y",
      "-f",
      "lavfi",
      "-i",
      "sine=d=1:r=16000",
      "-c:a",
      "pcm_s16le",
      vocals,
    ]);
    await dispatch(page, prepare, [{ type: "result", payload: { audioPath: vocals } }]);
    const job = await waitForJob(store, "start_parakeet_transcription", 0);
    await dispatch(page, job, [
      { type: "error", payload: { message: "Local model is not installed", fatal: true, code: "not_found" } },
    ]);
    const shown =
      "A model or file this step needs is missing. Install the speech models in Settings, or choose the video again if it was moved, then resume this step. (Local model is not installed)";
    await page.getByText(shown).waitFor();
    expect(await page.getByText("Something went wrong").first().isVisible()).toBe(true);
    const steps = store.records.get("trovel-pipeline-steps/p2") as {
      stepKey: string;
      status: string;
      errorMessage?: string;
    }[];
    expect(steps.find((s) => s.stepKey === "transcribe")).toMatchObject({ status: "failed", errorMessage: shown });

    // The range was confirmed before the step failed: the panel offers to
    // resume the step at once, and resuming runs the transcription again.
    const resume = page.getByRole("button", { name: "Resume this step" });
    await resume.waitFor();
    await resume.click();
    await page.getByText("Resuming transcription…").first().waitFor();
    const again = await waitForJob(store, "start_prepare_transcription_audio", store.jobs.indexOf(job) + 1);
    await dispatch(page, again, [{ type: "result", payload: { audioPath: vocals } }]);
    await waitForJob(store, "start_parakeet_transcription", store.jobs.indexOf(again) + 1);
    expect(await page.getByText("Something went wrong").count()).toBe(0);
  } finally {
    await app.close();
  }
});
