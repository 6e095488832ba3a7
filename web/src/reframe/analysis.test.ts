import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { describe, expect, test } from "vitest";
import {
  ANALYZER_VERSION,
  MODEL_ID,
  type LayoutSample,
  applySplitDurationRules,
  bridgeSplitGaps,
  buildSmartCropAnalysis,
  clipSegments,
  collageRegions,
  isReusableAnalysis,
  planFrameLayout,
  renderSchemaOf,
} from "./analysis";
import type { RenderSchema } from "./framing";
import { SYNTHETIC_SCENES } from "./syntheticScenes";

const box = (x: number, y: number, width: number, height: number) => ({ x, y, width, height });
const goldenPath = (name: string) => new URL(`./golden/${name}.json`, import.meta.url);
const schemaText = (name: string) =>
  `${JSON.stringify(renderSchemaOf(buildSmartCropAnalysis(SYNTHETIC_SCENES[name]())), null, 1)}\n`;

describe("render schema of synthetic scenes", () => {
  test.each(Object.keys(SYNTHETIC_SCENES))("%s matches its golden file", (name) => {
    const text = schemaText(name);
    if (process.env.HALVEX_UPDATE_GOLDEN === "1" || !existsSync(goldenPath(name)))
      writeFileSync(goldenPath(name), text);
    expect(text).toBe(readFileSync(goldenPath(name), "utf8"));
    expect(schemaText(name)).toBe(text);
  });

  test("the walker is followed and the two speakers get a split in portrait only", () => {
    const walker = JSON.parse(readFileSync(goldenPath("walker"), "utf8")) as RenderSchema;
    const xs = walker.layoutTracks["9-16"]!.samples.map((s) => s.viewports[0].x);
    expect(xs.at(-1)!).toBeGreaterThan(xs[0] + 0.4);
    const talk = JSON.parse(readFileSync(goldenPath("two-speakers"), "utf8")) as RenderSchema;
    expect(talk.layoutTracks["9-16"]!.samples.some((s) => s.mode === "split")).toBe(true);
    expect(talk.layoutTracks["16-9"]!.samples.every((s) => s.mode === "single-crop")).toBe(true);
    expect(talk.analyzerVersion).toBe(ANALYZER_VERSION);
    expect(talk.modelId).toBe(MODEL_ID);
  });
});

describe("frame layout", () => {
  const walker = renderSchemaOf(buildSmartCropAnalysis(SYNTHETIC_SCENES.walker()));
  const talk = renderSchemaOf(buildSmartCropAnalysis(SYNTHETIC_SCENES["two-speakers"]()));
  test.each([
    ["vertical-short", 9 / 16],
    ["tiktok", 9 / 16],
    ["instagram", 1],
    ["instagram-portrait", 4 / 5],
    ["youtube", 16 / 9],
  ])("%s draws one window of its aspect inside the frame", (format, aspect) => {
    const plan = planFrameLayout(walker, format, { width: 1920, height: 1080 }, 3.1)!;
    expect(plan.mode).toBe("single-crop");
    const [r] = plan.viewports;
    expect(r.sw / r.sh).toBeCloseTo(aspect, 6);
    expect(r.sx).toBeGreaterThanOrEqual(-1e-6);
    expect(r.sx + r.sw).toBeLessThanOrEqual(1920 + 1e-6);
    expect(r.sh).toBeCloseTo(Math.min(1080, 1920 / aspect), 6);
  });

  test("a split draws two separated panels of twice the target aspect, or one when switched off", () => {
    const plan = planFrameLayout(talk, "vertical-short", { width: 1920, height: 1080 }, 6)!;
    expect(plan.mode).toBe("split");
    expect(plan.viewports).toHaveLength(2);
    for (const r of plan.viewports) expect(r.sw / r.sh).toBeCloseTo(2 * (9 / 16), 6);
    expect(plan.viewports[0].sx + plan.viewports[0].sw).toBeLessThan(plan.viewports[1].sx);
    const regions = collageRegions(talk);
    expect(regions.length).toBeGreaterThan(0);
    expect(collageRegions(talk)).toBe(regions);
    const off = planFrameLayout(talk, "vertical-short", { width: 1920, height: 1080 }, 6, {
      disabledCollageRegions: new Set(regions.map((r) => r.id)),
    })!;
    expect(off.mode).toBe("single-crop");
    expect(off.viewports).toEqual([plan.viewports[0]]);
  });

  test("at a cut the layout jumps; between modes it switches at the later sample", () => {
    const schema: RenderSchema = {
      renderSchemaVersion: 1,
      clipStart: 0,
      clipEnd: 2,
      layoutTracks: {
        "9-16": {
          targetAspectRatio: 9 / 16,
          samples: [
            { t: 0, mode: "single-crop", viewports: [box(0, 0, 0.3, 1)] },
            { t: 1, mode: "single-crop", viewports: [box(0.6, 0, 0.3, 1)], cut: true },
            { t: 2, mode: "split", viewports: [box(0, 0, 0.3, 0.5), box(0.6, 0.5, 0.3, 0.5)] },
          ],
        },
      },
    };
    const at = (t: number) => planFrameLayout(schema, "vertical-short", { width: 100, height: 100 }, t)!;
    expect(at(0.99).viewports[0].sx).toBe(0);
    expect(at(1).viewports[0].sx).toBe(60);
    expect(at(1.5).mode).toBe("single-crop");
    expect(at(2).mode).toBe("split");
    expect(planFrameLayout(schema, "youtube", { width: 160, height: 90 }, 0)!.viewports).toEqual([
      { sx: 0, sy: 0, sw: 160, sh: 90 },
    ]);
  });
});

