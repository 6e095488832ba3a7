import { describe, expect, test } from "vitest";
import { applySegmentFades, framesInside } from "./audio";
import {
  brandingBox,
  drawPanel,
  encoderHonoursVisibleRect,
  encoderNeedsCanvasFrames,
  fastCropRect,
  panelLayout,
  previewCanvasSize,
  splitPanels,
} from "./compose";
import { cappedOutputSize, chooseEncoder, codecString, h264Level, macroblocks, renderBitrate } from "./encoder";
import { configuredBitrate } from "./videoEncoder";

const WEBKIT_UA =
  "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15";
const CHROME_UA =
  "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/140.0.0.0 Safari/537.36";

describe("WebKit's encoder", () => {
  const mended = { __HALVEX_ENCODER_TAKES_BUFFERS__: true };
  test.each([
    { ua: WEBKIT_UA, rate: 30, configured: 200_000, canvas: true, host: {} },
    { ua: WEBKIT_UA, rate: 25, configured: 240_000, canvas: true, host: {} },
    { ua: WEBKIT_UA, rate: undefined, configured: 200_000, canvas: true, host: {} },
    { ua: WEBKIT_UA, rate: 30, configured: 200_000, canvas: false, host: mended },
    { ua: WEBKIT_UA, rate: 30, configured: 200_000, canvas: true, host: { __HALVEX_ENCODER_TAKES_BUFFERS__: "yes" } },
    { ua: CHROME_UA, rate: 30, configured: 6_000_000, canvas: false, host: {} },
  ])("6 Mbit/s at $rate frames/s is configured as $configured", ({ ua, rate, configured, canvas, host }) => {
    // WebKit takes each frame as one second long: its bitrate is per frame.
    // Buffer frames encode there only where the desktop program mends its
    // encoder's input.
    expect(configuredBitrate(6_000_000, rate, ua)).toBe(configured);
    expect(encoderNeedsCanvasFrames(ua, host)).toBe(canvas);
  });

  test("a panel draws the whole frame placed so that its source fills the destination, clipped", () => {
    const calls: unknown[][] = [];
    const ctx = {
      save: () => calls.push(["save"]),
      restore: () => calls.push(["restore"]),
      beginPath: () => {},
      rect: (...a: number[]) => calls.push(["rect", ...a]),
      clip: () => calls.push(["clip"]),
    } as unknown as OffscreenCanvasRenderingContext2D;
    const image = { draw: (_c: unknown, ...a: number[]) => void calls.push(["draw", ...a]) };
    drawPanel(
      ctx,
      image as never,
      { width: 1920, height: 1024 },
      {
        source: { sx: 672, sy: 0, sw: 576, sh: 1024 },
        destination: { x: 0, y: 0, width: 1080, height: 1920 },
      },
    );
    const k = 1080 / 576;
    expect(calls).toEqual([
      ["save"],
      ["rect", 0, 0, 1080, 1920],
      ["clip"],
      ["draw", -672 * k, 0, 1920 * k, 1024 * (1920 / 1024)],
      ["restore"],
    ]);
  });
});

describe("H.264 output parameters", () => {
  test.each([
    { w: 1080, h: 1920, q: "draft", bitrate: 3_300_000, level: 4.0, mbs: 8160 },
    { w: 1080, h: 1920, q: "standard", bitrate: 6_000_000, level: 4.0, mbs: 8160 },
    { w: 1080, h: 1920, q: "high", bitrate: 9_600_000, level: 4.0, mbs: 8160 },
    { w: 1920, h: 1080, q: "standard", bitrate: 6_000_000, level: 4.0, mbs: 8160 },
  ] as const)("$w×$h $q", ({ w, h, q, bitrate, level, mbs }) => {
    expect(macroblocks(w, h)).toBe(mbs);
    expect(renderBitrate(w, h, q)).toBe(bitrate);
    expect(h264Level(w, h, bitrate)).toBe(level);
  });

  test("level by bitrate, codec strings and the limits", () => {
    expect(h264Level(1920, 1080, 30_000_000)).toBe(4.1);
    expect(codecString("6400", 4.0)).toBe("avc1.640028");
    expect(codecString("4200", 3.1)).toBe("avc1.42001f");
    expect(() => h264Level(16384, 16384, 1000)).toThrow(
      "H.264 output parameters exceed supported levels (16384×16384).",
    );
  });

  test("720p cap scales the short side to 720 with even sides", () => {
    expect(cappedOutputSize({ width: 1080, height: 1350 }, "720p")).toEqual({ width: 720, height: 900 });
    expect(cappedOutputSize({ width: 1080, height: 1920 }, "1080p")).toEqual({ width: 1080, height: 1920 });
  });

  test("the first supported profile and acceleration wins; a throwing check counts as unsupported", async () => {
    const asked: string[] = [];
    const choice = await chooseEncoder(1080, 1920, 6_000_000, undefined, async (c) => {
      asked.push(`${c.codec}/${c.hardwareAcceleration}`);
      if (c.codec.startsWith("avc1.64")) throw new Error("no");
      return { supported: c.hardwareAcceleration === "prefer-software" };
    });
    expect(asked).toEqual([
      "avc1.640028/no-preference",
      "avc1.640028/prefer-software",
      "avc1.4d0028/no-preference",
      "avc1.4d0028/prefer-software",
    ]);
    expect(choice).toMatchObject({
      fullCodecString: "avc1.4d0028",
      hardwareAcceleration: "prefer-software",
      bitrate: 6_000_000,
    });
    await expect(chooseEncoder(1080, 1920, 6_000_000, undefined, async () => ({ supported: false }))).rejects.toThrow(
      "This browser cannot encode H.264 at 1080×1920 and 6000000 bps",
    );
    const aborted = AbortSignal.abort();
    await expect(
      chooseEncoder(1080, 1920, 6_000_000, aborted, async () => ({ supported: true })),
    ).rejects.toMatchObject({ name: "AbortError" });
  });
});

