// @vitest-environment happy-dom
import { afterEach, expect, test, vi } from "vitest";

vi.mock("../media/mediaSource", async (load) => ({
  ...(await load<typeof import("../media/mediaSource")>()),
  playbackUrlFor: async () => "http://127.0.0.1/media/source",
  mediaUrlFor: async () => "http://127.0.0.1/media/source",
}));
const { createProjectService } = await import("./projects");

afterEach(() => vi.restoreAllMocks());

// The web view's player reads an MPEG-TS that starts at 1.48 s on its own
// clock as 1.2 s long.
function playerReads(duration: number) {
  const create = document.createElement.bind(document);
  vi.spyOn(document, "createElement").mockImplementation(((tag: string) => {
    const el = create(tag) as HTMLVideoElement;
    if (tag !== "video") return el;
    Object.defineProperty(el, "duration", { get: () => duration });
    Object.defineProperty(el, "videoWidth", { get: () => 1920 });
    Object.defineProperty(el, "videoHeight", { get: () => 1080 });
    Object.defineProperty(el, "src", {
      set: () => queueMicrotask(() => el.onloadedmetadata?.call(el, new Event("loadedmetadata"))),
      get: () => "",
    });
    return el;
  }) as typeof document.createElement);
}

test.each([
  ["the native probe's duration", { durationSec: 9.52 }, 9.52],
  ["the player's when the probe fails", new Error("This video cannot be rendered: it has no video track."), 1.2],
  ["the player's when the probe has none", { durationSec: 0 }, 1.2],
])("a native source's duration is %s", async (_label, probe, expected) => {
  playerReads(1.2);
  const records = new Map<string, unknown>();
  const calls: Record<string, unknown>[] = [];
  const invoke = vi.fn(async (command: string, a: Record<string, unknown> = {}) => {
    if (command === "probe_trovel_render_source") {
      calls.push(a);
      if (probe instanceof Error) throw probe;
      return probe;
    }
    const key = `${a.namespace}/${a.key}`;
    if (command === "local_record_get") return records.get(key) ?? null;
    if (command === "local_record_put") return (records.set(key, a.payload), a.payload);
    throw new Error(`unknown command ${command}`);
  });
  const service = createProjectService({
    invoke: invoke as never,
    nativePaths: { get: async () => null, put: async () => undefined },
  });
  const file = Object.assign(new File([], "broadcast.ts", { type: "video/mp2t" }), { path: "/videos/broadcast.ts" });
  const added = await service.addSourceVideo({ id: "p1" }, file);
  expect(added.duration).toBe(expected);
  expect(added.mediaFile.duration).toBe(expected);
  // Only the shape and duration: no list of every frame of a long source.
  expect(calls).toEqual([{ filePath: "/videos/broadcast.ts", segments: null, listFrames: false }]);
});
