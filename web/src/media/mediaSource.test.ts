import { afterEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
vi.mock("../host/host", () => ({ invoke: (...a: unknown[]) => invoke(...a) }));

const { createRangeSource } = await import("./mediaInput");
const {
  LocalMediaRangeError,
  MISSING_SOURCE_MESSAGE,
  isLocalMediaUrl,
  makeNativeFile,
  mediaRetryDelay,
  mediaUrlFor,
  nativePathOf,
  registerMediaSource,
  registerPlaybackSource,
  releaseMediaUrl,
} = await import("./mediaSource");

afterEach(() => invoke.mockReset());

const LOCAL = "kelvra-media://localhost/0123456789abcdef0123456789abcdef";

describe("mediaRetryDelay", () => {
  it("waits and gives up by the kind of address and error", () => {
    const page = "hxapp://localhost";
    const cases: [string, number, unknown, number | null][] = [
      [LOCAL, 1, new Error("x"), 0.05],
      [LOCAL, 2, new TypeError("x"), 0.1],
      [LOCAL, 3, new Error("x"), 0.2],
      [LOCAL, 4, new Error("x"), null],
      [LOCAL, 1, new LocalMediaRangeError(), null],
      ["https://kelvra-media.localhost/t", 1, new Error("x"), 0.05],
      ["http://127.0.0.1:4567/s/t", 3, new Error("x"), 0.2],
      ["https://cdn.example/v.mp4", 1, new Error("x"), 0.5],
      ["https://cdn.example/v.mp4", 4, new Error("x"), 4],
      ["https://cdn.example/v.mp4", 5, new Error("x"), null],
      ["https://cdn.example/v.mp4", 1, new TypeError("Load failed"), null],
      [`${page}/v.mp4`, 2, new TypeError("Load failed"), 1],
      ["not a url", 1, new TypeError("Load failed"), null],
    ];
    for (const [url, attempt, error, expected] of cases) {
      expect(mediaRetryDelay(attempt, error, url, page), `${url} #${attempt}`).toBe(expected);
    }
  });

  it("knows the local address forms", () => {
    const cases: [string, boolean][] = [
      ["KELVRA-MEDIA://localhost/x", true],
      ["asset://localhost/%2Fv.mp4", true],
      ["http://asset.localhost/x", true],
      ["https://kelvra-media.localhost", true],
      ["https://kelvra-media.localhost.evil.example/x", false],
      ["http://127.0.0.1:80/a/b", true],
      ["https://example.com/kelvra-media:", false],
    ];
    for (const [url, local] of cases) expect(isLocalMediaUrl(url), url).toBe(local);
  });
});

// A fetch that answers by the call number; records every request's Range.
function scriptedFetch(answers: ((n: number) => Response | Promise<Response>)[]) {
  const ranges: (string | null)[] = [];
  const fn = async (input: RequestInfo | URL, init?: RequestInit) => {
    ranges.push(
      new Headers(init?.headers).get("Range") ?? (input instanceof Request ? input.headers.get("Range") : null),
    );
    const answer = answers[Math.min(ranges.length - 1, answers.length - 1)];
    return answer(ranges.length);
  };
  return { fn: fn as typeof fetch, ranges };
}

const partial = (total: number) =>
  new Response(new Uint8Array(16), {
    status: 206,
    headers: { "Content-Range": `bytes 0-15/${total}`, "Content-Length": "16" },
  });

describe("createRangeSource", () => {
  it("refuses a whole-file answer of a local address at once", async () => {
    const f = scriptedFetch([() => new Response(new Uint8Array(64), { status: 200 })]);
    const { source, dispose } = createRangeSource(LOCAL, { fetchFn: f.fn });
    await expect(source.getSize()).rejects.toBeInstanceOf(LocalMediaRangeError);
    expect(f.ranges).toHaveLength(1);
    expect(f.ranges[0]).toMatch(/^bytes=0-/);
    dispose();
  });

  it("tries a failing local read four times in all", async () => {
    const failing = () => Promise.reject(new TypeError("Load failed"));
    const cases: { answers: ((n: number) => Response | Promise<Response>)[]; ok: boolean }[] = [
      { answers: [failing, failing, failing, () => partial(1000)], ok: true },
      { answers: [failing], ok: false },
    ];
    for (const c of cases) {
      const f = scriptedFetch(c.answers);
      const { source, dispose } = createRangeSource(LOCAL, { fetchFn: f.fn });
      const started = performance.now();
      const size = source.getSize();
      if (c.ok) await expect(size).resolves.toBe(1000);
      else await expect(size).rejects.toThrow("Load failed");
      // The first four requests are the tries of the first read; a failed
      // read ends there, a good one goes on reading ahead.
      expect(f.ranges.slice(0, 4)).toEqual(["bytes=0-", "bytes=0-", "bytes=0-", "bytes=0-"]);
      if (!c.ok) expect(f.ranges).toHaveLength(4);
      // 0.05 + 0.1 + 0.2 seconds between the tries.
      expect(performance.now() - started).toBeGreaterThanOrEqual(340);
      dispose();
    }
  });

  it("aborts outstanding requests when disposed", async () => {
    let seen: AbortSignal | undefined;
    const fetchFn = ((_: RequestInfo | URL, init?: RequestInit) => {
      seen = init?.signal ?? undefined;
      return new Promise<Response>((_, reject) => seen!.addEventListener("abort", () => reject(seen!.reason)));
    }) as typeof fetch;
    const { source, dispose } = createRangeSource(LOCAL, { fetchFn, getRetryDelay: () => null });
    const size = source.getSize();
    await vi.waitFor(() => expect(seen).toBeDefined());
    dispose();
    await expect(size).rejects.toBeDefined();
    expect(seen!.aborted).toBe(true);
  });
});

describe("registerMediaSource", () => {
  it("registers absolute paths only and keeps the last good address", async () => {
    expect(await registerMediaSource("clips/v.mp4", "fallback")).toBe("fallback");
    expect(await registerMediaSource("")).toBe("");
    expect(invoke).not.toHaveBeenCalled();

    invoke.mockResolvedValueOnce({ url: "kelvra-media://localhost/aa", playbackUrl: "http://127.0.0.1:9/s/aa" });
    expect(await registerMediaSource("/videos/v.mp4")).toBe("kelvra-media://localhost/aa");
    expect(invoke).toHaveBeenCalledWith("register_media_source", { path: "/videos/v.mp4" });
    invoke.mockRejectedValueOnce("some transient failure");
    expect(await registerPlaybackSource("/videos/v.mp4")).toBe("http://127.0.0.1:9/s/aa");
    // Never an address of the host's file scheme.
    invoke.mockRejectedValueOnce("some transient failure");
    expect(await registerMediaSource("/videos/other.mp4")).toBe("");
  });

  it("turns a missing file into the missing-source message", async () => {
    for (const text of ["Cannot resolve media path '/x': No such file or directory", "media path is not a file: /x"]) {
      invoke.mockRejectedValueOnce(text);
      const error = await registerMediaSource("/x").catch((e: Error) => e);
      expect(error).toBeInstanceOf(Error);
      expect((error as Error).message).toBe(MISSING_SOURCE_MESSAGE);
      expect((error as Error).cause).toBe(text);
    }
  });

  it("revokes only its own object URLs, once", async () => {
    const revoke = vi.spyOn(URL, "revokeObjectURL");
    const picked = new File([new Uint8Array([1, 2])], "v.mp4", { type: "video/mp4" });
    const url = await mediaUrlFor(picked);
    expect(url).toMatch(/^blob:/);
    releaseMediaUrl(url);
    releaseMediaUrl(url);
    releaseMediaUrl("kelvra-media://localhost/aa");
    expect(revoke).toHaveBeenCalledTimes(1);
    const native = makeNativeFile("/v/a.mp4", "a.mp4");
    expect(nativePathOf(native)).toBe("/v/a.mp4");
    expect(native.type).toBe("video/mp4");
    expect(nativePathOf(picked)).toBeNull();
  });
});
