import { describe, expect, test } from "vitest";
import {
  CAPTION_FONT_FACES,
  captionPreset,
  captionPresetIds,
  captionPresets,
  captionWordsPerGroup,
  loadCaptionFonts,
  resolveCaptionPresetId,
} from "./presets";

describe("caption presets", () => {
  test.each([
    ["highlighter", "tessaro-box"],
    ["clean-cut", "tessaro-bubble"],
    ["creator-card", "tessaro-bubble"],
    ["bold-punch", "tessaro-color"],
    ["sticker-stack", "grape"],
    ["pop", "pop"],
    ["nonsense", "tessaro-box"],
    ["toString", "tessaro-box"],
  ])("%s resolves to %s", (value, id) => {
    expect(resolveCaptionPresetId(value)).toBe(id);
    expect(captionPreset(value).id).toBe(id);
  });

  test("an explicit fallback and non-texts", () => {
    expect(resolveCaptionPresetId("nope", "karaoke")).toBe("karaoke");
    expect(captionPreset(42).id).toBe("tessaro-box");
  });

  test.each([
    [{ wordsPerGroup: 9 }, 5],
    [{ wordsPerGroup: 0.4 }, 1],
    [{ wordsPerGroup: 2.6 }, 3],
    [{ presetId: "podcast" }, 6],
    [{ presetId: "simple-one-word" }, 1],
    [{ presetId: "tessaro-box", wordsPerGroup: "3" }, 4],
  ])("words per group of %j is %d", (settings, n) => expect(captionWordsPerGroup(settings)).toBe(n));

  test("twenty presets in display order with their distinguishing values", () => {
    expect(captionPresets.map((p) => p.id)).toEqual([...captionPresetIds]);
    expect(captionPresetIds).toHaveLength(20);
    const box = captionPreset("tessaro-box");
    expect(box).toMatchObject({
      activeGradient: { from: "#E62E64", to: "#C4124C" },
      activePaddingXEm: 0.27,
      anchorY: 0.78,
      fontStyle: "normal",
    });
    expect(captionPreset("bravok")).toMatchObject({
      fontStyle: "italic",
      activeRotationDeg: -2,
      shadowOffsetXEm: 0.09,
    });
    expect(captionPreset("podcast")).toMatchObject({ wordsPerGroup: 6, lineHeightRatio: 1.28 });
    expect(captionPreset("light-bubble")).toMatchObject({
      plateStyle: "group",
      plateOpacity: 0.88,
      textColor: "#111827",
    });
  });

  test("every preset's faces are among the loaded ones", () => {
    const loaded = CAPTION_FONT_FACES.map((f) => {
      const m = /^(\d+) (?:italic )?48px "(.+)"$/.exec(f)!;
      return `${m[2]}:${m[1]}`;
    });
    for (const p of captionPresets) {
      expect(loaded, p.id).toContain(`${p.fontFamily}:${p.fontWeight}`);
      if (p.secondaryFontFamily) expect(loaded).toContain(`${p.secondaryFontFamily}:700`);
    }
  });

  test("font loading settles at once without a document font set and is shared", async () => {
    const first = loadCaptionFonts();
    expect(loadCaptionFonts()).toBe(first);
    await expect(first).resolves.toBeUndefined();
  });
});
