import { describe, expect, test } from "vitest";
import { brandingBox, panelLayout, previewCanvasSize, splitPanels } from "./compose";
import { cappedOutputSize, renderBitrate } from "./encoder";

describe("output parameters", () => {
  test.each([
    { w: 1080, h: 1920, q: "draft", bitrate: 3_300_000 },
    { w: 1080, h: 1920, q: "standard", bitrate: 6_000_000 },
    { w: 1080, h: 1920, q: "high", bitrate: 9_600_000 },
    { w: 1920, h: 1080, q: "standard", bitrate: 6_000_000 },
    { w: 1080, h: 1350, q: "standard", bitrate: 4_294_000 },
  ] as const)("$w×$h $q: $bitrate bit/s", ({ w, h, q, bitrate }) => {
    expect(renderBitrate(w, h, q)).toBe(bitrate);
  });

  test("720p cap scales the short side to 720 with even sides", () => {
    expect(cappedOutputSize({ width: 1080, height: 1350 }, "720p")).toEqual({ width: 720, height: 900 });
    expect(cappedOutputSize({ width: 1080, height: 1920 }, "1080p")).toEqual({ width: 1080, height: 1920 });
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
