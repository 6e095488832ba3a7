// The one entry point for turning a clip range's speech into timed words:
// the chosen engine (local native jobs or a cloud provider with the user's
// key) and the transcript cache per media file and range.
import {
  abortError,
  createNativeJobId,
  runNativeJob as defaultRunNativeJob,
  type RunNativeJob,
} from "../jobs/nativeJobs";
import { invoke as hostInvoke } from "../host/host";
import { type CloudProvider, credentialKey } from "../session/cloudKeys";

export type Engine = "parakeet" | "whisper" | "groq" | "openrouter";
export type { CloudProvider };
export type GroqModel = "whisper-large-v3-turbo" | "whisper-large-v3";
export const TRANSCRIPTION_NAMESPACE = "transcription";
export const DEFAULT_GROQ_MODEL: GroqModel = "whisper-large-v3-turbo";
export const OPENROUTER_MODEL = "openai/whisper-large-v3-turbo";
export const GROQ_MODELS: readonly { id: GroqModel; label: string; hint: string }[] = [
  { id: "whisper-large-v3-turbo", label: "Large v3 Turbo", hint: "Fastest and cheapest. Good for most clips." },
  {
    id: "whisper-large-v3",
    label: "Large v3",
    hint: "Best accuracy, slower. Pick it when the transcript has mistakes.",
  },
];

// The providers' published OpenAI-compatible bases; each is a setting that a
// stored value (or a test) may replace.
export const DEFAULT_CLOUD_BASES: Record<CloudProvider, string> = {
  groq: "https://api.groq.com/openai/v1",
  openrouter: "https://openrouter.ai/api/v1",
};
export const CLOUD_BASE_SETTING = (p: CloudProvider) => `trovel:cloud-api-base:${p}`;
export const MAKER_SITE = "https://halvex.app";

const PROVIDER_NAME: Record<CloudProvider, string> = { groq: "Groq", openrouter: "OpenRouter" };
const ENGINE_LABEL: Record<Engine, string> = {
  parakeet: "parakeet_local",
  whisper: "whisper_local",
  groq: "groq",
  openrouter: "openrouter",
};

export const MAX_UPLOAD_BYTES = 25 * 1024 * 1024;
const MP3_BYTES_PER_SEC = 8000;
export const CHUNK_SECONDS = Math.max(30, Math.floor(Math.floor(0.85 * MAX_UPLOAD_BYTES) / MP3_BYTES_PER_SEC));
const REQUEST_TIMEOUT_MS = 300_000;

export interface Word {
  text: string;
  startTime: number;
  endTime: number;
}
export interface Segment {
  id: string | number;
  startTime: number;
  endTime: number;
  text: string;
}
export interface Transcript {
  id: string;
  mediaFileId: string;
  language?: string;
  engine: string;
  segments: Segment[];
  words: Word[];
}

export interface TranscriptionProgress {
  phase: string;
  chunkIndex?: number;
  chunkCount?: number;
  ratio?: number;
  provider?: string;
}

export interface RangeOptions {
  engine?: Engine;
  isolateVocals?: boolean;
  clipStartSec?: number;
  clipEndSec?: number;
  groqModel?: GroqModel;
}

export interface TranscribeOptions extends RangeOptions {
  language?: string;
  // The audio path already holds the isolated voice (made by the native
  // preparation job): nothing is isolated again, the cache key still says so.
  vocalsIsolated?: boolean;
  signal?: AbortSignal;
  onProgress?: (p: TranscriptionProgress) => void;
}

export const isCloudEngine = (e: Engine): e is CloudProvider => e === "groq" || e === "openrouter";

export function engineVariant(engine: Engine, groqModel: GroqModel | undefined, isolateVocals: boolean): string {
  const base =
    engine === "groq"
      ? `groq:${groqModel ?? DEFAULT_GROQ_MODEL}`
      : engine === "openrouter"
        ? `openrouter:${OPENROUTER_MODEL}`
        : engine === "whisper"
          ? "whisper_local:chunked-v5"
          : "parakeet_local";
  return isolateVocals ? `${base}:vocals-v2` : base;
}

