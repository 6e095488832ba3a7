import { describe, expect, test } from "vitest";
import { ExportNameReservations, exportFileName } from "./exportNames";
import { findFormat } from "./formats";

const date = new Date(Date.UTC(2026, 2, 5, 7, 8, 9));
const name = (template: string, formatId = "vertical-short", projectName = "Talk", clipIndex = 0) =>
  exportFileName({
    template,
    projectName,
    platform: findFormat(formatId)?.platform ?? formatId,
    formatId,
    clipIndex,
    date,
  });

describe("export file names", () => {
  test.each([
    ["{name}-clip-{clip}-{platform}", "Talk-clip-01-tiktok-vertical-short-20260305-070809.mp4"],
    ["{name}-{name}", "Talk-{name}-vertical-short-20260305-070809.mp4"],
    ["", "Talk-clip-01-tiktok-vertical-short-20260305-070809.mp4"],
    ["{clip}.mp4", "01-vertical-short-20260305-070809.mp4"],
    ["../{name}/x\\y", "__Talk_x_y-vertical-short-20260305-070809.mp4"],
    ["{name}-vertical-short", "Talk-vertical-short-20260305-070809.mp4"],
  ])("template %j", (template, expected) => expect(name(template)).toBe(expected));

  test("two formats of one platform never share a name", () => {
    const reels = name("{name}-clip-{clip}-{platform}", "vertical-reels");
    const portrait = name("{name}-clip-{clip}-{platform}", "instagram-portrait");
    const square = name("{name}-clip-{clip}-{platform}", "instagram");
    expect(new Set([reels, portrait, square]).size).toBe(3);
    expect(reels).toBe("Talk-clip-01-instagram-vertical-reels-20260305-070809.mp4");
  });

  test("a name in use is handed out again only as a numbered variant", () => {
    const r = new ExportNameReservations();
    const a = r.reserve("x.mp4");
    const b = r.reserve("x.mp4");
    expect([a, b]).toEqual(["x.mp4", "x-2.mp4"]);
    r.release(a);
    expect(r.reserve("x.mp4")).toBe("x.mp4");
  });
});
