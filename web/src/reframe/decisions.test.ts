import { describe, expect, test } from "vitest";
import {
  type ControllerTrack,
  containingWindow,
  desiredMode,
  fullWindow,
  panelsSeparated,
  runVisibilityController,
  verticalAnchor,
} from "./decisions";
import { SPLIT_VISIBILITY_PARAMETERS, initialVisibilityControllerState } from "./framing";
import type { ImportanceSample, Region, TargetEvidence } from "./importance";

const box = (x: number, y: number, width: number, height: number) => ({ x, y, width, height });
const SRC = 16 / 9;
const person = (id: string, x: number, role: Region["role"]): Region => ({
  id,
  box: box(x, 0.2, 0.06, 0.1),
  contentBox: box(x - 0.02, 0.2, 0.1, 0.6),
  kind: "face",
  importanceScore: 0.9,
  confidence: 0.9,
  detectorConfidence: 0.9,
  sources: ["face", "person"],
  predicted: false,
  associationConfidence: 0.9,
  identityAmbiguous: false,
  trust: "verified-person",
  required: true,
  role,
});
const qualified: TargetEvidence = {
  status: "qualified",
  verifiedPersonCount: 2,
  unverifiedPersonCount: 0,
  temporallyQualifiedPersonCount: 0,
};

function run(samples: ImportanceSample[], baseline = box(0.05, 0, 9 / 16 / SRC, 1), tgt = 9 / 16) {
  const track: ControllerTrack = { times: samples.map((s) => s.time), cuts: samples.map((s) => !!s.cut), samples };
  const state = initialVisibilityControllerState();
  return samples.map((_, i) =>
    runVisibilityController(state, SPLIT_VISIBILITY_PARAMETERS, track, i, baseline, SRC, tgt),
  );
}

const pairAt = (time: number, withSecond = true): ImportanceSample => ({
  time,
  regions: withSecond ? [person("a", 0.15, "primary"), person("b", 0.75, "secondary")] : [person("a", 0.15, "primary")],
  targetEvidence: qualified,
});

describe("geometry", () => {
  test.each([
    [SRC, 9 / 16, { width: 9 / 16 / SRC, height: 1 }],
    [SRC, 16 / 9, { width: 1, height: 1 }],
    [1, 16 / 9, { width: 1, height: 9 / 16 }],
  ])("full window of %d for %d", (src, tgt, expected) => {
    const w = fullWindow(src, tgt);
    expect(w.width).toBeCloseTo(expected.width, 12);
    expect(w.height).toBeCloseTo(expected.height, 12);
  });

  test.each([
    { b: box(0.4, 0.3, 0.1, 0.2), h: 0.5, anchor: 0.44 },
    { b: box(0.4, 0.02, 0.1, 0.2), h: 0.5, anchor: 0.5 },
    { b: box(0.4, 0.3, 0.1, 0.2), h: 1, anchor: 0.5 },
  ])("head-room anchor $anchor", ({ b, h, anchor }) => expect(verticalAnchor(b, h)).toBe(anchor));

  test("containing windows hold the box or are impossible", () => {
    expect(containingWindow(box(0.9, 0.1, 0.05, 0.1), 0.3, 1)).toEqual(box(0.7, 0, 0.3, 1));
    expect(containingWindow(box(0.1, 0.1, 0.5, 0.1), 0.3, 1)).toBeNull();
  });

  test("panels need a gap of 0.1", () => {
    expect(panelsSeparated([box(0, 0, 0.3, 1), box(0.4, 0, 0.3, 1)])).toBe(true);
    expect(panelsSeparated([box(0, 0, 0.3, 1), box(0.35, 0, 0.3, 1)])).toBe(false);
  });

  test("a landscape target never asks for a split", () => {
    expect(desiredMode(pairAt(0), SRC, 16 / 9)).toBe("single-crop");
    expect(desiredMode(pairAt(0), SRC, 9 / 16)).toBe("split");
  });
});

describe("visibility controller", () => {
  test.each([
    { status: "no-candidate" as const, reason: "no-target-evidence" },
    { status: "temporal-pending" as const, reason: "temporal-person-pending" },
  ])("no required region gives the baseline with $reason", ({ status, reason }) => {
    const baseline = box(0.3, 0, 0.3, 1);
    const [d] = run([{ time: 0, regions: [], targetEvidence: { ...qualified, status } }], baseline);
    expect(d.viewports).toEqual([baseline]);
    expect(d.reasonCodes).toEqual([reason]);
  });

  test("a two-person split waits 1.5 s, then holds through a one-sample dropout", () => {
    const samples = Array.from({ length: 30 }, (_, k) => pairAt(k * 0.2, k !== 15));
    const decisions = run(samples);
    const firstSplit = decisions.findIndex((d) => d.mode === "split");
    expect(samples[firstSplit].time).toBeCloseTo(1.6, 9);
    expect(decisions.slice(0, firstSplit).every((d) => d.mode === "single-crop")).toBe(true);
    expect(decisions[15].mode).toBe("split");
    expect(decisions[15].reasonCodes).toContain("stable-split-dropout-hold");
    expect(decisions.slice(firstSplit).every((d) => d.mode === "split")).toBe(true);
  });

  test("a landscape target never splits", () => {
    const decisions = run(
      Array.from({ length: 20 }, (_, k) => pairAt(k * 0.2)),
      box(0, 0, 1, 1),
      16 / 9,
    );
    expect(decisions.every((d) => d.mode === "single-crop")).toBe(true);
  });

  test("a new primary is followed only after 0.6 s", () => {
    const single = (time: number, x: number, id: string): ImportanceSample => ({
      time,
      regions: [person(id, x, "primary")],
      targetEvidence: qualified,
    });
    const samples = [
      ...Array.from({ length: 5 }, (_, k) => single(k * 0.2, 0.3, "a")),
      ...Array.from({ length: 8 }, (_, k) => single(1 + k * 0.2, 0.45, "b")),
    ];
    const decisions = run(samples, box(0.25, 0, 9 / 16 / SRC, 1));
    const xs = decisions.map((d) => d.viewports[0].x);
    expect(xs[5]).toBeCloseTo(xs[4], 9);
    expect(xs[7]).toBeCloseTo(xs[4], 9);
    expect(xs[9]).toBeGreaterThan(xs[4] + 1e-3);
  });
});
