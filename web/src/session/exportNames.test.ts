import { describe, expect, test } from "vitest";
import { ExportNameReservations, MAX_EXPORT_NAME_BYTES, exportFileName } from "./exportNames";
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

  // What the native name check refuses: empty, "..", a separator, a drive
  // prefix ("Q:") or a control character; and more than 255 bytes is too
  // long for the file system.
  const nativeCheckRefuses = (n: string) =>
    n === "" ||
    n.includes("..") ||
    /[\\/]/.test(n) ||
    /^[A-Za-z]:/.test(n) ||
    /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/u.test(n) ||
    new TextEncoder().encode(n).length > 255;
  const cjk = "字".repeat(70);
  test.each([
    ["Q: and A", "Q_ and A-clip-01-tiktok-vertical-short-20260305-070809.mp4"],
    ["A:B", "A_B-clip-01-tiktok-vertical-short-20260305-070809.mp4"],
    ["tab\there", "tab_here-clip-01-tiktok-vertical-short-20260305-070809.mp4"],
    ["new\nline\u007f", "new_line_-clip-01-tiktok-vertical-short-20260305-070809.mp4"],
    ["a..b", "a_b-clip-01-tiktok-vertical-short-20260305-070809.mp4"],
    ["clip\u202e4pm.exe", "clip_4pm.exe-clip-01-tiktok-vertical-short-20260305-070809.mp4"],
    ["a\u202ab\u202bc\u202cd\u202de", "a_b_c_d_e-clip-01-tiktok-vertical-short-20260305-070809.mp4"],
    ["\u2066x\u2067y\u2068z\u2069", "_x_y_z_-clip-01-tiktok-vertical-short-20260305-070809.mp4"],
    ["l\u200er\u200fa\u061cb", "l_r_a_b-clip-01-tiktok-vertical-short-20260305-070809.mp4"],
    ["c1\u0080\u0085\u009f", "c1___-clip-01-tiktok-vertical-short-20260305-070809.mp4"],
    ["café \u00a0ü\u2010", "café \u00a0ü\u2010-clip-01-tiktok-vertical-short-20260305-070809.mp4"],
    ["z\u200bw\u200c\u200dj\u2028l\u2029p\ufeff", "z_w__j_l_p_-clip-01-tiktok-vertical-short-20260305-070809.mp4"],
  ])("the source name %j", (projectName, expected) => {
    const n = name("{name}-clip-{clip}-{platform}", "vertical-short", projectName);
    expect(n).toBe(expected);
    expect(nativeCheckRefuses(n)).toBe(false);
  });

  test("a long source name is cut on a character boundary, the clip, format and time kept", () => {
    const n = name("{name}-clip-{clip}-{platform}", "vertical-short", cjk);
    const bytes = new TextEncoder().encode(n).length;
    expect(bytes).toBeLessThanOrEqual(MAX_EXPORT_NAME_BYTES);
    expect(bytes).toBeGreaterThan(MAX_EXPORT_NAME_BYTES - 3);
    expect(n.endsWith("-clip-01-tiktok-vertical-short-20260305-070809.mp4")).toBe(true);
    expect(n).toMatch(/^字+-clip/);
    expect(nativeCheckRefuses(n)).toBe(false);
    // A huge template still fits, and a numbered variant too.
    const long = name(cjk + cjk + "{name}", "vertical-short", "Talk");
    expect(new TextEncoder().encode(long).length).toBeLessThanOrEqual(MAX_EXPORT_NAME_BYTES);
    expect(long.endsWith(".mp4")).toBe(true);
    const r = new ExportNameReservations();
    r.reserve(n);
    const second = r.reserve(n);
    expect(second.endsWith("-2.mp4")).toBe(true);
    expect(new TextEncoder().encode(second).length).toBeLessThanOrEqual(MAX_EXPORT_NAME_BYTES);
  });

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
