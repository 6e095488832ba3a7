import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, expect, test } from "vitest";
import { buildAutoParts, keyframeTimes } from "./clips";

const dir = mkdtempSync(join(tmpdir(), "halvex-keyframes-"));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

// Eight seconds of test video with a keyframe every 2 s (25 fps, GOP 50).
function makeVideo(): Blob {
  const file = join(dir, "gop.mp4");
  const r = spawnSync("ffmpeg", [
    "-v",
    "error",
    "-f",
    "lavfi",
    "-i",
    "testsrc=size=160x90:rate=25:duration=8",
    "-c:v",
    "libx264",
    "-g",
    "50",
    "-keyint_min",
    "50",
    "-sc_threshold",
    "0",
    "-pix_fmt",
    "yuv420p",
    "-y",
    file,
  ]);
  if (r.status !== 0) throw new Error(`ffmpeg failed: ${r.stderr}`);
  return new Blob([readFileSync(file)]);
}

test("key packet times come from the container and cut the parts", async () => {
  const video = makeVideo();
  expect(await keyframeTimes(video, 100)).toEqual([0, 2, 4, 6]);
  expect(await keyframeTimes(video, 3)).toEqual([0, 2]);
  let seen: readonly number[] = [];
  const clips = await buildAutoParts(video, 8, [], 4, { targetLengthSec: 5, onKeyframes: (k) => (seen = k) });
  expect(seen).toEqual([0, 2, 4, 6]);
  expect(clips.map((c) => [c.startSec, c.endSec])).toEqual([
    [0, 4],
    [4, 8],
  ]);
  const aborted = new AbortController();
  aborted.abort();
  await expect(keyframeTimes(video, 100, aborted.signal)).rejects.toMatchObject({
    name: "AbortError",
    message: "Conversion aborted",
  });
});
