import { expect, test } from "vitest";
import { drawOwner, drawProject, type DrawTheme } from "./draw";
import type { GraphNode } from "./model";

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
