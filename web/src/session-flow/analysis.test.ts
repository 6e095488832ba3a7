import { expect, test } from "vitest";
import { VISION_MODEL_FAILED } from "../jobs/jobErrors";
import { NativeJobError, type RunNativeJob } from "../jobs/nativeJobs";
import {
  type FaceBox,
  type FaceSample,
  FaceSampleStore,
  analyzeSubjects,
  hasTwoSpeakers,
  speakerPair,
  trackingMode,
} from "./analysis";

const face = (x: number, size = 100): FaceBox => ({ x, y: 100, width: size, height: size });
const sample = (time: number, faces: FaceBox[], sceneCut = false): FaceSample => ({
  time,
  faces,
  frameW: 1920,
  frameH: 1080,
  ...(sceneCut ? { sceneCut } : {}),
});

function job(messages: unknown[], result: Record<string, unknown>) {
  const started: RunNativeJob[] = [];
  const run = async <R>(req: RunNativeJob) => {
    started.push(req);
    for (const m of messages) req.onProgress?.(m);
    return result as R;
  };
  return { started, run };
}

test("samples are collected in arrival order, the first of a bucket kept, and scene cuts marked", async () => {
  const { started, run } = job(
    [
      { phase: "decoding", percent: 40, etaSeconds: 3, faceSample: sample(1.0, [face(10)]) },
      {
        phase: "decoding",
        percent: 250,
        faceSamples: [sample(1.1, [face(500)]), sample(2, [])],
        subjectSamples: [{ t: 1 }],
      },
      { phase: "draining", queuedDetections: 4, subjectSample: { t: 2 } },
    ],
    { faceSampleCount: 3, subjectSampleCount: 2, sceneCutTimestamps: [2.1], modelVersion: "mv7" },
  );
  const store = new FaceSampleStore();
  const phases: string[] = [];
  const progress: number[] = [];
  const result = await analyzeSubjects(store, {
    nativeSource: { filePath: "/p/data/clip-trimmed.mp4", startTime: 0, endTime: 60 },
    runNativeJob: run,
    onPhase: (t) => phases.push(t),
    onProgress: (p) => progress.push(p),
  });
  expect(started[0]).toMatchObject({
    startCommand: "start_trovel_winml_analysis",
    args: { filePath: "/p/data/clip-trimmed.mp4", startTime: 0, endTime: 60, trackingMode: "bytetrack-v2" },
  });
  expect(started[0].jobId).toMatch(/^winml-/);
  expect(phases).toEqual([
    "Initializing native vision (WinML)…",
    "Decoding video and analyzing action…",
    "Decoding video and analyzing action…",
    "FFmpeg complete, finishing 4 queued detections…",
  ]);
  expect(progress).toEqual([0.4, 1, 1]);
  expect(result.subjectSamples).toEqual([{ t: 1 }, { t: 2 }]);
  expect(store.sortedSamples().map((s) => [s.time, s.faces[0]?.x, s.sceneCut ?? false])).toEqual([
    [1, 10, false],
    [2, undefined, true],
  ]);
  expect(store.analysisModelVersion).toBe("mv7");
});

test("a result announcing more samples than arrived fails", async () => {
  const { run } = job([{ faceSamples: Array.from({ length: 9 }, (_, i) => sample(i, [])) }], {
    faceSampleCount: 10,
    subjectSampleCount: 0,
  });
  await expect(
    analyzeSubjects(new FaceSampleStore(), {
      nativeSource: { filePath: "/a.mp4", startTime: 0, endTime: 9 },
      runNativeJob: run,
    }),
  ).rejects.toThrow("Native vision returned an incomplete atomic result (9/10 face, 0/0 subject).");
});

test.each([
  ["a model that answers none of its outputs", "tensor_contract_mismatch", "Missing output 448", true],
  [
    "a model the runtime cannot evaluate",
    "evaluation_failed",
    "Non-zero status code returned while running Conv node",
    true,
  ],
  ["an unreadable video", "decode_failed", "Could not decode the video: invalid data.", false],
])("%s fails with %s", async (_name, code, text, ours) => {
  const run = async () => {
    throw new NativeJobError({ message: text, code, fatal: true });
  };
  const failure = await analyzeSubjects(new FaceSampleStore(), {
    nativeSource: { filePath: "/a.mp4", startTime: 0, endTime: 9 },
    runNativeJob: run,
  }).catch((e: Error) => e);
  expect(failure).toBeInstanceOf(Error);
  // The runtime's own words come after a sentence of ours, never alone.
  expect((failure as Error).message).toBe(ours ? `${VISION_MODEL_FAILED} (${text})` : text);
});

test("without a native path the analysis does not start", async () => {
  await expect(analyzeSubjects(new FaceSampleStore(), {})).rejects.toThrow(
    "Smart crop requires a native trimmed video path.",
  );
  const aborted = AbortSignal.abort();
  await expect(analyzeSubjects(new FaceSampleStore(), { signal: aborted })).rejects.toMatchObject({
    name: "AbortError",
    message: "Conversion aborted",
  });
});

test.each([
  ["two faces", [face(100), face(900)], true],
  ["three faces of similar size", [face(100), face(900), face(1500, 90)], false],
  ["a small third face", [face(100), face(900), face(1500, 60)], true],
  ["one face and its overlapping duplicate", [face(100), face(120)], false],
])("%s: speaker pair %s", (_name, faces, paired) => {
  expect(speakerPair(faces) !== null).toBe(paired);
});

test.each([
  ["one paired sample", [[face(0), face(900)]], false],
  [
    "two paired samples in a row",
    [
      [face(0), face(900)],
      [face(0), face(900)],
    ],
    true,
  ],
])("two-speaker regions: %s", (_name, frames, expected) => {
  expect(hasTwoSpeakers(frames.map((f, i) => sample(i * 0.5, f)))).toBe(expected);
});

test.each([
  ["false", "off"],
  ["0", "off"],
  ["off", "off"],
  ["true", "bytetrack-v2"],
  [null, "bytetrack-v2"],
])("tracking with %s is %s", (value, mode) => {
  expect(trackingMode({ getItem: () => value })).toBe(mode);
});
