// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from "vitest";

vi.mock("../host/host", () => ({ invoke: vi.fn() }));
const { readVideoDuration } = await import("./mediaSource");

afterEach(() => vi.restoreAllMocks());

// Video elements whose metadata reports `duration`, or that fail to load.
function stubVideos(outcome: { duration: number } | "error") {
  const create = document.createElement.bind(document);
  vi.spyOn(document, "createElement").mockImplementation(((tag: string) => {
    const el = create(tag) as HTMLVideoElement;
    if (tag !== "video") return el;
    Object.defineProperty(el, "duration", { get: () => (outcome === "error" ? NaN : outcome.duration) });
    Object.defineProperty(el, "src", {
      set: () =>
        queueMicrotask(() => (outcome === "error" ? el.onerror : el.onloadedmetadata)?.call(el, new Event("x"))),
      get: () => "",
    });
    return el;
  }) as typeof document.createElement);
}

describe("readVideoDuration", () => {
  it("accepts only a finite positive duration", async () => {
    const file = new File([], "v.mp4", { type: "video/mp4" });
    const cases: [{ duration: number } | "error", number | string][] = [
      [{ duration: 12.5 }, 12.5],
      [{ duration: Infinity }, "Could not read video duration."],
      [{ duration: 0 }, "Could not read video duration."],
      [{ duration: NaN }, "Could not read video duration."],
      ["error", "Could not read video metadata."],
    ];
    for (const [outcome, expected] of cases) {
      stubVideos(outcome);
      const got = readVideoDuration(file, "http://127.0.0.1:1/s/t");
      if (typeof expected === "number") await expect(got).resolves.toBe(expected);
      else await expect(got).rejects.toThrow(expected);
      vi.restoreAllMocks();
    }
  });
});
