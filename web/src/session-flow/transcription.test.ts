import { type IncomingMessage, type Server, type ServerResponse, createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, test, vi } from "vitest";
import {
  CHUNK_SECONDS,
  MAX_UPLOAD_BYTES,
  chunkPlan,
  createApiKeys,
  createTranscriptionService,
  keyPreview,
  rangeKey,
  transcribeChunk,
} from "./transcription";
import type { RunNativeJob } from "../jobs/nativeJobs";

// A stand-in for a provider's OpenAI-compatible audio interface: each test
// says what the next answer is and reads what was sent.
let server: Server;
let base = "";
const received: { url: string; headers: IncomingMessage["headers"]; body: string }[] = [];
let answer: { status: number; body: string } = { status: 200, body: "{}" };

beforeAll(async () => {
  server = createServer((req: IncomingMessage, res: ServerResponse) => {
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("end", () => {
      received.push({ url: req.url ?? "", headers: req.headers, body: Buffer.concat(chunks).toString("latin1") });
      res.writeHead(answer.status, { "content-type": "application/json" });
      res.end(answer.body);
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}/openai/v1`;
});
afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

const chunk = { index: 1, startSec: 2785, endSec: 2800 };
const bytes = new Uint8Array([1, 2, 3]);

describe("cloud provider requests", () => {
  test.each([
    ["groq", 401, "", "Groq rejected the API key. Check Settings."],
    ["openrouter", 403, "", "OpenRouter rejected the API key. Check Settings."],
    ["groq", 429, "slow down", "Groq rate limit reached. Try again later."],
    ["groq", 413, "", "Audio file is too large for cloud transcription (Groq limit: 25 MB)."],
    [
      "openrouter",
      400,
      '{"error":"File Too Large"}',
      "Audio file is too large for cloud transcription (Groq limit: 25 MB).",
    ],
    ["groq", 500, "upstream down", "Groq transcription failed (500): upstream down"],
    ["groq", 200, '{"words":[]}', "Cloud transcription returned no word timestamps."],
    [
      "groq",
      200,
      '{"words":[{"word":"a","start":null,"end":1}]}',
      "Cloud transcription returned invalid word timestamps.",
    ],
  ] as const)("%s answering %i gives its text", async (provider, status, body, message) => {
    answer = { status, body };
    await expect(transcribeChunk({ provider, apiKey: "sk-1", base, bytes, chunk })).rejects.toThrow(message);
  });

  test("a request carries the key, the form fields and, for OpenRouter, the referer and title", async () => {
    answer = { status: 200, body: JSON.stringify({ language: "en", words: [{ word: "hi", start: 0.5, end: 0.9 }] }) };
    received.length = 0;
    const progress: [string, number][] = [];
    const result = await transcribeChunk({
      provider: "openrouter",
      apiKey: "sk-or",
      base,
      bytes,
      chunk,
      onProgress: (p, r) => progress.push([p, r]),
    });
    expect(result).toEqual({ language: "en", words: [{ text: "hi", startTime: 2785.5, endTime: 2785.9 }] });
    const [req] = received;
    expect(req.url).toBe("/openai/v1/audio/transcriptions");
    expect(req.headers).toMatchObject({
      authorization: "Bearer sk-or",
      "x-title": "Halvex",
      "http-referer": expect.any(String),
    });
    for (const field of [
      'name="model"\r\n\r\nopenai/whisper-large-v3-turbo',
      'name="response_format"\r\n\r\nverbose_json',
      'name="timestamp_granularities[]"\r\n\r\nword',
      'filename="transcribe-audio-2.mp3"',
      "audio/mpeg",
    ]) {
      expect(req.body).toContain(field);
    }
    expect(progress).toEqual([
      ["uploading", 0.1],
      ["uploading", 0.35],
      ["waiting", 0.7],
      ["waiting", 1],
    ]);
  });

  test("an upload one byte over 25 MiB is refused for Groq before any request and sent for OpenRouter", async () => {
    const big = new Uint8Array(MAX_UPLOAD_BYTES + 1);
    received.length = 0;
    await expect(transcribeChunk({ provider: "groq", apiKey: "k", base, bytes: big, chunk })).rejects.toThrow(
      "Audio file is too large for Groq (26 MB). Maximum is 25 MB.",
    );
    expect(received).toHaveLength(0);
    answer = { status: 200, body: JSON.stringify({ words: [{ word: "x", start: 0, end: 1 }] }) };
    await transcribeChunk({ provider: "openrouter", apiKey: "k", base, bytes: big, chunk });
    expect(received).toHaveLength(1);
  });

  test("the key check reads the model list", async () => {
    const keys = createApiKeys(
      { get: async () => null, set: async () => {}, delete: async () => {} },
      { baseOf: () => base },
    );
    answer = { status: 200, body: "{}" };
    received.length = 0;
    expect(await keys.validate("groq", " sk-good ")).toBe(true);
    expect(received[0]).toMatchObject({ url: "/openai/v1/models", headers: { authorization: "Bearer sk-good" } });
    answer = { status: 401, body: "" };
    expect(await keys.validate("groq", "sk-bad")).toBe(false);
    expect(await keys.validate("groq", "  ")).toBe(false);
  });
});

test.each([
  [{ engine: "parakeet", clipStartSec: 12.5, clipEndSec: 72 }, "12.500-72.000:parakeet_local"],
  [{ engine: "parakeet", clipStartSec: 12.5 }, "full:parakeet_local"],
  [
    { engine: "whisper", clipStartSec: 0, clipEndSec: 1.23456, isolateVocals: true },
    "0.000-1.235:whisper_local:chunked-v5:vocals-v2",
  ],
  [{ engine: "groq", clipStartSec: 1, clipEndSec: 2 }, "1.000-2.000:groq:whisper-large-v3-turbo"],
  [
    { engine: "groq", groqModel: "whisper-large-v3", clipStartSec: 1, clipEndSec: 2 },
    "1.000-2.000:groq:whisper-large-v3",
  ],
  [{ engine: "openrouter", clipStartSec: 1, clipEndSec: 2 }, "1.000-2.000:openrouter:openai/whisper-large-v3-turbo"],
] as const)("range key of %o is %s", (options, key) => {
  expect(rangeKey(options)).toBe(key);
});

test.each([
  [Number.NaN, [[0, 0]]],
  [-3, [[0, 0]]],
  [60, [[0, 60]]],
  [2785, [[0, 2785]]],
  [
    2785.5,
    [
      [0, 2785],
      [2785, 2785.5],
    ],
  ],
  [
    6000,
    [
      [0, 2785],
      [2785, 5570],
      [5570, 6000],
    ],
  ],
])("chunk plan of %d s", (duration, expected) => {
  expect(CHUNK_SECONDS).toBe(2785);
  expect(chunkPlan(duration).map((c) => [c.startSec, c.endSec])).toEqual(expected);
});

test.each([
  ["abcd", "••••"],
  ["  ab  ", "••••"],
  ["sk-123456789", "••••6789"],
])("key %j previews as %s", async (key, preview) => {
  const stored = new Map<string, string>();
  const keys = createApiKeys({
    get: async (k) => stored.get(k) ?? null,
    set: async (k, v) => void stored.set(k, v),
    delete: async (k) => void stored.delete(k),
  });
  expect((await keys.set("groq", key)).keyPreview).toBe(preview);
  expect(keyPreview(key.trim())).toBe(preview);
  expect(await keys.get("groq")).toBe(key.trim());
  await keys.clear("groq");
  expect((await keys.getPublic("groq")).isKeyConfigured).toBe(false);
  await expect(keys.set("groq", "   ")).rejects.toThrow("API key cannot be empty.");
});

describe("transcription service", () => {
  function setup(overrides: Partial<Parameters<typeof createTranscriptionService>[0]> = {}) {
    const records = new Map<string, unknown>();
    const jobs: RunNativeJob[] = [];
    const service = createTranscriptionService({
      cache: {
        getRecord: async (_n, k) => records.get(k) ?? null,
        putRecord: async (_n, k, _p, v) => void records.set(k, v),
      },
      apiKeys: { get: async () => "sk-test" },
      runNativeJob: async <R>(req: RunNativeJob) => {
        jobs.push(req);
        req.onProgress?.({ phase: "transcribing", ratio: 0.5 });
        return {
          segments: [{ id: 0, startTime: 0, endTime: 1, text: "hej" }],
          words: [{ text: "hej", startTime: 0, endTime: 1 }],
        } as R;
      },
      baseOf: () => base,
      ...overrides,
    });
    return { service, records, jobs };
  }

  test("a repeated request for the same range and engine is answered from the cache", async () => {
    const { service, records, jobs } = setup();
    const options = { engine: "parakeet" as const, clipStartSec: 10, clipEndSec: 40.0004 };
    const first = await service.transcribe("/data/transcribe-audio.wav", "m1", "p1", options);
    expect(jobs).toHaveLength(1);
    expect(jobs[0]).toMatchObject({
      startCommand: "start_parakeet_transcription",
      args: { request: { audioPath: "/data/transcribe-audio.wav", language: "pl", isolateVocals: false } },
    });
    expect([...records.keys()].sort()).toEqual(["m1:10.000-40.000:parakeet_local", "m1:latest"]);
    const again = await service.transcribe(null, "m1", "p1", { ...options, clipEndSec: 40 });
    expect(again).toEqual(first);
    expect(jobs).toHaveLength(1);
    expect(await service.getTranscription("m1")).toEqual(first);
    await expect(service.getTranscription("m2")).rejects.toThrow("No local transcription for media m2.");
  });

  test("Whisper without a language sends none", async () => {
    const { service, jobs } = setup();
    await service.transcribe("/a.wav", "m", "p", { engine: "whisper", clipStartSec: 0, clipEndSec: 5 });
    expect(jobs[0].startCommand).toBe("start_whisper_transcription");
    expect((jobs[0].args as { request: { language?: string } }).request.language).toBeUndefined();
  });

  test("a cloud transcription compresses, uploads chunk by chunk and joins the words", async () => {
    const compress = vi.fn(async () => new Uint8Array([9, 9]));
    const { service, records } = setup({ compress });
    answer = { status: 200, body: JSON.stringify({ language: "en", words: [{ word: "b", start: 0.2, end: 0.4 }] }) };
    const phases: string[] = [];
    const t = await service.transcribe("/a.wav", "m", "p", {
      engine: "groq",
      clipStartSec: 0,
      clipEndSec: 2785.5,
      onProgress: (p) => phases.push(`${p.phase}:${p.chunkIndex}/${p.chunkCount}`),
    });
    expect(compress).toHaveBeenCalledTimes(2);
    expect(t.words.map((w) => w.startTime)).toEqual([0.2, 2785.2]);
    expect(t).toMatchObject({ engine: "groq", language: "en", mediaFileId: "m" });
    expect(t.segments).toHaveLength(2);
    expect(phases[0]).toBe("compressing_audio:0/0");
    expect(phases).toContain("waiting:1/2");
    expect(records.has("m:0.000-2785.500:groq:whisper-large-v3-turbo")).toBe(true);
  });

  test.each([
    [
      { apiKeys: { get: async () => null } },
      { engine: "openrouter", clipStartSec: 0, clipEndSec: 3 },
      "Configure your OpenRouter API key in Settings before transcribing.",
    ],
    [{}, { engine: "groq" }, "Cloud transcription requires a valid clip duration."],
    [{}, { engine: "groq", clipStartSec: 4, clipEndSec: 4 }, "Cloud transcription requires a valid clip duration."],
  ] as const)("cloud preconditions: %#", async (overrides, options, message) => {
    const { service } = setup({ compress: async () => new Uint8Array([1]), ...overrides });
    await expect(service.transcribe("/a.wav", "m", "p", options)).rejects.toThrow(message);
  });

  // Isolation runs once: natively before the engine, unless the audio already
  // holds the isolated voice; the cache key names the vocals either way.
  test.each([
    ["parakeet", false, ["start_parakeet_transcription:true"]],
    ["parakeet", true, ["start_parakeet_transcription:false"]],
    ["groq", false, ["start_prepare_transcription_audio:true"]],
    ["groq", true, []],
  ] as const)("%s with vocals already isolated %s starts %j", async (engine, vocalsIsolated, started) => {
    answer = { status: 200, body: JSON.stringify({ words: [{ word: "a", start: 0, end: 1 }] }) };
    const { service, jobs, records } = setup({
      compress: async () => new Uint8Array([1]),
      runNativeJob: async <R>(req: RunNativeJob) => {
        jobs.push(req);
        return (
          req.startCommand === "start_prepare_transcription_audio"
            ? { audioPath: "/data/transcribe-audio-vocals.wav" }
            : { segments: [], words: [] }
        ) as R;
      },
    });
    await service.transcribe("/data/v.wav", "m", "p", {
      engine,
      isolateVocals: true,
      vocalsIsolated,
      clipStartSec: 0,
      clipEndSec: 3,
    });
    expect(
      jobs.map((j) => `${j.startCommand}:${(j.args as { request: { isolateVocals: boolean } }).request.isolateVocals}`),
    ).toEqual(started);
    expect([...records.keys()].some((k) => k.endsWith(":vocals-v2"))).toBe(true);
  });

  test("without audio nothing runs", async () => {
    const { service } = setup();
    await expect(service.transcribe(null, "m", "p", {})).rejects.toThrow(
      "Local transcription audio is unavailable. Try selecting the clip range again.",
    );
  });
});