export function rangeKey(options: RangeOptions): string {
  const variant = engineVariant(options.engine ?? "parakeet", options.groqModel, options.isolateVocals === true);
  const { clipStartSec: s, clipEndSec: e } = options;
  if (s === undefined || e === undefined || s === null || e === null) return `full:${variant}`;
  return `${s.toFixed(3)}-${e.toFixed(3)}:${variant}`;
}

export interface AudioChunk {
  index: number;
  startSec: number;
  endSec: number;
}

export function chunkPlan(duration: number): AudioChunk[] {
  if (!Number.isFinite(duration) || duration <= 0) return [{ index: 0, startSec: 0, endSec: 0 }];
  const chunks: AudioChunk[] = [];
  for (let start = 0, i = 0; start < duration; start += CHUNK_SECONDS, i++) {
    chunks.push({ index: i, startSec: start, endSec: Math.min(duration, start + CHUNK_SECONDS) });
  }
  return chunks;
}

const megabytes = (n: number) => Math.ceil(n / (1024 * 1024));
const checkAbort = (signal?: AbortSignal) => {
  if (signal?.aborted) throw abortError();
};

export interface ChunkRequest {
  provider: CloudProvider;
  apiKey: string;
  base: string;
  bytes: Uint8Array;
  chunk: AudioChunk;
  groqModel?: GroqModel;
  signal?: AbortSignal;
  onProgress?: (phase: "uploading" | "waiting", ratio: number) => void;
  fetchFn?: typeof fetch;
}

export interface ChunkResult {
  words: Word[];
  language?: string;
}

// One request to the provider's transcription endpoint.
export async function transcribeChunk(req: ChunkRequest): Promise<ChunkResult> {
  const name = PROVIDER_NAME[req.provider];
  if (req.bytes.byteLength === 0) throw new Error("Transcription audio is empty.");
  if (req.provider === "groq" && req.bytes.byteLength > MAX_UPLOAD_BYTES) {
    throw new Error(`Audio file is too large for Groq (${megabytes(req.bytes.byteLength)} MB). Maximum is 25 MB.`);
  }
  req.onProgress?.("uploading", 0.1);
  const headers: Record<string, string> = { Authorization: `Bearer ${req.apiKey}` };
  if (req.provider === "openrouter") {
    headers["HTTP-Referer"] = MAKER_SITE;
    headers["X-Title"] = "Halvex";
  }
  req.onProgress?.("uploading", 0.35);
  const form = new FormData();
  form.append(
    "file",
    new Blob([req.bytes as BlobPart], { type: "audio/mpeg" }),
    `transcribe-audio-${req.chunk.index + 1}.mp3`,
  );
  form.append("model", req.provider === "groq" ? (req.groqModel ?? DEFAULT_GROQ_MODEL) : OPENROUTER_MODEL);
  form.append("response_format", "verbose_json");
  form.append("timestamp_granularities[]", "word");
  const timeout = AbortSignal.timeout(REQUEST_TIMEOUT_MS);
  const signal = req.signal ? AbortSignal.any([req.signal, timeout]) : timeout;
  let response: Response;
  try {
    response = await (req.fetchFn ?? fetch)(`${req.base.replace(/\/+$/, "")}/audio/transcriptions`, {
      method: "POST",
      headers,
      body: form,
      signal,
    });
  } catch (error) {
    if (req.signal?.aborted) throw abortError();
    throw error;
  }
  req.onProgress?.("waiting", 0.7);
  const body = await response.text();
  if (!response.ok) {
    if (response.status === 401 || response.status === 403)
      throw new Error(`${name} rejected the API key. Check Settings.`);
    if (response.status === 429) throw new Error(`${name} rate limit reached. Try again later.`);
    if (response.status === 413 || /file too large/i.test(body)) {
      throw new Error("Audio file is too large for cloud transcription (Groq limit: 25 MB).");
    }
    throw new Error(`${name} transcription failed (${response.status}): ${body}`);
  }
  const parsed = JSON.parse(body) as { words?: { word: string; start: number; end: number }[]; language?: string };
  req.onProgress?.("waiting", 1);
  if (!Array.isArray(parsed.words) || parsed.words.length === 0)
    throw new Error("Cloud transcription returned no word timestamps.");
  if (!parsed.words.some((w) => Number.isFinite(w.start) && Number.isFinite(w.end))) {
    throw new Error("Cloud transcription returned invalid word timestamps.");
  }
  return {
    words: parsed.words.map((w) => ({
      text: w.word,
      startTime: w.start + req.chunk.startSec,
      endTime: w.end + req.chunk.startSec,
    })),
    language: typeof parsed.language === "string" ? parsed.language : undefined,
  };
}

