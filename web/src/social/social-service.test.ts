import { describe, expect, test } from "vitest";
import { createApiClient, type AdapterRequest, type AdapterResponse } from "../account/api-client";
import { createSocialService, type DirectRequest, type DirectResponse, type PublishRequest } from "./social-service";

function ok(body: unknown = {}, headers: Record<string, string> = {}, status = 200): AdapterResponse & DirectResponse {
  const lower = Object.fromEntries(Object.entries(headers).map(([k, v]) => [k.toLowerCase(), v]));
  return {
    status,
    text: body === "" ? "" : JSON.stringify(body),
    headers: { get: (n: string) => lower[n.toLowerCase()] ?? null },
  };
}

function harness(
  server: (path: string, body: unknown) => unknown,
  direct: (r: DirectRequest) => DirectResponse | Promise<DirectResponse>,
) {
  const serverCalls: { path: string; body: unknown }[] = [];
  const directCalls: DirectRequest[] = [];
  const client = createApiClient({
    base: "https://account.test/api",
    refreshToken: { read: async () => null, write: async () => {}, remove: async () => {} },
    marker: { get: () => false, set: () => {}, remove: () => {} },
    notices: { busy: () => {}, connection: () => {} },
    adapter: async (req: AdapterRequest) => {
      const path = new URL(req.url).pathname.replace(/^\/api/, "");
      const body = typeof req.body === "string" ? JSON.parse(req.body) : undefined;
      serverCalls.push({ path, body });
      return ok(server(path, body));
    },
  });
  const { social, youtube } = createSocialService({
    client,
    direct: async (r) => {
      directCalls.push(r);
      return direct(r);
    },
    sleep: async () => {},
  });
  return { social, youtube, serverCalls, directCalls };
}

function video(size: number, type = "video/mp4") {
  const blob = new Blob([new Uint8Array(size)], { type });
  return Object.assign(blob, { name: "clip.mp4" });
}

function request(over: Partial<PublishRequest>): PublishRequest {
  return {
    platform: "x",
    projectId: "p",
    exportId: "e",
    connectionId: "c",
    clipIndex: 0,
    formatId: "tiktok",
    video: video(2048),
    ...over,
  };
}

describe("X", () => {
  test("a 12 MiB video goes as three appends with indexes 0, 1, 2 and the post text is cut to 280", async () => {
    const progress: number[] = [];
    const phases: string[] = [];
    const { social, serverCalls, directCalls } = harness(
      (path) => (path === "/social/x/trovel/publish/init" ? { jobId: "j1", accessToken: "xt" } : {}),
      (r) => {
        if (r.url.endsWith("/initialize")) return ok({ data: { id: "m1" } });
        if (r.url.endsWith("/finalize"))
          return ok({ data: { processing_info: { state: "pending", check_after_secs: 1 } } });
        if (r.url.includes("command=STATUS")) return ok({ data: { processing_info: { state: "succeeded" } } });
        if (r.url.endsWith("/2/tweets")) return ok({ data: { id: "post9" } });
        return ok("");
      },
    );
    const result = await social.publishTrovelToX(
      request({
        video: video(12 * 1024 * 1024),
        title: "t".repeat(300),
        description: "d",
        onUploadProgress: (f) => progress.push(f),
        onUploadPhaseChange: (p) => phases.push(p),
      }),
    );
    expect(result).toEqual({
      jobId: "j1",
      status: "published",
      externalId: "post9",
      watchUrl: "https://x.com/i/status/post9",
    });
    const appends = directCalls.filter((r) => r.url.endsWith("/append"));
    expect(appends.map((r) => (r.body as FormData).get("segment_index"))).toEqual(["0", "1", "2"]);
    expect(appends.every((r) => r.headers?.Authorization === "Bearer xt")).toBe(true);
    expect(progress.slice(0, 3)).toEqual([5 / 12, 10 / 12, 1]);
    expect(phases).toContain("publishing");
    const post = directCalls.find((r) => r.url.endsWith("/2/tweets"))!;
    expect(JSON.parse(post.body as string)).toEqual({ text: "t".repeat(280), media: { media_ids: ["m1"] } });
    expect(serverCalls.at(-1)).toEqual({
      path: "/social/publish/j1/complete",
      body: { externalId: "post9", watchUrl: "https://x.com/i/status/post9" },
    });
  });

  test.each([["an empty video", 10, "Video file is empty or too small to upload."]])(
    "%s is refused before anything is sent",
    async (_n, size, text) => {
      const { social, serverCalls } = harness(
        () => ({}),
        () => ok(),
      );
      await expect(social.publishTrovelToX(request({ video: video(size) }))).rejects.toThrow(text);
      expect(serverCalls).toHaveLength(0);
    },
  );

  test("a failed upload is reported to the server as the job's error", async () => {
    const { social, serverCalls } = harness(
      (path) => (path === "/social/x/trovel/publish/init" ? { jobId: "j2", accessToken: "xt" } : {}),
      (r) => (r.url.endsWith("/initialize") ? ok({ errors: [{ detail: "quota exceeded" }] }, {}, 403) : ok()),
    );
    await expect(social.publishTrovelToX(request({}))).rejects.toThrow("quota exceeded");
    expect(serverCalls.at(-1)).toEqual({ path: "/social/publish/j2/complete", body: { error: "quota exceeded" } });
  });

  test("an answer that is not JSON names its status", async () => {
    const { social } = harness(
      (path) => (path === "/social/x/trovel/publish/init" ? { jobId: "j3", accessToken: "xt" } : {}),
      () => ({ status: 502, text: "<html>", headers: { get: () => null } }),
    );
    await expect(social.publishTrovelToX(request({}))).rejects.toThrow("X returned invalid JSON (HTTP 502)");
  });
});

