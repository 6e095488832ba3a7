import { describe, expect, test } from "vitest";
import { type Keyframe, type Signal, buildImportanceSamples, mergeImportanceSignals } from "./importance";

const box = (x: number, y: number, width: number, height: number) => ({ x, y, width, height });
const sig = (over: Partial<Signal>): Signal => ({
  box: box(0.4, 0.3, 0.1, 0.15),
  score: 0.9,
  signalType: "face_core",
  isRequired: false,
  ...over,
});
const kf = (time: number, regions: Signal[], isShotChange = false): Keyframe => ({ time, regions, isShotChange });

describe("importance samples", () => {
  test("a keyframe with only motion yields no regions and no candidate", () => {
    const [s] = buildImportanceSamples([kf(0, [sig({ signalType: "motion" })])]);
    expect(s.regions).toEqual([]);
    expect(s.targetEvidence.status).toBe("no-candidate");
  });

  test.each([
    { name: "two faces of one track fuse", ambiguous: false, second: box(0.6, 0.1, 0.1, 0.1), regions: 1 },
    { name: "an ambiguous member drops the cluster", ambiguous: true, second: box(0.12, 0.1, 0.1, 0.1), regions: 0 },
  ])("$name", ({ ambiguous, second, regions }) => {
    const [s] = buildImportanceSamples([
      kf(0, [
        sig({ trackId: 4, box: box(0.1, 0.1, 0.1, 0.1) }),
        sig({ trackId: 4, signalType: "face_all", box: second, identityAmbiguous: ambiguous }),
      ]),
    ]);
    expect(s.regions).toHaveLength(regions);
    if (regions) expect(s.regions[0].id).toBe("canonical-person:4");
  });

  // An unverified tracked person becomes temporally qualified after three
  // observations spanning at least 0.35 s, each at most 0.75 s apart.
  test.each([
    { gap: 0.2, qualifiedAt: 2 },
    { gap: 0.8, qualifiedAt: -1 },
  ])("person observed every $gap s", ({ gap, qualifiedAt }) => {
    const person = sig({
      signalType: "human",
      trackId: 7,
      trust: "unverified-person",
      detectorConfidence: 0.6,
      associationConfidence: 0.9,
      box: box(0.3, 0.2, 0.2, 0.6),
    });
    const samples = buildImportanceSamples([0, 1, 2, 3].map((k) => kf(k * gap, [person])));
    const firstQualified = samples.findIndex((s) => s.regions[0]?.trust === "temporally-qualified-person");
    expect(firstQualified).toBe(qualifiedAt);
    if (qualifiedAt < 0) expect(samples[3].targetEvidence.status).toBe(gap > 0.6 ? "temporal-pending" : "qualified");
  });

  test.each([
    { name: "a gap over 0.6 s", second: 0.7, cut: false, keepsId: false },
    { name: "a shot change", second: 0.2, cut: true, keepsId: false },
    { name: "a short step", second: 0.2, cut: false, keepsId: true },
  ])("$name resets ids by overlap", ({ second, cut, keepsId }) => {
    const a = sig({ signalType: "human", box: box(0.3, 0.2, 0.2, 0.6), trust: "verified-person" });
    const b = sig({ signalType: "human", box: box(0.33, 0.2, 0.2, 0.6), trust: "verified-person" });
    const [s0, s1] = buildImportanceSamples([kf(0, [a]), kf(second, [b], cut)]);
    expect(s1.regions[0].id === s0.regions[0].id).toBe(keepsId);
    expect(s1.cut).toBe(cut ? true : undefined);
  });

  test.each([
    { x: 0.48, factor: 1 },
    { x: 0.98, factor: 0.95 },
  ])("centre bias with the face at x=$x", ({ x, factor }) => {
    const [s] = buildImportanceSamples([kf(0, [sig({ box: box(x, 0.3, 0.04, 0.1), score: 1 })])]);
    const evidence = 0.82 * 0.68 + 0.32;
    expect(s.regions[0].importanceScore).toBeCloseTo(evidence * factor, 9);
  });

  test("the primary is a required verified face, a far second person the secondary", () => {
    const left = sig({ trackId: 1, box: box(0.15, 0.2, 0.08, 0.12), trust: "verified-person" });
    const right = sig({ trackId: 2, box: box(0.75, 0.2, 0.08, 0.12), trust: "verified-person" });
    const [s] = buildImportanceSamples([kf(0, [left, right])]);
    expect(s.regions.map((r) => [r.role, r.required])).toEqual([
      ["primary", true],
      ["secondary", true],
    ]);
    expect(s.targetEvidence.status).toBe("qualified");
  });

  test("extra samples within 0.15 s add their regions", () => {
    const frames = [kf(0, []), kf(1, [])];
    const merged = mergeImportanceSignals(frames, [
      { time: 0.1, regions: [{ box: box(0, 0, 0.1, 0.1), confidence: 1.4, kind: "active-speaker" }] },
    ]);
    expect(merged[0].regions).toEqual([
      {
        box: box(0, 0, 0.1, 0.1),
        score: 1,
        signalType: "active_speaker",
        isRequired: false,
        trackId: undefined,
        predicted: undefined,
      },
    ]);
    expect(merged[1]).toBe(frames[1]);
    expect(mergeImportanceSignals(frames, [])).toBe(frames);
  });
});