export function joinChunks(mediaFileId: string, engine: string, chunks: readonly ChunkResult[]): Transcript {
  if (!chunks.length) throw new Error("Cloud transcription returned no chunks.");
  const words = chunks.flatMap((c) => c.words).sort((a, b) => a.startTime - b.startTime);
  return {
    id: crypto.randomUUID(),
    mediaFileId,
    language: chunks.find((c) => c.language)?.language,
    engine,
    segments: words.map((w) => ({ id: crypto.randomUUID(), startTime: w.startTime, endTime: w.endTime, text: w.text })),
    words,
  };
}

// Cloud API keys live in the platform's protected store, one per provider.
export interface CredentialStore {
  get(key: string): Promise<string | null>;
  set(key: string, value: string): Promise<void>;
  delete(key: string): Promise<void>;
}

export const hostCredentials: CredentialStore = {
  get: async (key) => (await hostInvoke<string | null>("secure_credential_get", { key })) ?? null,
  set: async (key, value) => {
    await hostInvoke("secure_credential_set", { key, value });
  },
  delete: async (key) => {
    await hostInvoke("secure_credential_delete", { key });
  },
};

export const keyPreview = (key: string) => (key.length <= 4 ? "••••" : `••••${key.slice(-4)}`);

export function createApiKeys(
  credentials: CredentialStore,
  options: { baseOf?: (p: CloudProvider) => string; fetchFn?: typeof fetch } = {},
) {
  // The same keyring entries as the settings tab's key cards.
  const name = (p: CloudProvider) => credentialKey(p);
  async function read(p: CloudProvider): Promise<{ key: string; updatedAt: string | null } | null> {
    const raw = await credentials.get(name(p));
    if (!raw) return null;
    try {
      const parsed = JSON.parse(raw) as { key?: unknown; updatedAt?: unknown };
      if (typeof parsed.key === "string" && parsed.key.trim()) {
        return { key: parsed.key.trim(), updatedAt: typeof parsed.updatedAt === "string" ? parsed.updatedAt : null };
      }
    } catch {
      // A bare key stored by hand.
      if (raw.trim()) return { key: raw.trim(), updatedAt: null };
    }
    return null;
  }
  const view = (provider: CloudProvider, key: string | null, updatedAt: string | null = null) => ({
    provider,
    isKeyConfigured: key !== null,
    keyPreview: key === null ? null : keyPreview(key),
    updatedAt,
  });
  return {
    async getPublic(p: CloudProvider) {
      const k = await read(p);
      return view(p, k?.key ?? null, k?.updatedAt ?? null);
    },
    async get(p: CloudProvider): Promise<string | null> {
      return (await read(p))?.key ?? null;
    },
    async set(p: CloudProvider, key: string) {
      const trimmed = key.trim();
      if (!trimmed) throw new Error("API key cannot be empty.");
      await credentials.set(name(p), trimmed);
      return view(p, trimmed, null);
    },
    clear: (p: CloudProvider) => credentials.delete(name(p)),
    async validate(p: CloudProvider, key: string): Promise<boolean> {
      const trimmed = key.trim();
      if (!trimmed) return false;
      try {
        const base = (options.baseOf ?? cloudBase)(p).replace(/\/+$/, "");
        const r = await (options.fetchFn ?? fetch)(`${base}/models`, {
          headers: { Authorization: `Bearer ${trimmed}` },
        });
        return r.ok;
      } catch {
        return false;
      }
    },
  };
}