describe("staged uploads", () => {
  const staging = { jobId: "s1", partSize: 1024, totalParts: 2 };

  test("a part without an ETag stops the publish and sends no completion", async () => {
    const { social, serverCalls } = harness(
      (path) => (path.endsWith("/staging") ? staging : path.endsWith("/parts") ? [{ url: "https://r2.test/p" }] : {}),
      () => ok(""),
    );
    await expect(social.publishTrovelExport(request({ platform: "facebook" }))).rejects.toThrow(
      "R2 upload did not return an ETag. Check bucket CORS configuration.",
    );
    expect(serverCalls.some((c) => c.path.endsWith("/complete"))).toBe(false);
  });

  test("parts go in order with their ETags, then the job is polled while it processes", async () => {
    let reads = 0;
    const { social, serverCalls, directCalls } = harness(
      (path) => {
        if (path.endsWith("/staging")) return staging;
        if (path.endsWith("/parts")) return [{ url: `https://r2.test/${serverCalls.length}` }];
        if (path === "/social/instagram/trovel/publish/s1") return { status: "processing" };
        if (path === "/social/publish/s1")
          return ++reads < 3
            ? { id: "s1", status: "processing" }
            : { id: "s1", status: "published", externalId: "ig1", watchUrl: "https://ig/1" };
        return {};
      },
      () => ok("", { ETag: '"abc"' }),
    );
    const result = await social.publishTrovelExport(request({ platform: "instagram", video: video(1500) }));
    expect(result).toEqual({ jobId: "s1", status: "published", externalId: "ig1", watchUrl: "https://ig/1" });
    expect(directCalls.map((r) => (r.body as Blob).size)).toEqual([1024, 476]);
    expect(serverCalls.find((c) => c.path.endsWith("/complete"))?.body).toEqual({
      parts: [
        { partNumber: 1, etag: '"abc"' },
        { partNumber: 2, etag: '"abc"' },
      ],
    });
  });

  test("a job that stays processing for the whole polling is returned as it is", async () => {
    const { social, serverCalls } = harness(
      () => ({ id: "j", status: "processing" }),
      () => ok(),
    );
    const job = await social.pollUntilTerminal("j");
    expect(job.status).toBe("processing");
    expect(serverCalls).toHaveLength(41);
  });

  test("TikTok and YouTube do not go through the staged publish", async () => {
    const { social } = harness(
      () => ({}),
      () => ok(),
    );
    await expect(social.publishTrovelExport(request({ platform: "tiktok" }))).rejects.toThrow(
      "tiktok uses a dedicated client-direct publish flow",
    );
  });
});

describe("YouTube", () => {
  test("resumable upload with the server's token, then completion", async () => {
    const { youtube, directCalls, serverCalls } = harness(
      (path) => (path.endsWith("/publish/init") ? { jobId: "y1", accessToken: "yt" } : {}),
      (r) => (r.method === "POST" ? ok({}, { Location: "https://upload.test/session" }) : ok({ id: "vid1" })),
    );
    const result = await youtube.publishTrovelExport(
      request({ platform: "youtube", title: "T", description: "", privacyStatus: "private" }),
    );
    expect(result).toEqual({
      jobId: "y1",
      status: "published",
      youtubeVideoId: "vid1",
      watchUrl: "https://www.youtube.com/watch?v=vid1",
    });
    expect(JSON.parse(directCalls[0].body as string)).toEqual({
      snippet: { title: "T" },
      status: { privacyStatus: "private", selfDeclaredMadeForKids: false },
    });
    expect(directCalls[0].headers?.["X-Upload-Content-Length"]).toBe("2048");
    expect(directCalls[1].url).toBe("https://upload.test/session");
    expect(serverCalls.at(-1)?.body).toEqual({ externalId: "vid1", watchUrl: "https://www.youtube.com/watch?v=vid1" });
  });

  test("no upload address is a failure reported to the server", async () => {
    const { youtube, serverCalls } = harness(
      (path) => (path.endsWith("/publish/init") ? { jobId: "y2", accessToken: "yt" } : {}),
      () => ok({}),
    );
    await expect(youtube.publishTrovelExport(request({ platform: "youtube" }))).rejects.toThrow(
      "YouTube did not return an upload URL",
    );
    expect(serverCalls.at(-1)?.body).toEqual({ error: "YouTube did not return an upload URL" });
  });
});