describe("segment audio", () => {
  test("frames inside a window are whole frames", () => {
    // A block of 1024 frames at 48 kHz starting 10 ms before the window.
    expect(framesInside(0.99, 1024, 48_000, 1, 2)).toEqual({ first: 480, last: 1024 });
    expect(framesInside(1.99, 1024, 48_000, 1, 2)).toEqual({ first: 0, last: 480 });
  });

  test.each([
    { name: "6 ms fade at 48 kHz", segmentFrames: 1000, fade: 288 },
    { name: "a segment shorter than the fade", segmentFrames: 100, fade: 288 },
    { name: "a segment of two frames", segmentFrames: 2, fade: 288 },
    { name: "a segment of one frame", segmentFrames: 1, fade: 288 },
    { name: "a fade of one frame", segmentFrames: 1000, fade: 1 },
  ])("$name: gains stay finite in 0..1, ends silent where a fade applies", ({ segmentFrames, fade }) => {
    const data = new Float32Array(segmentFrames * 2).fill(1);
    applySegmentFades(data, 2, 0, segmentFrames, fade);
    expect(data.every((v) => Number.isFinite(v) && v >= 0 && v <= 1)).toBe(true);
    const n = Math.min(fade, segmentFrames);
    if (n > 1) {
      expect(data[0]).toBe(0);
      expect(data[data.length - 1]).toBe(0);
    } else expect([...data]).toEqual(new Array(data.length).fill(1));
    if (segmentFrames > 2 * n && n > 1) expect(data[n * 2]).toBe(1);
  });

  test("a block in the middle of a segment uses its own offset", () => {
    const data = new Float32Array(10).fill(1);
    applySegmentFades(data, 1, 5, 40, 11);
    expect(data[0]).toBeCloseTo(0.5);
    expect(data[5]).toBe(1);
  });
});

describe("frame layout", () => {
  const out = { width: 1080, height: 1920 };
  const v = (sx: number) => ({ sx, sy: 0, sw: 100, sh: 100 });

  test("portrait three-panel split: primary on top at full width, two bottom quarters", () => {
    expect(splitPanels([v(0), v(1), v(2)], out).map((p) => [p.source.sx, p.destination])).toEqual([
      [0, { x: 0, y: 0, width: 1080, height: 960 }],
      [1, { x: 0, y: 960, width: 540, height: 960 }],
      [2, { x: 540, y: 960, width: 540, height: 960 }],
    ]);
    expect(splitPanels([v(0), v(1), v(2)], { width: 1920, height: 1080 }).map((p) => p.destination)).toEqual([
      { x: 0, y: 0, width: 1152, height: 1080 },
      { x: 1152, y: 0, width: 768, height: 540 },
      { x: 1152, y: 540, width: 768, height: 540 },
    ]);
  });

  test("without analysis one centred window of the output aspect", () => {
    const layout = panelLayout(null, "vertical-short", { width: 1920, height: 1080 }, out, 0);
    expect(layout.panels).toHaveLength(1);
    expect(layout.panels[0].source.sw / layout.panels[0].source.sh).toBeCloseTo(1080 / 1920, 6);
    expect(layout.panels[0].source.sx).toBeCloseTo((1920 - 607.5) / 2, 6);
  });

  test.each([
    {
      name: "floors, aligns to even and trims to the coded size",
      source: { sx: 656.25, sy: 0.5, sw: 607.5, sh: 1080 },
      want: { x: 656, y: 0, width: 606, height: 1080 },
    },
    {
      name: "trimmed at the right edge",
      source: { sx: 1500, sy: 0, sw: 607, sh: 1080 },
      want: { x: 1500, y: 0, width: 420, height: 1080 },
    },
    { name: "outside the frame", source: { sx: 1921, sy: 0, sw: 100, sh: 1080 }, want: null },
  ])("crop without a canvas: $name", ({ source, want }) => {
    expect(fastCropRect(source, { width: 1920, height: 1080 })).toEqual(want);
  });

  test.each([
    {
      ua: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/140.0.0.0 Safari/537.36",
      crop: true,
    },
    {
      ua: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15",
      crop: false,
    },
  ])("canvas-free crop only where the encoder honours the visible rectangle: $crop", ({ ua, crop }) => {
    expect(encoderHonoursVisibleRect(ua)).toBe(crop);
  });

  test("preview canvas: the capped output size scaled to the height", () => {
    expect(previewCanvasSize({ width: 1080, height: 1920 }, 260)).toEqual({ width: 146, height: 260 });
    expect(previewCanvasSize({ width: 1080, height: 1350 }, 520)).toEqual({ width: 416, height: 520 });
  });

  test("branding sits inside the margin by its offsets", () => {
    const m = 0.045 * 1080;
    const at = [
      brandingBox(1080, 1920, 100, 50, 0, 0),
      brandingBox(1080, 1920, 100, 50, 1, 1),
      brandingBox(100, 100, 10, 10, 0, 0),
    ];
    expect(at.map((p) => [p.x, p.y].map((v) => Math.round(v * 1000) / 1000))).toEqual(
      [
        [m, m],
        [1080 - m - 100, 1920 - m - 50],
        [8, 8],
      ].map((p) => p.map((v) => Math.round(v * 1000) / 1000)),
    );
  });
});
