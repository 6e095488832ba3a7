import { afterEach, expect, test, vi } from "vitest";
import { drawExports, drawOwner, drawProject, releaseSprites, SPRITE_CACHE_BYTES, type DrawTheme } from "./draw";
import type { GraphNode } from "./model";

// Every platform's logo is loaded and square.
vi.mock("./logos", () => ({ logoImage: () => ({ naturalWidth: 64, naturalHeight: 64, complete: true }) }));
afterEach(() => vi.unstubAllGlobals());

// A context that measures a text as 0.6 of its font size per character and
// records what is written.
function recordingContext() {
  const texts: string[] = [];
  const state: Record<string, unknown> = { font: "10px sans-serif" };
  const ctx = new Proxy(state, {
    get(target, key) {
      if (key === "fillText") return (text: string) => texts.push(text);
      if (key === "measureText")
        return (text: string) => ({ width: text.length * 0.6 * Number(/([\d.]+)px/.exec(String(target.font))![1]) });
      if (key in target) return target[key as string];
      return () => undefined;
    },
    set(target, key, value) {
      target[key as string] = value;
      return true;
    },
  });
  return { ctx: ctx as unknown as CanvasRenderingContext2D, texts };
}

const theme: DrawTheme = { border: "#333", elevated: "#222", card: "#111", text: "#fff" };
const owner = { id: "owner:o", type: "owner", label: "Ada Lab", x: 0, y: 0 } as GraphNode;
const project = {
  id: "project:p",
  type: "project",
  label: "Talk",
  thumbWidth: 47,
  thumbHeight: 84,
  x: 0,
  y: 0,
} as GraphNode;

test.each([1, 0.5, 0.15])("labels that fit at zoom 1 keep their text at zoom %s", (k) => {
  const { ctx, texts } = recordingContext();
  drawOwner(ctx, owner, k, false, theme);
  drawProject(ctx, project, k, false, theme);
  expect(texts).toEqual(["AL", "Ada Lab", "Talk"]);
});

test("a label too long for its box is cut with an ellipsis at every zoom", () => {
  for (const k of [1, 0.15]) {
    const { ctx, texts } = recordingContext();
    drawProject(ctx, { ...project, label: "A much longer project name" }, k, false, theme);
    expect(texts[0]).toMatch(/^A much.*…$/);
    expect(texts[0].length).toBeLessThan(16);
  }
});

test("a zoom across the whole range keeps few logo sprites within their bound, and leaving the map empties every one", () => {
  const made: { width: number; height: number }[] = [];
  vi.stubGlobal("document", {
    createElement: () => {
      const canvas = { width: 0, height: 0, getContext: () => recordingContext().ctx };
      made.push(canvas);
      return canvas;
    },
  });
  const platforms = ["youtube", "tiktok", "instagram"];
  const list = Array.from(
    { length: 300 },
    (_, i) =>
      ({ id: `export:${i}`, type: "export", label: "", x: i * 40, y: 0, platform: platforms[i % 3] }) as GraphNode,
  );
  const { ctx } = recordingContext();
  // One frame at each step of a zoom from far out to the closest, on a
  // screen of two device pixels per pixel.
  let frames = 0;
  for (let k = 0.1; k <= 8; k *= 1.02, frames++) drawExports(ctx, list, k, null, theme, 2);
  const live = () => made.filter((c) => c.width > 0);
  const bytes = live().reduce((sum, c) => sum + c.width * c.height * 4, 0);
  expect(bytes).toBeGreaterThan(0);
  expect(bytes).toBeLessThanOrEqual(SPRITE_CACHE_BYTES);
  // Sizes come in steps: a zoom draws each platform's logo a few dozen
  // times, not once a frame.
  expect(made.length).toBeLessThan(platforms.length * 60);
  expect(made.length).toBeLessThan(platforms.length * frames * 0.3);
  releaseSprites();
  expect(live()).toEqual([]);
});

test("each export's status dot is filled in its status colour and outlined, through the context's own path", () => {
  vi.stubGlobal("document", undefined);
  const fills: { colour: string; dots: string[] }[] = [];
  let path: string[] = [];
  let outlined: string[] = [];
  const state: Record<string, unknown> = {};
  const ctx = new Proxy(state, {
    get(target, key) {
      if (key === "beginPath") return () => (path = []);
      if (key === "arc") return (x: number, y: number, r: number) => path.push(`${x},${y},${r}`);
      if (key === "fill")
        return (...args: unknown[]) =>
          args.length === 0 && fills.push({ colour: String(target.fillStyle), dots: path });
      if (key === "stroke") return () => (outlined = path);
      if (key in target) return target[key as string];
      return () => undefined;
    },
    set(target, key, value) {
      target[key as string] = value;
      return true;
    },
  }) as unknown as CanvasRenderingContext2D;
  const statuses = ["ready", "published", "ready", undefined] as const;
  const list = statuses.map(
    (exportStatus, i) =>
      ({ id: `export:${i}`, type: "export", label: "", x: i * 100, y: 10, exportStatus }) as GraphNode,
  );
  drawExports(ctx, list, 1, null, theme);
  const dot = (i: number) => `${i * 100 + 14},24,5`;
  expect(fills.slice(1)).toEqual([
    { colour: "#eab308", dots: [dot(0), dot(2)] },
    { colour: "#22c55e", dots: [dot(1)] },
    { colour: "#94a3b8", dots: [dot(3)] },
  ]);
  expect(outlined).toEqual([0, 1, 2, 3].map(dot));
});
