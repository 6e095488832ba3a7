import { describe, expect, test } from "vitest";
import {
  type SubjectSample,
  buildCompositionMemory,
  filterPersons,
  fuseIdentities,
  markActiveSpeaker,
  mergeFaces,
} from "./subjects";

const box = (x: number, y: number, width: number, height: number) => ({ x, y, width, height });
const sample = (time: number, over: Partial<SubjectSample> = {}): SubjectSample => ({
  time,
  detections: [],
  autoflipFaces: [],
  poseSubjects: [],
  ...over,
});

describe("subjects", () => {
  test("a face and the person around it share one canonical id", () => {
    const { samples } = fuseIdentities([
      sample(0, {
        detections: [
          { label: "person", box: box(0.3, 0.2, 0.2, 0.7), score: 0.9, trackId: 5, detectorSource: "yoloX" },
        ],
        autoflipFaces: [{ box: box(0.37, 0.22, 0.06, 0.1), keypoints: [], trackId: 9 }],
      }),
    ]);
    expect(samples[0].detections[0].canonicalId).toBe(1);
    expect(samples[0].autoflipFaces[0].canonicalId).toBe(1);
    expect(samples[0].canonicalPersons![0].sources).toEqual(["person", "face"]);
  });

  test.each([
    { name: "person seen only by the object detector is dropped", face: false, source: "yoloX" as const, kept: 0 },
    { name: "person with a face stays", face: true, source: "yoloX" as const, kept: 1 },
    { name: "pose detections always stay", face: false, source: "pose" as const, kept: 1 },
  ])("$name", ({ face, source, kept }) => {
    const { samples } = fuseIdentities([
      sample(0, {
        detections: [{ label: "person", box: box(0.3, 0.2, 0.2, 0.7), score: 0.9, detectorSource: source }],
        autoflipFaces: face ? [{ box: box(0.37, 0.22, 0.06, 0.1), keypoints: [] }] : [],
      }),
    ]);
    expect(filterPersons(samples)[0].detections).toHaveLength(kept);
  });

  test.each([
    { name: "close and overlapping faces merge", x: 0.41, count: 1 },
    { name: "distant faces stay apart", x: 0.7, count: 2 },
  ])("$name", ({ x, count }) => {
    const [s] = mergeFaces(
      [sample(0, { autoflipFaces: [{ box: box(0.4, 0.2, 0.1, 0.1), keypoints: [] }] })],
      [{ time: 0.1, faces: [{ x: x * 1000, y: 200, width: 100, height: 100 }], frameW: 1000, frameH: 1000 }],
      [],
    );
    expect(s.autoflipFaces).toHaveLength(count);
    if (count === 1) expect(s.autoflipFaces[0].box.width).toBeCloseTo(0.11, 12);
  });

  test.each([
    { gap: 0.4, entities: 1 },
    { gap: 0.6, entities: 2 },
  ])("an untracked object unseen for $gap s", ({ gap, entities }) => {
    const cup = (t: number) =>
      sample(t, { detections: [{ label: "Cup", box: box(0.5, 0.5, 0.1, 0.1), score: 0.8, detectorSource: "yoloX" }] });
    const { memory } = buildCompositionMemory([cup(0), cup(gap)]);
    expect(memory.entities).toHaveLength(entities);
    expect(memory.entities[0].label).toBe("cup");
  });

  test("without speaker scores the stage reports why and changes nothing", () => {
    const input = [sample(0), sample(0.2)];
    const out = markActiveSpeaker(input);
    expect(out.samples).toBe(input);
    expect(out.telemetry).toMatchObject({ enabled: false, disabledReason: "insufficient-stable-canonical-persons" });
    expect(
      markActiveSpeaker([sample(0, { activeSpeakerScores: [{ trackId: 1, confidence: 1.5 }] })]).telemetry
        .disabledReason,
    ).toBe("tensor-contract-mismatch");
  });
});
