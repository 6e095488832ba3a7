import { describe, expect, test } from "vitest";
import { NativeJobError } from "../jobs/nativeJobs";
import { buildSmartCropAnalysis, renderSchemaOf } from "../reframe/analysis";
import { toRenderSchema } from "../reframe/framing";
import { type FormatId, OUTPUT_FORMATS, aspectRatioOf } from "../session/formats";
import {
  cleanStoredSelection,
  lastQueueFormats,
  outputStatus,
  renderButtonLabel,
  renderSignature,
  summariseSelection,
} from "./renderQueue";
import { type RenderFormatJob, RenderRunner, type RunClip, type RunEntry } from "./renderRun";

describe("queue summary", () => {
  const sel = (o: Record<number, FormatId[]>) => new Map(Object.entries(o).map(([k, v]) => [Number(k), v]));
  const existing = new Map([[0, new Map([["vertical-short", "2026-01-01T00:00:00Z"]])]]);
  test.each<[string, Record<number, FormatId[]>, boolean, string, boolean]>([
    ["two clips", { 0: ["vertical-short", "youtube"], 1: ["youtube"] }, false, "Render 2 clips • 3 outputs", false],
    [
      "skipping one",
      { 0: ["vertical-short", "youtube"], 1: ["youtube"] },
      true,
      "Render 2 clips • 2 outputs (1 skipped)",
      false,
    ],
    ["one output", { 0: [], 1: ["youtube"] }, false, "Render 1 clip • 1 output", false],
    ["everything exported", { 0: ["vertical-short"], 1: [] }, true, "All selected outputs already exported", true],
    ["nothing selected", { 0: [], 1: [] }, true, "Render", true],
  ])("%s", (_n, s, skip, text, disabled) => {
    expect(renderButtonLabel(summariseSelection([0, 1], sel(s), existing, skip), skip, false)).toEqual({
      text,
      disabled,
    });
  });

  test("header boxes and formats exported everywhere", () => {
    const s = summariseSelection([0, 1], sel({ 0: ["vertical-short", "youtube"], 1: ["youtube"] }), existing, false);
    expect(s.perFormat.get("youtube")!.header).toBe("on");
    expect(s.perFormat.get("vertical-short")).toEqual({ count: 1, header: "mixed", exportedEverywhere: true });
    expect(s.perFormat.get("twitter")!.header).toBe("off");
  });

  test.each<[string | undefined, number | null | undefined, string]>([
    ["rendering", 1, "done"],
    ["rendering", 0.4, "rendering"],
    ["rendering", null, "starting"],
    ["error", null, "error"],
    ["error", 0.4, "error"],
    ["queued", null, "queued"],
    [undefined, undefined, "waiting"],
  ])("output of a %s clip at %s is %s", (clip, p, status) => {
    expect(outputStatus(clip as never, p)).toBe(status);
  });

  test("a stored selection is cleaned", () => {
    const cleaned = cleanStoredSelection(
      {
        "0": ["tiktok", "vertical-short", "nope", 3],
        "1": [],
        "2": ["nope"],
        "-1": ["youtube"],
        x: ["youtube"],
        "7": ["youtube"],
        "3": "youtube",
      },
      [0, 1, 2, 3],
    );
    expect([...cleaned]).toEqual([
      [0, ["vertical-short"]],
      [1, []],
    ]);
    expect(cleanStoredSelection([1, 2])).toEqual(new Map());
  });

  test("last formats: common ones, else the union", () => {
    expect(lastQueueFormats(sel({ 0: ["youtube", "twitter"], 1: ["twitter", "youtube"], 2: [] }), [0, 1, 2])).toEqual([
      "youtube",
      "twitter",
    ]);
    expect(lastQueueFormats(sel({ 0: ["twitter"], 1: ["youtube"] }), [0, 1])).toEqual(["youtube", "twitter"]);
  });

  test("the signature follows what a render shows", () => {
    const base = {
      captions: { presetId: "a" },
      branding: {},
      audio: {},
      quality: "standard",
      resolutionCap: "source",
      segments: [{ startSec: 1, endSec: 2 }],
      words: [{ text: "hi", start: 0, end: 0.5 }],
      captionGroups: [],
      disabledRegionIds: ["b", "a"],
      analysis: null,
    };
    const sig = renderSignature(base);
    expect(renderSignature({ ...base, disabledRegionIds: ["a", "b"] })).toBe(sig);
    expect(renderSignature({ ...base, captions: { presetId: "b" } })).not.toBe(sig);
    expect(renderSignature({ ...base, words: [{ text: "hi", start: 0, end: 0.5, deleted: true }] })).not.toBe(sig);
    expect(sig).toMatch(/^[0-9a-z]+$/);
  });

  // The analysis as the session builds it and as a later start reads it
  // back from its file give one signature, which counts the track samples.
  test("the signature of an analysis built now equals that of the same analysis read back", () => {
    const targets: Record<string, number> = {};
    for (const f of OUTPUT_FORMATS) targets[f.aspectId] = aspectRatioOf(f.aspectId);
    const built = buildSmartCropAnalysis({
      clipStart: 0,
      clipEnd: 4,
      detections: Array.from({ length: 8 }, (_, i) => ({
        time: i / 2,
        detections: [
          { label: "person", box: { x: 0.4, y: 0.2, width: 0.2, height: 0.5 }, score: 0.9, detectorSource: "pose" },
        ],
        autoflipFaces: [],
        poseSubjects: [],
      })) as never,
      faces: [],
      sceneCuts: [],
      targetAspectRatios: targets,
      frameWidth: 640,
      frameHeight: 360,
    });
    const inSession = renderSchemaOf(built);
    const readBack = toRenderSchema(JSON.parse(JSON.stringify({ ...built, engine: "winml" })));
    const base = {
      captions: {},
      branding: {},
      audio: {},
      quality: "draft",
      resolutionCap: "720p",
      segments: [{ startSec: 0, endSec: 4 }],
      words: [],
      captionGroups: [],
      disabledRegionIds: [],
    };
    const samples = Object.values(inSession.layoutTracks).reduce((n, t) => n + (t?.samples.length ?? 0), 0);
    expect(samples).toBeGreaterThan(0);
    expect(renderSignature({ ...base, analysis: inSession })).toBe(renderSignature({ ...base, analysis: readBack }));
    expect(renderSignature({ ...base, analysis: inSession })).not.toBe(renderSignature({ ...base, analysis: null }));
    // One sample fewer is another analysis.
    const fewer = structuredClone(readBack);
    fewer.layoutTracks["9-16"]!.samples.pop();
    expect(renderSignature({ ...base, analysis: fewer })).not.toBe(renderSignature({ ...base, analysis: readBack }));
  });
});

