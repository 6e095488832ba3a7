import { describe, expect, test } from "vitest";
import type { TimedWord } from "../captions/words";
import {
  addSamples,
  autoPartsFromClips,
  buildAutoParts,
  clipTimeToSource,
  clipsFromWordRanges,
  evenPartBoundaries,
  finishEnvelope,
  keyframePartBoundaries,
  nextSegmentStartAtGap,
  padWordRanges,
  sameClipBoundaries,
  sourceTimeToClip,
  startEnvelope,
} from "./clips";

const w = (text: string, start: number, end: number): TimedWord => ({ text, start, end });
const segments = [
  { startSec: 0, endSec: 2 },
  { startSec: 5, endSec: 6 },
];

describe("clip time", () => {
  test.each([
    [0.5, 0.5],
    [2.5, 5.5],
    [3, 6],
    [9, 6],
    [-1, 0],
  ])("clip %d s is source %d s", (t, source) => expect(clipTimeToSource(segments, t)).toBeCloseTo(source, 12));

  test.each([
    [1, 1],
    [3, 2],
    [5.5, 2.5],
    [7, 3],
  ])("source %d s is clip %d s", (t, clip) => expect(sourceTimeToClip(segments, t)).toBeCloseTo(clip, 12));

  test("playback jumps over gaps", () => {
    expect(nextSegmentStartAtGap(segments, 1.97)).toBe(5);
    expect(nextSegmentStartAtGap(segments, 1.5)).toBeUndefined();
    expect(clipTimeToSource([], 3)).toBe(0);
  });
});

describe("automatic parts", () => {
  test.each([
    { name: "130 s at 60 s with no keyframes", keys: [], d: 130, n: 60, expected: [0, 60, 130] },
    { name: "a short tail is merged", keys: [], d: 125, n: 60, expected: [0, 60, 125] },
    { name: "keyframes nearest the target", keys: [0, 28, 57, 62, 90, 118], d: 150, n: 60, expected: [0, 62, 150] },
    { name: "a clip shorter than a part", keys: [0, 5], d: 40, n: 60, expected: [0, 40] },
  ])("$name", ({ keys, d, n, expected }) => {
    expect(keyframePartBoundaries(keys, d, n)).toEqual(expected);
  });

  test("even parts merge their tail", () => {
    expect(evenPartBoundaries(130, 60)).toEqual([0, 60, 130]);
    expect(evenPartBoundaries(200, 60)).toEqual([0, 60, 120, 200]);
  });

  test("a failing keyframe scan falls back to even parts", async () => {
    const clips = await buildAutoParts(new Blob(["x"]), 130, [w("hi", 1, 2), w("there", 70, 71)], 4, {
      targetLengthSec: 60,
      readKeyframes: async () => {
        throw new Error("not a video");
      },
    });
    expect(clips.map((c) => [c.index, c.startSec, c.endSec])).toEqual([
      [0, 0, 60],
      [1, 60, 130],
    ]);
    expect(clips[1].words).toEqual([w("there", 10, 11)]);
    expect(clips[1].captionGroups).toHaveLength(1);
  });

  test("saved clips rebuild their boundaries", () => {
    expect(
      autoPartsFromClips(
        130,
        [
          { startSec: 0.1, endSec: 60 },
          { startSec: 60, endSec: 129.9 },
        ],
        60,
      ),
    ).toEqual([0, 60, 130]);
    expect(
      autoPartsFromClips(
        130,
        [
          { startSec: 0.02, endSec: 60 },
          { startSec: 60, endSec: 129.99 },
        ],
        60,
      ),
    ).toEqual([0.02, 60, 129.99]);
    expect(
      autoPartsFromClips(
        300,
        [
          { startSec: 0, endSec: 200 },
          { startSec: 200, endSec: 300 },
        ],
        60,
      ),
    ).toEqual(evenPartBoundaries(300, 60));
    expect(sameClipBoundaries([{ startSec: 0, endSec: 1 }], [{ startSec: 0.04, endSec: 1.05 }])).toBe(true);
    expect(sameClipBoundaries([{ startSec: 0, endSec: 1 }], [{ startSec: 0.06, endSec: 1 }])).toBe(false);
  });
});

describe("word range padding", () => {
  const words = [w("a", 1, 1.5), w("b", 1.6, 2), w("c", 2.1, 2.5), w("d", 4, 4.4)];

  test("ranges separated by 0.1 s of silence each get 0.02 s of it", () => {
    const [x, y] = padWordRanges(
      [
        { wordStartIdx: 0, wordEndIdx: 1 },
        { wordStartIdx: 2, wordEndIdx: 2 },
      ],
      words,
      10,
    );
    expect(x.endSec).toBeCloseTo(2.02, 12);
    expect(y.startSec).toBeCloseTo(2.08, 12);
    expect(x.startSec).toBeCloseTo(1, 12);
    expect(y.endSec).toBeCloseTo(2.68, 12);
  });

  test.each([
    [{ wordStartIdx: 9, wordEndIdx: 10 }, "Invalid word index range 9..10"],
    [{ wordStartIdx: 2, wordEndIdx: 1 }, "Invalid word index range 2..1"],
  ])("%j is refused", (range, message) => expect(() => padWordRanges([range], words, 10)).toThrow(message));

  test("edges snap to the quietest hop nearby", () => {
    const env = startEnvelope(100);
    const samples = new Float32Array(600).fill(0.5);
    samples.fill(0, 395, 400);
    addSamples(env, samples);
    const envelope = finishEnvelope(env, 100);
    expect(envelope.values).toHaveLength(600);
    const [r] = padWordRanges([{ wordStartIdx: 3, wordEndIdx: 3 }], words, 10, undefined, envelope);
    expect(r.startSec).toBeCloseTo(3.95, 9);
  });

  test("clips from word ranges continue their output time across segments", () => {
    const [clip] = clipsFromWordRanges(
      words,
      [
        {
          index: 7,
          segments: [
            { wordStartIdx: 0, wordEndIdx: 0 },
            { wordStartIdx: 3, wordEndIdx: 3 },
          ],
        },
      ],
      4,
      10,
    );
    expect(clip.index).toBe(7);
    expect(clip.segments).toHaveLength(2);
    const firstLen = clip.segments[0].endSec - clip.segments[0].startSec;
    expect(clip.words[1].start).toBeCloseTo(firstLen + (4 - clip.segments[1].startSec), 12);
    expect(clip.segmentTranscripts.map((s) => s.text)).toEqual(["a", "d"]);
    expect(clip.durationSec).toBeCloseTo(firstLen + clip.segments[1].endSec - clip.segments[1].startSec, 12);
  });
});
