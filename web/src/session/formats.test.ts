import { describe, expect, test } from "vitest";
import {
  OUTPUT_FORMATS,
  aspectRatioOf,
  badgePlatformsOf,
  evenDimension,
  findFormat,
  normaliseFormatIds,
  outputSizeOf,
  previewSizeOf,
  publishTargetsOf,
} from "./formats";

describe("output formats", () => {
  test("ids are normalised, unknown and repeated ones dropped", () => {
    expect(normaliseFormatIds(["tiktok", "vertical-short", "unknown", "youtube"])).toEqual([
      "vertical-short",
      "youtube",
    ]);
  });

  test.each([
    ["youtube-shorts", ["tiktok", "youtube"]],
    ["twitter", ["x"]],
    ["vertical-reels", ["instagram", "threads", "facebook"]],
    ["nope", []],
  ])("publish targets of %s", (id, targets) => expect(publishTargetsOf(id)).toEqual(targets));

  test.each([
    ["tiktok", ["tiktok", "youtube-shorts"]],
    ["instagram", ["instagram"]],
    ["nope", []],
  ])("badges of %s", (id, badges) => expect(badgePlatformsOf(id)).toEqual(badges));

  test.each([
    ["16-9", 1920, 1080],
    ["1-1", 1080, 1080],
    ["9-16", 1080, 1920],
    ["4-5", 1080, 1350],
  ] as const)("%s renders at %d×%d", (aspectId, width, height) =>
    expect(outputSizeOf({ aspectId })).toEqual({ width, height }),
  );

  test("dimensions are always even and at least 2", () => {
    for (const v of [0, 1, 2.9, 3, 1349.6, 1351]) expect(evenDimension(v) % 2).toBe(0);
    expect(evenDimension(0)).toBe(2);
    for (const f of OUTPUT_FORMATS) for (const d of Object.values(outputSizeOf(f))) expect(d % 2).toBe(0);
  });

  test("previews, unknown aspects and aliases", () => {
    expect(previewSizeOf("vertical-short")).toEqual({ width: 146, height: 260 });
    expect(previewSizeOf("youtube", 520)).toEqual({ width: 924, height: 520 });
    expect(previewSizeOf("nope", 100)).toEqual({ width: 100, height: 100 });
    expect(aspectRatioOf("3-2")).toBe(16 / 9);
    expect(findFormat("youtube-shorts")?.id).toBe("vertical-short");
    expect(OUTPUT_FORMATS.filter((f) => f.isDefaultEnabled).map((f) => f.id)).toEqual([
      "vertical-short",
      "vertical-reels",
      "instagram-portrait",
    ]);
  });
});
