// @vitest-environment happy-dom
import { beforeEach, describe, expect, test, vi } from "vitest";
import {
  GLOBAL_SETTINGS_KEY,
  type RecordStore,
  defaultSettings,
  loadGlobalSettings,
  loadProjectSettings,
  loadTranscriptHints,
  mergeSettings,
  saveTranscriptHints,
  normaliseBranding,
  saveGlobalSettings,
  setTranscriptionEngine,
} from "./settings";

beforeEach(() => localStorage.clear());

const store = (records: Record<string, unknown>): RecordStore => ({
  getRecord: async (ns, key) => records[`${ns}/${key}`],
  putRecord: async (ns, key, _project, payload) => {
    records[`${ns}/${key}`] = payload;
  },
});

describe("settings merge", () => {
  test.each([
    [{ captions: { wordsPerGroup: 7.6 } }, (s: ReturnType<typeof defaultSettings>) => s.captions.wordsPerGroup, 5],
    [{ captions: { wordsPerGroup: 0.4 } }, (s: ReturnType<typeof defaultSettings>) => s.captions.wordsPerGroup, 1],
    [
      { captions: { presetId: "highlighter" } },
      (s: ReturnType<typeof defaultSettings>) => s.captions.presetId,
      "tessaro-box",
    ],
    [
      { captions: { presetId: "nope", position: "side" } },
      (s: ReturnType<typeof defaultSettings>) => [s.captions.presetId, s.captions.position],
      ["tessaro-box", "bottom"],
    ],
    [
      { formats: { enabledFormatIds: [] } },
      (s: ReturnType<typeof defaultSettings>) => s.formats.enabledFormatIds,
      ["vertical-short", "vertical-reels", "instagram-portrait"],
    ],
    [
      { formats: { enabledFormatIds: ["tiktok"] } },
      (s: ReturnType<typeof defaultSettings>) => s.formats.enabledFormatIds,
      ["vertical-short"],
    ],
    [
      { transcription: { engine: "cloud" } },
      (s: ReturnType<typeof defaultSettings>) => s.transcription.engine,
      "parakeet",
    ],
    [
      { lastDurationPresetSec: 30, extra: 1 },
      (s: ReturnType<typeof defaultSettings>) => [s.lastDurationPresetSec, "extra" in s],
      [30, false],
    ],
  ])("%j", (stored, pick, expected) => expect(pick(mergeSettings(defaultSettings(), stored))).toEqual(expected));

  test.each([
    [{ imagePath: "" }, null],
    [{}, "/logo.png"],
    [{ imagePath: "/b.png" }, "/b.png"],
  ])("branding image path %j", (stored, path) => {
    const base = { ...defaultSettings().branding, imagePath: "/logo.png" };
    expect(normaliseBranding(base, stored).imagePath).toBe(path);
  });

  test("branding numbers are clamped", () => {
    const b = normaliseBranding(defaultSettings().branding, {
      opacity: 3,
      logoWidthRatio: 0.9,
      offsetX: -1,
      kind: "neon",
    });
    expect([b.opacity, b.logoWidthRatio, b.offsetX, b.kind]).toEqual([1, 0.4, 0, "off"]);
  });
});

describe("stored copies", () => {
  test.each([
    ["absent", null],
    ["bad JSON", "{"],
    [
      "a record failing the shape check",
      JSON.stringify({ formats: { quality: "ultra" }, captions: { enabled: false } }),
    ],
  ])("%s reads as the defaults", (_name, text) => {
    if (text !== null) localStorage.setItem(GLOBAL_SETTINGS_KEY, text);
    expect(loadGlobalSettings()).toEqual(defaultSettings());
  });

  test("a saved copy reads back and one field can change", () => {
    const s = defaultSettings();
    s.captions.enabled = false;
    saveGlobalSettings(s);
    setTranscriptionEngine("groq");
    const back = loadGlobalSettings();
    expect(back.captions.enabled).toBe(false);
    expect(back.transcription.engine).toBe("groq");
  });

  test("a project uses the global transcription choice", async () => {
    setTranscriptionEngine("groq");
    const s = await loadProjectSettings(
      store({ "trovel-settings/p1": { transcription: { engine: "whisper" }, captions: { size: "large" } } }),
      "p1",
    );
    expect(s.transcription.engine).toBe("groq");
    expect(s.captions.size).toBe("large");
    expect(await loadProjectSettings(store({}), "p2")).toEqual({
      ...defaultSettings(),
      transcription: s.transcription,
    });
  });

  test.each([
    [null, { coachSeen: false, used: false }],
    ["{broken", { coachSeen: false, used: false }],
    ['{"coachSeen":true,"used":"yes"}', { coachSeen: true, used: false }],
    ['{"coachSeen":"yes","used":true}', { coachSeen: false, used: true }],
  ])("transcript hints stored as %s read as %j", (raw, expected) => {
    if (raw !== null) localStorage.setItem("trovel:transcript-edit-hints:v1", raw);
    expect(loadTranscriptHints()).toEqual(expected);
  });

  test("transcript hints are written under their key, and a failing storage costs only the hints", () => {
    saveTranscriptHints({ coachSeen: true, used: false });
    expect(localStorage.getItem("trovel:transcript-edit-hints:v1")).toBe('{"coachSeen":true,"used":false}');
    const full = vi.spyOn(localStorage, "setItem").mockImplementation(() => {
      throw new Error("full");
    });
    try {
      expect(() => saveTranscriptHints({ coachSeen: true, used: true })).not.toThrow();
    } finally {
      full.mockRestore();
    }
  });
});
