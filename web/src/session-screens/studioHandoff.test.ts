import { describe, expect, test } from "vitest";
import { defaultSettings } from "../session/settings";
import { findFormat } from "../session/formats";
import {
  buildFrameTrack,
  buildStudioManifest,
  type HandoffDeps,
  rebaseManifest,
  runStudioHandoff,
  stagedManifestName,
  studioEditorUrl,
} from "./studioHandoff";

const SRC = { width: 1920, height: 1080 };
const clip = {
  startSec: 10,
  endSec: 50,
  segments: [
    { startSec: 10, endSec: 20 },
    { startSec: 40, endSec: 50 },
  ],
  words: [
    { text: "kept", start: 0, end: 0.5 },
    { text: "gone", start: 0.5, end: 1, deleted: true },
    { text: "too", start: 1, end: 1.5 },
  ],
  captionGroups: [],
};
const manifest = () =>
  buildStudioManifest({
    clip,
    settings: defaultSettings(),
    analysis: null,
    disabledRegionIds: new Set(),
    sourceSize: SRC,
    now: new Date(0),
  });

describe("manifest", () => {
  test("visible words only, the 9:16 format, segments of the clip", () => {
    const m = manifest();
    expect(m).toMatchObject({
      version: 2,
      formatId: "vertical-short",
      width: 1080,
      height: 1920,
      totalDurationSec: 20,
      sourceVideoFileName: "clip-trimmed.mp4",
    });
    expect(m.words.map((w) => w.text)).toEqual(["kept", "too"]);
    expect(m.captionGroups.flatMap((g) => g.words.map((w) => w.text))).toEqual(["kept", "too"]);
    // A centre crop of a 16:9 frame to 9:16.
    expect(m.frameTrack[0].panels[0].source.width).toBeCloseTo((1080 * 9) / 16 / 1920, 3);
  });

  test("a studio clip at 8 s for 44 s rebases the segments", () => {
    const m = rebaseManifest(manifest(), { fileName: "studio.mp4", offsetSec: 8, durationSec: 44 });
    expect(m.segments).toEqual([
      { startSec: 2, endSec: 12 },
      { startSec: 32, endSec: 42 },
    ]);
    expect(m.frameTrack[0].t).toBeCloseTo(2, 9);
    expect(m.sourceVideoFileName).toBe("studio.mp4");
  });

  test("a second without samples has 11 frame-track entries", () => {
    const track = buildFrameTrack(null, findFormat("vertical-short")!, [{ startSec: 0, endSec: 1 }], SRC, new Set());
    expect(track).toHaveLength(11);
    expect(track[10].t).toBeCloseTo(1, 4);
    expect(track[9].t).toBeCloseTo(0.9, 9);
  });

  test("an unknown source size is refused", () => {
    expect(() =>
      buildFrameTrack(null, findFormat("youtube")!, [{ startSec: 0, endSec: 1 }], { width: 0, height: 0 }, new Set()),
    ).toThrow("Source video dimensions are unknown; wait for the preview to load.");
  });
});

describe("editor address", () => {
  test.each([
    ["p 1", "&projectId=p+1&"],
    ["   ", "&trovelPort"],
  ])("project id %j", (projectId, part) => {
    const url = studioEditorUrl("https://studio.example/", {
      manifest: "m.json",
      videoHint: "v.mp4",
      formatId: "vertical-short",
      width: 1080,
      height: 1920,
      projectId,
      port: 5000,
    });
    expect(
      url.startsWith(
        "https://studio.example/from-trovel?trovelImport=1&manifest=m.json&videoHint=v.mp4&formatId=vertical-short&aspect=1080x1920",
      ),
    ).toBe(true);
    expect(url).toContain(part);
    expect(url.endsWith("trovelPort=5000")).toBe(true);
  });

  test("staged name", () => {
    expect(stagedManifestName("0A1B2C3D-0000-4000-8000-00000000000F")).toBe(
      "trovel-studio-import-0a1b2c3d00004000800000000000000f.json",
    );
  });
});

describe("hand-off", () => {
  function deps(answers: Record<string, unknown>) {
    const calls: [string, Record<string, unknown> | undefined][] = [];
    const opened: string[] = [];
    const progress: number[] = [];
    const d: HandoffDeps = {
      invoke: async <T>(command: string, args?: Record<string, unknown>) => {
        calls.push([command, args]);
        const a = answers[command];
        if (a instanceof Error) throw a;
        return a as T;
      },
      open: async (url) => void opened.push(url),
      randomUUID: () => "00000000-0000-4000-8000-000000000001",
      editorBase: "https://studio.example",
      onProgress: (_p, overall) => progress.push(overall),
    };
    return { d, calls, opened, progress };
  }
  const ok = {
    extract_trovel_studio_clip: { fileName: "studio-clip.mp4", offsetSec: 8, durationSec: 44 },
    extract_trovel_studio_thumbnails: {
      indexFileName: "i.json",
      packFileName: "p.jpg",
      intervalSec: 1,
      height: 90,
      count: 44,
    },
    stage_trovel_studio_import: { projectDataDir: "/home/u/Halvex/projects/p1/data/" },
    get_halvex_local_http_port: 4711,
  };

  test("stages the rebased manifest and opens the editor", async () => {
    const h = deps(ok);
    const out = await runStudioHandoff("p1", manifest(), h.d);
    const stage = h.calls.find((c) => c[0] === "stage_trovel_studio_import")![1]!;
    const staged = JSON.parse(stage.manifestContents as string);
    expect(staged).toMatchObject({
      manifestFileName: "trovel-studio-import-00000000000040008000000000000001.json",
      sourceVideoFileName: "studio-clip.mp4",
      thumbnails: { count: 44 },
    });
    expect(staged.segments[0]).toEqual({ startSec: 2, endSec: 12 });
    expect(stage.manifestContents).toContain('\n  "version": 2');
    expect(h.opened).toEqual([out.url]);
    expect(out.url).toContain("trovelPort=4711");
    expect(h.progress[h.progress.length - 1]).toBe(1);
    expect([...h.progress].sort((a, b) => a - b)).toEqual(h.progress);
  });

  test.each<[string, Record<string, unknown>, string]>([
    ["port 0", { ...ok, get_halvex_local_http_port: 0 }, "Local HTTP server returned an invalid port."],
    [
      "old staging folder",
      { ...ok, stage_trovel_studio_import: { projectDataDir: "C:\\x\\Studio-Import\\" } },
      "Studio import resolved to obsolete studio-import staging.",
    ],
  ])("%s fails the hand-off", async (_n, answers, message) => {
    const h = deps(answers);
    await expect(runStudioHandoff("p1", manifest(), h.d)).rejects.toThrow(message);
    expect(h.opened).toEqual([]);
  });

  test("a failed cut and thumbnails degrade to the full range", async () => {
    const h = deps({
      ...ok,
      extract_trovel_studio_clip: new Error("no ffmpeg"),
      extract_trovel_studio_thumbnails: new Error("no"),
    });
    const out = await runStudioHandoff("p1", manifest(), h.d);
    expect(out.manifest.sourceVideoFileName).toBe("clip-trimmed.mp4");
    expect(out.manifest.segments[0]).toEqual({ startSec: 10, endSec: 20 });
    expect(out.manifest.thumbnails).toBeUndefined();
  });
});
