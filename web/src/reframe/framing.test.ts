import { describe, expect, test } from "vitest";
import {
  type LayoutSampleLike,
  DEFAULT_ARBITER_PARAMETERS,
  SPLIT_ARBITER_PARAMETERS,
  chooseFramingStrategy,
  framingScore,
  importanceSampleAt,
  readStoredAnalysis,
  stabiliseSplitRuns,
  toRenderSchema,
  writeStoredAnalysis,
} from "./framing";
import type { ImportanceSample, Region } from "./importance";

const box = (x: number, y: number, width: number, height: number) => ({ x, y, width, height });
const region = (id: string, x: number, over: Partial<Region> = {}): Region => ({
  id,
  box: box(x, 0.2, 0.1, 0.1),
  contentBox: box(x, 0.2, 0.1, 0.3),
  kind: "face",
  importanceScore: 0.8,
  confidence: 0.9,
  detectorConfidence: 0.9,
  sources: ["face"],
  predicted: false,
  associationConfidence: 1,
  identityAmbiguous: false,
  trust: "verified-person",
  required: true,
  role: "primary",
  ...over,
});
const evidence = {
  status: "qualified" as const,
  verifiedPersonCount: 1,
  unverifiedPersonCount: 0,
  temporallyQualifiedPersonCount: 0,
};
const sample = (time: number, regions: Region[], cut?: boolean): ImportanceSample => ({
  time,
  regions,
  targetEvidence: evidence,
  ...(cut ? { cut } : {}),
});

describe("importance sample at a time", () => {
  test("interpolates a common region half-way", () => {
    const s = importanceSampleAt([sample(0, [region("a", 0.2)]), sample(0.5, [region("a", 0.4)])], 0.25);
    expect(s.regions[0].box.x).toBeCloseTo(0.3, 12);
    expect(s.time).toBe(0.25);
  });

  test.each([
    {
      name: "subjects appear up to 0.4 s early",
      samples: [sample(0, []), sample(1, [region("a", 0.2)])],
      time: 0.7,
      regions: 1,
    },
    { name: "but not earlier", samples: [sample(0, []), sample(1, [region("a", 0.2)])], time: 0.5, regions: 0 },
    { name: "nor across a cut", samples: [sample(0, []), sample(1, [region("a", 0.2)], true)], time: 0.7, regions: 0 },
    { name: "before the first sample", samples: [sample(1, [region("a", 0.2)])], time: 0, regions: 1 },
    { name: "no samples", samples: [], time: 3, regions: 0 },
  ])("$name", ({ samples, time, regions }) => {
    expect(importanceSampleAt(samples, time).regions).toHaveLength(regions);
  });
});

describe("framing strategy", () => {
  const codes = ["stable-primary-crop"];
  test.each([
    {
      name: "small gain",
      mode: "single-crop",
      semantic: 0.62,
      cov: 1,
      params: SPLIT_ARBITER_PARAMETERS,
      select: false,
      last: "insufficient-semantic-margin",
    },
    {
      name: "unsafe baseline",
      mode: "single-crop",
      semantic: 0.62,
      cov: 0.8,
      params: SPLIT_ARBITER_PARAMETERS,
      select: true,
      last: "baseline-coverage-rescue",
    },
    {
      name: "split not allowed",
      mode: "split",
      semantic: 0.9,
      cov: 1,
      params: DEFAULT_ARBITER_PARAMETERS,
      select: false,
      last: "mode-not-allowed",
    },
    {
      name: "split allowed",
      mode: "split",
      semantic: 0.9,
      cov: 1,
      params: SPLIT_ARBITER_PARAMETERS,
      select: true,
      last: "stable-primary-crop",
    },
  ] as const)("$name", ({ mode, semantic, cov, params, select, last }) => {
    const d = chooseFramingStrategy(
      {
        desiredMode: mode,
        baselineScore: 0.6,
        semanticScore: semantic,
        controllerReasonCodes: codes,
        baselineCoverage: cov,
      },
      params,
    );
    expect(d.selectSemantic).toBe(select);
    expect(d.reasonCodes.at(-1)).toBe(last);
    expect(d.strategy).toBe(select ? (mode === "split" ? "semantic-split" : "semantic-single") : "legacy-baseline");
  });

  test("without a controller decision", () => {
    const d = chooseFramingStrategy(
      { desiredMode: "single-crop", baselineScore: 0, semanticScore: 1 },
      SPLIT_ARBITER_PARAMETERS,
    );
    expect(d).toEqual({
      selectSemantic: false,
      strategy: "legacy-baseline",
      reasonCodes: ["no-controller-decision"],
      decisionConfidence: 1,
    });
  });

  test("framing score rewards coverage and centring", () => {
    const r = [region("a", 0.45)];
    expect(framingScore([box(0.3, 0, 0.4, 0.5)], r)).toBeCloseTo(1, 9);
    expect(framingScore([box(0.3, 0, 0.4, 1)], r)).toBeCloseTo(0.7, 9);
    expect(framingScore([box(0.6, 0, 0.4, 1)], r)).toBeLessThan(0.5);
    expect(framingScore([], r)).toBe(0);
  });
});