// A run whose format renders finish when the test says so.
function harness(clipCount: number, formats: FormatId[]) {
  let clips: RunClip[] = Array.from({ length: clipCount }, (_, i) => ({
    index: i,
    startSec: i * 10,
    endSec: i * 10 + 5,
    signature: `s${i}`,
  }));
  const jobs: { job: RenderFormatJob; finish(): void }[] = [];
  const stages: string[] = [];
  let waiting: (() => void) | null = null;
  const runner = new RenderRunner({
    clips: () => clips,
    formatsFor: () => formats,
    saveStage: (s) => stages.push(s),
    onState: () => {},
    renderFormat: (job) =>
      new Promise<RunEntry>((resolve, reject) => {
        job.signal.addEventListener("abort", () => reject(job.signal.reason));
        jobs.push({
          job,
          finish: () =>
            resolve({
              id: `${job.clip.index}-${job.formatId}-${jobs.length}`,
              clipIndex: job.clip.index,
              formatId: job.formatId,
              exportedAt: new Date(jobs.length * 1000).toISOString(),
              renderSignature: job.clip.signature,
            }),
        });
        waiting?.();
      }),
  });
  // Resolves once `n` format renders have started.
  const started = (n: number) =>
    new Promise<void>((resolve) => {
      const check = () => (jobs.length >= n ? resolve() : (waiting = check));
      check();
    });
  return { runner, jobs, stages, started, setClips: (c: RunClip[]) => (clips = c), clips: () => clips };
}

