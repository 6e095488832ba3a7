// @vitest-environment happy-dom
import { expect, test } from "vitest";
import { QueueThumbnailer, thumbnailTime } from "./queueThumbnails";

// A video whose seeks finish when the test says so.
function fakeVideo() {
  const video = new EventTarget() as EventTarget & { currentTime: number; videoWidth: number; videoHeight: number };
  const seeks: number[] = [];
  let time = 0;
  Object.defineProperty(video, "currentTime", { get: () => time, set: (t: number) => (seeks.push(t), (time = t)) });
  video.videoWidth = 0;
  video.videoHeight = 0;
  return { video, seeks, finishSeek: () => video.dispatchEvent(new Event("seeked")) };
}

test.each([
  [{ startSec: 10, durationSec: 4 }, 10.6],
  [{ startSec: 10, durationSec: 60 }, 11],
])("a thumbnail is taken a little into its clip: %o at %d s", (clip, t) =>
  expect(thumbnailTime(clip)).toBeCloseTo(t, 9),
);

test("only rows on screen are captured, one at a time, each once", () => {
  const { video, seeks, finishSeek } = fakeVideo();
  const clips = new Map([0, 1, 2].map((i) => [i, { startSec: i * 10, durationSec: 10 }]));
  const later: (() => void)[] = [];
  const t = new QueueThumbnailer(video as unknown as HTMLVideoElement, {
    clip: (i) => clips.get(i),
    idle: (fn) => later.push(fn),
    tick: (fn) => fn(),
  });
  t.setVisible(2, true);
  t.setVisible(0, true);
  expect(seeks).toEqual([21]);
  finishSeek();
  expect(t.hasFrame(2)).toBe(true);
  // The next row waits for the idle pass of the small thumbnails.
  expect(seeks).toEqual([21]);
  later.shift()!();
  expect(seeks).toEqual([21, 1]);
  finishSeek();
  later.shift()!();
  // Row 1 was never on screen; row 2 coming back is not captured again.
  t.setVisible(2, false);
  t.setVisible(2, true);
  expect(seeks).toEqual([21, 1]);
  expect(t.hasFrame(1)).toBe(false);
  t.setVisible(1, true);
  expect(seeks).toEqual([21, 1, 11]);
});

test("a video that fails to load ends capturing", () => {
  const { video, seeks } = fakeVideo();
  const t = new QueueThumbnailer(video as unknown as HTMLVideoElement, {
    clip: () => ({ startSec: 0, durationSec: 5 }),
    idle: (fn) => fn(),
    tick: (fn) => fn(),
  });
  video.dispatchEvent(new Event("error"));
  t.setVisible(0, true);
  expect(seeks).toEqual([]);
});