function splitRun(duration: number, confident: boolean, step = 0.25): LayoutSampleLike[] {
  const n = Math.round(duration / step);
  const base = (t: number): LayoutSampleLike => ({
    t,
    mode: "single-crop",
    viewports: [box(0.3, 0, 0.3, 1)],
    baselineViewports: [box(0.3, 0, 0.3, 1)],
  });
  const split = (t: number): LayoutSampleLike => ({
    ...base(t),
    mode: "split",
    viewports: [box(0, 0, 0.3, 0.5), box(0.6, 0.5, 0.3, 0.5)],
    requiredRegionIds: ["a", "b"],
    targetEvidence: { status: "qualified" },
    decisionConfidence: confident ? 0.9 : 0.1,
    candidateVariants: [{ kind: "stable-split-v3" }],
    baselineRequiredCoverage: [0.5, 1],
  });
  return [base(0), ...Array.from({ length: n + 1 }, (_, k) => split(0.5 + k * step)), base(0.5 + (n + 1) * step)];
}

describe("short split runs", () => {
  test.each([
    { duration: 1.5, confident: true, split: true },
    { duration: 1.5, confident: false, split: false },
    { duration: 0.5, confident: true, split: false },
    { duration: 2, confident: false, split: true },
  ])("$duration s, confident $confident", ({ duration, confident, split }) => {
    const out = stabiliseSplitRuns(splitRun(duration, confident));
    expect(out[2].mode).toBe(split ? "split" : "single-crop");
    if (!split) expect(out[2].viewports).toEqual([box(0.3, 0, 0.3, 1)]);
  });

  test("a confident short candidate run becomes a split once", () => {
    const run = splitRun(1, true).map((s) =>
      s.mode === "split"
        ? {
            ...s,
            mode: "single-crop",
            candidateMode: "split",
            candidateViewports: s.viewports,
            viewports: s.baselineViewports!,
            reasonCodes: ["x"],
          }
        : s,
    );
    const out = stabiliseSplitRuns(stabiliseSplitRuns(run));
    expect(out[1].mode).toBe("split");
    expect(out[1].reasonCodes).toEqual(["x", "short-split-confidence-rescue"]);
  });
});

describe("stored analysis", () => {
  const render = { renderSchemaVersion: 1, clipStart: 0, clipEnd: 4, layoutTracks: {}, extra: true };
  const older = {
    clipStart: 1,
    clipEnd: 2,
    analyzerVersion: "old",
    layoutTracks: {
      default: {
        targetAspectRatio: 0.5625,
        samples: [{ t: 1, mode: "single-crop", viewports: [box(0, 0, 0.3, 1)], strategy: "x" }],
      },
    },
  };
  test.each([
    { name: "render schema as it is", text: JSON.stringify(render), expected: render },
    { name: "older analysis converted", text: JSON.stringify(older), expected: toRenderSchema(older) },
    { name: "text clipStart", text: JSON.stringify({ ...older, clipStart: "1" }), expected: null },
    { name: "bad smoothing", text: JSON.stringify({ ...older, cameraSmoothing: "wobbly" }), expected: null },
    { name: "bad JSON", text: "{", expected: null },
  ])("$name", async ({ text, expected }) => {
    const calls: string[] = [];
    const invoke = async <T>(command: string, args?: Record<string, unknown>): Promise<T> => {
      calls.push(`${command}:${String(args?.fileName)}`);
      return text as T;
    };
    expect(await readStoredAnalysis("p1", invoke)).toEqual(expected);
    expect(calls).toEqual(["read_trovel_project_data_file:smart_crop_analysis.json"]);
  });

  test("older analyses map formats to aspects and keep only render fields", () => {
    const out = toRenderSchema(older);
    expect(Object.keys(out.layoutTracks)).toEqual(["16-9", "1-1", "9-16", "4-5"]);
    expect(out.layoutTracks["9-16"]!.samples[0]).toEqual({ t: 1, mode: "single-crop", viewports: [box(0, 0, 0.3, 1)] });
    expect(out.renderSchemaVersion).toBe(1);
  });

  test("a missing file reads as nothing and a write ensures the folder first", async () => {
    const calls: unknown[] = [];
    const invoke = async <T>(command: string, args?: Record<string, unknown>): Promise<T> => {
      calls.push([command, args]);
      if (command === "read_trovel_project_data_file") throw "No such file";
      return undefined as T;
    };
    expect(await readStoredAnalysis("p", invoke)).toBeNull();
    await writeStoredAnalysis("p", render, invoke);
    expect(calls.slice(1)).toEqual([
      ["ensure_trovel_project_data_dir", { projectId: "p" }],
      [
        "write_trovel_project_data_file",
        { projectId: "p", fileName: "smart_crop_analysis.json", contents: JSON.stringify(render) },
      ],
    ]);
  });
});