describe("segments", () => {
  test.each([
    { cuts: [], end: 10, rate: 30, expected: [[0, 10, false]] },
    {
      cuts: [4, 12],
      end: 10,
      rate: 30,
      expected: [
        [0, 4, false],
        [4, 10, true],
      ],
    },
    {
      cuts: [],
      end: 30,
      rate: 30,
      expected: [
        [0, 20, false],
        [20, 30, false],
      ],
    },
  ])("cuts $cuts over $end s", ({ cuts, end, rate, expected }) => {
    expect(clipSegments(0, end, cuts, rate).map((s) => [s.start, s.end, s.cut])).toEqual(expected);
  });
});

function layout(t: number, split: boolean, over: Partial<LayoutSample> = {}): LayoutSample {
  const panels = [box(0, 0, 0.3, 0.5), box(0.6, 0.5, 0.3, 0.5)];
  return {
    t,
    mode: split ? "split" : "single-crop",
    strategy: split ? "semantic-split" : "legacy-baseline",
    viewports: split ? panels : [box(0.3, 0, 0.3, 1)],
    candidateMode: split ? "split" : "single-crop",
    candidateViewports: split ? panels : [box(0.3, 0, 0.3, 1)],
    baselineViewports: [box(0.3, 0, 0.3, 1)],
    primaryRegionId: "a",
    requiredRegionIds: ["a", "b"],
    baselineScore: 0.5,
    semanticScore: 0.5,
    decisionConfidence: 0,
    reasonCodes: [],
    targetEvidence: {
      status: "qualified",
      verifiedPersonCount: 2,
      unverifiedPersonCount: 0,
      temporallyQualifiedPersonCount: 0,
    },
    candidateVariants: split ? [{ kind: "run8-baseline" }, { kind: "stable-split-v3" }] : [{ kind: "run8-baseline" }],
    baselineRequiredCoverage: [1, 0.5],
    selectedRequiredCoverage: [1, 1],
    visibilityRisk: false,
    qualityTelemetry: { containDutyCandidate: false, subjectDisplayHeightFractions: [] },
    coverageBoxes: [],
    ...over,
  };
}

describe("layout track clean-up", () => {
  test.each([
    { gap: 1.5, bridged: true },
    { gap: 1.6, bridged: false },
  ])("a baseline gap of $gap s between splits", ({ gap, bridged }) => {
    const samples = [layout(0, true), layout(gap / 3, false), layout((2 * gap) / 3, false), layout(gap, true)];
    bridgeSplitGaps(samples);
    expect(samples[1].candidateMode === "split").toBe(bridged);
    expect(samples[1].reasonCodes.includes("transient-baseline-gap-bridged")).toBe(bridged);
  });

  test.each([
    { duration: 1.9, split: false },
    { duration: 2, split: true },
  ])("a low-confidence split of $duration s", ({ duration, split }) => {
    const samples = [
      layout(0, false),
      ...[0, 0.25, 0.5, 0.75, 1].map((f) => layout(1 + f * duration, true)),
      layout(1 + duration + 0.25, false),
    ];
    applySplitDurationRules(samples);
    expect(samples[1].mode).toBe(split ? "split" : "single-crop");
    if (!split) expect(samples[1].reasonCodes).toEqual(["split-too-short"]);
  });
});

describe("stored analysis reuse", () => {
  test.each([
    {
      name: "written by this code",
      stored: { analyzerVersion: ANALYZER_VERSION, modelId: MODEL_ID, clipStart: 0, clipEnd: 30 },
      reuse: true,
    },
    {
      name: "another analyzer",
      stored: { analyzerVersion: "autoflip-v42", modelId: MODEL_ID, clipStart: 0, clipEnd: 30 },
      reuse: false,
    },
    {
      name: "another model",
      stored: { analyzerVersion: ANALYZER_VERSION, modelId: "older-model", clipStart: 0, clipEnd: 30 },
      reuse: false,
    },
    {
      name: "model id in the version field",
      stored: { analyzerVersion: MODEL_ID, modelId: MODEL_ID, clipStart: 0, clipEnd: 30 },
      reuse: false,
    },
    {
      name: "a shorter range",
      stored: { analyzerVersion: ANALYZER_VERSION, modelId: MODEL_ID, clipStart: 0, clipEnd: 20 },
      reuse: false,
    },
    { name: "nothing stored", stored: null, reuse: false },
  ])("$name", ({ stored, reuse }) => {
    expect(isReusableAnalysis(stored, 0, 30)).toBe(reuse);
  });
});
