import { afterEach, describe, expect, test, vi } from "vitest";
import { type Ctx2D, drawCaptionGroups, drawCaptionsAt, phraseLayout, releaseCaptionLayers } from "./renderer";
import { captionPreset } from "./presets";
import type { CaptionGroup } from "./words";

// A canvas stand-in that measures every glyph as 0.6 em and records fills.
function recordingContext() {
  const fills: string[] = [];
  const ctx = {
    font: "",
    letterSpacing: "0em",
    measureText(text: string) {
      const px = Number(/ (\d+(?:\.\d+)?)px/.exec(this.font)?.[1] ?? 10);
      return { width: text.length * px * 0.6 };
    },
    fillText: (text: string) => fills.push(text),
    strokeText() {},
    save() {},
    restore() {},
    translate() {},
    scale() {},
    rotate() {},
    beginPath() {},
    closePath() {},
    moveTo() {},
    arcTo() {},
    rect() {},
    clip() {},
    fill() {},
    drawImage() {},
    createLinearGradient: () => ({ addColorStop() {} }),
  };
  return { ctx: ctx as unknown as Ctx2D, fills };
}

const group: CaptionGroup = {
  words: [
    { text: "one", start: 0, end: 0.4 },
    { text: "two", start: 0.6, end: 1 },
  ],
  start: 0,
  end: 1,
};

describe("caption drawing", () => {
  test.each([
    ["simple-one-word", 0.5, []],
    ["pop", 0.5, ["one", "two"]],
    ["simple-one-word", 0.7, ["ONE", "TWO"]],
  ])("%s at %d s draws %j", (preset, t, expected) => {
    const { ctx, fills } = recordingContext();
    drawCaptionGroups(ctx, [group], t, 1080, 1920, preset);
    expect([...new Set(fills)].sort()).toEqual([...expected].sort());
  });

  test("a long single word is scaled down to fit, never below 1 px", () => {
    const { ctx } = recordingContext();
    const preset = captionPreset("tessaro-color");
    const long = [{ text: "x".repeat(40), start: 0, end: 1 }];
    const fitted = phraseLayout(ctx, long, preset, 1080, 1920);
    expect(fitted.lines[0].width).toBeLessThanOrEqual(1080 * preset.maxWidthRatio);
    expect(fitted.fontPx).toBeLessThan(Math.round(1920 * preset.fontSizeRatio));
    const huge = [{ text: "x".repeat(100000), start: 0, end: 1 }];
    expect(phraseLayout(ctx, huge, preset, 1080, 1920).fontPx).toBe(1);
    expect(phraseLayout(ctx, long, preset, 1080, 1920)).toBe(fitted);
  });

  test("a layout measured while the page's fonts load is measured again once they have loaded", () => {
    const fonts = { status: "loading" };
    vi.stubGlobal("document", { fonts });
    try {
      const { ctx } = recordingContext();
      const words = [{ text: "measured", start: 0, end: 1 }];
      const preset = captionPreset("tessaro-box");
      // A fallback face, wider than the caption face.
      const wide = recordingContext().ctx as unknown as { measureText(t: string): { width: number } };
      const narrow = wide.measureText.bind(wide);
      wide.measureText = (t: string) => ({ width: 1.5 * narrow(t).width });
      const early = phraseLayout(wide as unknown as Ctx2D, words, preset, 1080, 1920);
      fonts.status = "loaded";
      const settled = phraseLayout(ctx, words, preset, 1080, 1920);
      expect(settled).not.toBe(early);
      expect(settled.maxLineWidth).toBeLessThan(early.maxLineWidth);
      expect(phraseLayout(wide as unknown as Ctx2D, words, preset, 1080, 1920)).toBe(settled);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  test("disabled captions draw nothing; the position moves the block", () => {
    const { ctx, fills } = recordingContext();
    const settings = {
      enabled: false,
      presetId: "pop",
      position: "top" as const,
      size: "medium" as const,
      wordsPerGroup: 4,
    };
    drawCaptionsAt(ctx, { width: 1080, height: 1920 }, 0.2, { settings, groups: [group] });
    expect(fills).toEqual([]);
    const top = phraseLayout(ctx, group.words, { ...captionPreset("pop"), anchorY: 0.22 }, 1080, 1920);
    expect(top.top).toBeLessThan(1920 * 0.22);
    expect(top.bottom).toBeGreaterThan(1920 * 0.22);
  });
});

describe("caption layers", () => {
  afterEach(() => vi.unstubAllGlobals());

  test("the resting words' layers are bounded, and each one put out or let go of is emptied", () => {
    const made: { width: number; height: number }[] = [];
    vi.stubGlobal(
      "OffscreenCanvas",
      class {
        constructor(
          public width: number,
          public height: number,
        ) {
          made.push(this);
        }
        getContext() {
          const { ctx, fills } = recordingContext();
          layerTexts.push(fills);
          return ctx;
        }
      },
    );
    const layerTexts: string[][] = [];
    const { ctx } = recordingContext();
    // Twenty groups one after another, each drawn once its words rest.
    const groups: CaptionGroup[] = Array.from({ length: 20 }, (_, i) => ({
      words: [
        { text: `w${i}a`, start: i, end: i + 0.4 },
        { text: `w${i}b`, start: i + 0.4, end: i + 0.8 },
      ],
      start: i,
      end: i + 1,
    }));
    for (let i = 0; i < groups.length; i++) drawCaptionGroups(ctx, groups, i + 0.9, 1080, 1920, "pop");
    expect(layerTexts.at(-1)).toEqual(["w19a", "w19b"]);
    expect(made.length).toBeGreaterThanOrEqual(groups.length);
    const live = () => made.filter((c) => c.width > 0 && c.height > 0);
    expect(live().length).toBeGreaterThan(0);
    expect(live().length).toBeLessThanOrEqual(6);
    releaseCaptionLayers();
    expect(live()).toEqual([]);
  });
});
