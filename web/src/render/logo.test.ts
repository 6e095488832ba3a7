import { describe, expect, test } from "vitest";
import { createLogoCache, readLogoBytes } from "./logo";

const bytes = Uint8Array.from({ length: 10 }, (_, i) => i);

// A server of `bytes` answering ranges in pieces of `piece` bytes, or whole.
function server(mode: "whole" | "ranges" | "short" | "shifted" | "missing", piece = 4) {
  const calls: (string | null)[] = [];
  const fetchFn = async (_url: string, init?: RequestInit) => {
    const range = (init?.headers as Record<string, string> | undefined)?.Range ?? null;
    calls.push(range);
    if (mode === "missing") return new Response("no", { status: 404 });
    if (mode === "whole") return new Response(bytes, { status: 200 });
    const from = range ? Number(/bytes=(\d+)-/.exec(range)![1]) : 0;
    const to = Math.min(bytes.length, from + piece) - 1;
    const first = mode === "shifted" && from > 0 ? from + 1 : from;
    const body = bytes.slice(from, mode === "short" ? to : to + 1);
    return new Response(body, { status: 206, headers: { "Content-Range": `bytes ${first}-${to}/${bytes.length}` } });
  };
  return { fetchFn, calls };
}

describe("logo bytes", () => {
  test.each([
    { mode: "whole", result: "ok", calls: 1 },
    { mode: "ranges", result: "ok", calls: 3 },
    { mode: "short", result: "Logo response is incomplete." },
    { mode: "shifted", result: "Logo response contains an inconsistent byte range." },
    { mode: "missing", result: "Could not read logo (404)." },
  ] as const)("$mode", async ({ mode, result, ...rest }) => {
    const s = server(mode);
    const outcome = await readLogoBytes("http://x/logo.png", s.fetchFn).then(
      (b) => (expect([...b]).toEqual([...bytes]), "ok"),
      (e: Error) => e.message,
    );
    expect(outcome).toBe(result);
    if ("calls" in rest) expect(s.calls.length).toBe(rest.calls);
  });
});

test("one image cached, a load in progress shared, a superseded image released, failures leave no logo", async () => {
  const closed: string[] = [];
  const image = (name: string) =>
    ({ name, width: 10, height: 5, close: () => closed.push(name) }) as unknown as ImageBitmap;
  let n = 0;
  const cache = createLogoCache({
    fetchFn: server("whole").fetchFn,
    decode: async () => image(`img${++n}`),
    resolveUrl: async (p) => `http://x${p}`,
  });
  let told = 0;
  cache.subscribe(() => told++);
  const [a, b] = await Promise.all([cache.load("/a.png"), cache.load("/a.png")]);
  expect(a).toBe(b);
  expect(n).toBe(1);
  expect(cache.get("/a.png")).toBe(a);
  await cache.load("/b.png");
  expect(closed).toEqual(["img1"]);
  expect(told).toBe(2);
  const broken = createLogoCache({ fetchFn: server("missing").fetchFn, decode: async () => image("never") });
  expect(await broken.load("http://x/logo.png")).toBeNull();
});