describe("render run", () => {
  test("stop during the second of three clips, then continue renders only what is left", async () => {
    const h = harness(3, ["vertical-short", "youtube"]);
    const run = h.runner.run();
    await h.started(2);
    expect(h.jobs.map((j) => j.job.formatId)).toEqual(["youtube", "vertical-short"]);
    h.jobs[0].job.onProgress(0.5);
    expect(h.runner.state.progress["0:youtube"]).toBe(0.5);
    h.jobs.slice(0, 2).forEach((j) => j.finish());
    await h.started(4);
    h.runner.stop();
    expect(await run).toBe("aborted");
    expect(h.runner.state.message).toBe("Rendering stopped · 2 of 6 exports complete");
    expect(h.runner.state.clipStatus).toEqual({ 0: "done", 1: "idle", 2: "idle" });

    const again = h.runner.run({ skipCompleted: true, skipExisting: true });
    await h.started(6);
    expect(h.jobs.slice(4).map((j) => `${j.job.clip.index}:${j.job.formatId}`)).toEqual([
      "1:youtube",
      "1:vertical-short",
    ]);
    h.jobs.slice(4).forEach((j) => j.finish());
    await h.started(8);
    h.jobs.slice(6).forEach((j) => j.finish());
    expect(await again).toBe("completed");
    expect(h.runner.state.message).toBe("Your clips are ready!");
    expect(Object.values(h.runner.state.progress)).toEqual([1, 1, 1, 1, 1, 1]);
    // 2 from the first run, 2 + 2 from the second.
    expect(h.runner.state.history).toHaveLength(6);
    expect(h.stages).toEqual(["preview", "preview", "done"]);
  });

  test("a changed clip renders again on continue; an unchanged exported one is done without rendering", async () => {
    const h = harness(2, ["youtube"]);
    const run = h.runner.run();
    await h.started(1);
    h.jobs[0].finish();
    await h.started(2);
    h.jobs[1].finish();
    expect(await run).toBe("completed");
    h.setClips([h.clips()[0], { ...h.clips()[1], signature: "changed" }]);
    const again = h.runner.run({ skipCompleted: true, skipExisting: true });
    await h.started(3);
    expect(h.jobs[2].job.clip.index).toBe(1);
    expect(h.runner.state.clipStatus[0]).toBe("done");
    h.jobs[2].finish();
    expect(await again).toBe("completed");
    expect(await h.runner.run({ skipExisting: true })).toBe("completed");
    expect(h.jobs).toHaveLength(3);
  });

  test.each([
    ["encoder gave up", "Render failed, adjust preview and try again"],
    // What the positioned write answers on a full disk.
    [
      "Not enough disk space to save the file: No space left on device (os error 28)",
      "Render failed: the disk is full. Free up space, then render again",
    ],
    ["Disk quota exceeded (os error 122)", "Render failed: the disk is full. Free up space, then render again"],
  ])("a format failing with %j fails the run under the heading %j", async (error, message) => {
    const h = harness(2, ["youtube"]);
    const deps = (h.runner as unknown as { deps: { renderFormat: (j: RenderFormatJob) => Promise<RunEntry> } }).deps;
    deps.renderFormat = async () => {
      throw new Error(error);
    };
    expect(await h.runner.run()).toBe("failed");
    expect(h.runner.state).toMatchObject({ message, error, clipStatus: { 0: "error", 1: "idle" } });
  });

  test("a render the native side cancelled stops the run: no failure, no later clip", async () => {
    const h = harness(2, ["youtube"]);
    const deps = (h.runner as unknown as { deps: { renderFormat: (j: RenderFormatJob) => Promise<RunEntry> } }).deps;
    const asked: number[] = [];
    deps.renderFormat = async (job) => {
      asked.push(job.clip.index);
      throw new NativeJobError({ code: "cancelled", message: "The render was cancelled.", fatal: false });
    };
    expect(await h.runner.run()).toBe("aborted");
    expect(asked).toEqual([0]);
    expect(h.runner.state.error ?? null).toBeNull();
    expect(h.runner.state.message).toBe("Rendering stopped · 0 of 2 exports complete");
  });

  test("without formats the run asks for one", async () => {
    const h = harness(1, []);
    expect(await h.runner.run()).toBe("failed");
    expect(h.runner.state.error).toBe("Select at least one export format.");
  });
});