export function cloudBase(p: CloudProvider): string {
  try {
    const stored = globalThis.localStorage?.getItem(CLOUD_BASE_SETTING(p));
    if (stored) return stored;
  } catch {
    // No storage: the published base.
  }
  return DEFAULT_CLOUD_BASES[p];
}

export interface TranscriptCache {
  getRecord(namespace: string, key: string): Promise<unknown>;
  putRecord(namespace: string, key: string, projectId: string, payload: unknown): Promise<unknown>;
}

export interface TranscriptionDeps {
  cache: TranscriptCache;
  apiKeys: { get(p: CloudProvider): Promise<string | null> };
  runNativeJob?: <R>(request: RunNativeJob) => Promise<R>;
  // Compresses [startSec, endSec] of the audio file into a mono MP3.
  compress?: (audioPath: string, chunk: AudioChunk, signal?: AbortSignal) => Promise<Uint8Array>;
  baseOf?: (p: CloudProvider) => string;
  fetchFn?: typeof fetch;
}

const isTranscript = (v: unknown): v is Transcript =>
  typeof v === "object" &&
  v !== null &&
  Array.isArray((v as Transcript).words) &&
  Array.isArray((v as Transcript).segments);

export function createTranscriptionService(deps: TranscriptionDeps) {
  const runJob = deps.runNativeJob ?? defaultRunNativeJob;

  async function store(projectId: string, mediaFileId: string, key: string, transcript: Transcript) {
    await Promise.all([
      deps.cache.putRecord(TRANSCRIPTION_NAMESPACE, `${mediaFileId}:${key}`, projectId, transcript),
      deps.cache.putRecord(TRANSCRIPTION_NAMESPACE, `${mediaFileId}:latest`, projectId, transcript),
    ]);
  }

  async function cached(mediaFileId: string, key: string): Promise<Transcript | null> {
    const v = await deps.cache.getRecord(TRANSCRIPTION_NAMESPACE, `${mediaFileId}:${key}`);
    return isTranscript(v) ? v : null;
  }

  async function transcribeCloud(
    provider: CloudProvider,
    audioPath: string,
    mediaFileId: string,
    o: TranscribeOptions,
  ): Promise<Transcript> {
    const apiKey = await deps.apiKeys.get(provider);
    if (!apiKey) throw new Error(`Configure your ${PROVIDER_NAME[provider]} API key in Settings before transcribing.`);
    let path = audioPath;
    if (o.isolateVocals && !o.vocalsIsolated) {
      const prepared = await runJob<{ audioPath: string }>({
        jobId: createNativeJobId("prepare-audio"),
        startCommand: "start_prepare_transcription_audio",
        args: { request: { audioPath, isolateVocals: true } },
        signal: o.signal,
        onProgress: (p) => o.onProgress?.(p as TranscriptionProgress),
      });
      path = prepared.audioPath;
    }
    checkAbort(o.signal);
    const duration = o.clipStartSec !== undefined && o.clipEndSec !== undefined ? o.clipEndSec - o.clipStartSec : NaN;
    if (!(duration > 0)) throw new Error("Cloud transcription requires a valid clip duration.");
    if (!deps.compress) throw new Error("Cloud audio compression failed to initialize.");
    const plan = chunkPlan(duration);
    o.onProgress?.({ phase: "compressing_audio", chunkIndex: 0, chunkCount: 0, ratio: 0, provider });
    const parts: { chunk: AudioChunk; bytes: Uint8Array }[] = [];
    for (const chunk of plan) {
      checkAbort(o.signal);
      const bytes = await deps.compress(path, chunk, o.signal);
      if (bytes.byteLength > MAX_UPLOAD_BYTES) {
        throw new Error(
          `Compressed audio chunk ${chunk.index + 1}/${plan.length} is still too large for Groq (${megabytes(bytes.byteLength)} MB). Try a shorter clip.`,
        );
      }
      parts.push({ chunk, bytes });
      o.onProgress?.({
        phase: "compressing_audio",
        chunkIndex: chunk.index,
        chunkCount: plan.length,
        ratio: (chunk.index + 1) / plan.length,
        provider,
      });
    }
    if (!parts.length) throw new Error("No cloud audio chunks were prepared.");
    const results: ChunkResult[] = [];
    for (const { chunk, bytes } of parts) {
      checkAbort(o.signal);
      results.push(
        await transcribeChunk({
          provider,
          apiKey,
          base: (deps.baseOf ?? cloudBase)(provider),
          bytes,
          chunk,
          groqModel: o.groqModel,
          signal: o.signal,
          fetchFn: deps.fetchFn,
          onProgress: (phase, r) =>
            o.onProgress?.({
              phase,
              chunkIndex: chunk.index,
              chunkCount: parts.length,
              ratio: (chunk.index + r) / parts.length,
              provider,
            }),
        }),
      );
    }
    return joinChunks(mediaFileId, ENGINE_LABEL[provider], results);
  }

  async function transcribeLocal(
    engine: "parakeet" | "whisper",
    audioPath: string,
    mediaFileId: string,
    o: TranscribeOptions,
  ): Promise<Transcript> {
    checkAbort(o.signal);
    const language = o.language ?? (engine === "parakeet" ? "pl" : undefined);
    const result = await runJob<{ segments?: Segment[]; words?: Word[]; language?: string }>({
      jobId: createNativeJobId(engine),
      startCommand: engine === "parakeet" ? "start_parakeet_transcription" : "start_whisper_transcription",
      args: { request: { audioPath, language, isolateVocals: o.isolateVocals === true && !o.vocalsIsolated } },
      signal: o.signal,
      onProgress: (p) => o.onProgress?.(p as TranscriptionProgress),
    });
    return {
      id: crypto.randomUUID(),
      mediaFileId,
      language: result.language ?? language,
      engine: ENGINE_LABEL[engine],
      segments: Array.isArray(result.segments) ? result.segments : [],
      words: Array.isArray(result.words) ? result.words : [],
    };
  }

  return {
    async transcribe(
      audioPath: string | null,
      mediaFileId: string,
      projectId: string,
      options: TranscribeOptions = {},
    ): Promise<Transcript> {
      const engine = options.engine ?? "parakeet";
      const key = rangeKey({ ...options, engine });
      const hit = await cached(mediaFileId, key).catch(() => null);
      if (hit) return hit;
      if (!audioPath) throw new Error("Local transcription audio is unavailable. Try selecting the clip range again.");
      const transcript = isCloudEngine(engine)
        ? await transcribeCloud(engine, audioPath, mediaFileId, options)
        : await transcribeLocal(engine, audioPath, mediaFileId, options);
      await store(projectId, mediaFileId, key, transcript);
      return transcript;
    },
    async getTranscription(mediaFileId: string, options?: RangeOptions): Promise<Transcript> {
      const found = await cached(mediaFileId, options ? rangeKey(options) : "latest");
      if (!found) throw new Error(`No local transcription for media ${mediaFileId}.`);
      return found;
    },
    async saveFrontendTranscription(input: {
      projectId: string;
      mediaFileId: string;
      language?: string;
      segments: Segment[];
      words: Word[];
    }) {
      const record: Transcript = {
        id: crypto.randomUUID(),
        mediaFileId: input.mediaFileId,
        language: input.language,
        engine: "parakeet_local",
        segments: input.segments,
        words: input.words,
      };
      await store(input.projectId, input.mediaFileId, "full:parakeet_local", record);
      return record;
    },
  };
}
export type TranscriptionService = ReturnType<typeof createTranscriptionService>;
