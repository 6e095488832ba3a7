// The user's clip settings: defaults, the tolerant reading and merging of
// stored copies, and where the global and per-project copies live.
import { z } from "zod";
import {
  DEFAULT_CAPTION_PRESET_ID,
  isCaptionPresetId,
  resolveCaptionPresetId,
  RETIRED_PRESET_ALIASES,
} from "../captions/presets";
import { DEFAULT_FORMAT_IDS, normaliseFormatIds } from "./formats";
import { isObject } from "../shared/records";

const POSITIONS = ["top", "center", "bottom"] as const;
const SIZES = ["extra-small", "small", "medium", "large"] as const;
const QUALITIES = ["draft", "standard", "high"] as const;
const CAPS = ["source", "1080p", "720p"] as const;
const ENGINES = ["parakeet", "whisper", "groq", "openrouter"] as const;
const ISOLATE = ["on", "off"] as const;
const GROQ_MODELS = ["whisper-large-v3-turbo", "whisper-large-v3"] as const;
const BRANDING_KINDS = ["logo", "text", "off"] as const;

export interface Settings {
  captions: {
    enabled: boolean;
    presetId: string;
    position: (typeof POSITIONS)[number];
    size: (typeof SIZES)[number];
    wordsPerGroup: number;
  };
  formats: {
    enabledFormatIds: string[];
    quality: (typeof QUALITIES)[number];
    resolutionCap: (typeof CAPS)[number];
    filenameTemplate: string;
    skipExisting: boolean;
  };
  audio: {
    mute: boolean;
    fadeInSec: number;
    fadeOutSec: number;
    normalize: boolean;
    normalizePreset: string;
    peakCeiling: number;
  };
  transcription: {
    engine: (typeof ENGINES)[number];
    isolateVocals: (typeof ISOLATE)[number];
    groqModel: (typeof GROQ_MODELS)[number];
  };
  publish: { fillMetadataAgentPrompt: string };
  branding: {
    kind: (typeof BRANDING_KINDS)[number];
    imagePath: string | null;
    offsetX: number;
    offsetY: number;
    opacity: number;
    logoWidthRatio: number;
    text: string;
  };
  lastDurationPresetSec: number;
}

export function defaultSettings(): Settings {
  return {
    captions: {
      enabled: true,
      presetId: DEFAULT_CAPTION_PRESET_ID,
      position: "bottom",
      size: "medium",
      wordsPerGroup: 4,
    },
    formats: {
      enabledFormatIds: [...DEFAULT_FORMAT_IDS],
      quality: "standard",
      resolutionCap: "source",
      filenameTemplate: "{name}-clip-{clip}-{platform}",
      skipExisting: true,
    },
    audio: {
      mute: false,
      fadeInSec: 0,
      fadeOutSec: 0,
      normalize: false,
      normalizePreset: "streaming",
      peakCeiling: -1,
    },
    transcription: { engine: "parakeet", isolateVocals: "on", groqModel: "whisper-large-v3-turbo" },
    publish: { fillMetadataAgentPrompt: "" },
    branding: { kind: "off", imagePath: null, offsetX: 1, offsetY: 0, opacity: 1, logoWidthRatio: 0.18, text: "" },
    lastDurationPresetSec: 60,
  };
}

// Shape of a stored record: every part optional, present parts well typed.
const storedShape = z
  .object({
    captions: z
      .object({
        enabled: z.boolean(),
        presetId: z.string(),
        position: z.enum(POSITIONS),
        size: z.enum(SIZES),
        wordsPerGroup: z.number(),
      })
      .partial(),
    formats: z
      .object({
        enabledFormatIds: z.array(z.string()),
        quality: z.enum(QUALITIES),
        resolutionCap: z.enum(CAPS),
        filenameTemplate: z.string(),
        skipExisting: z.boolean(),
      })
      .partial(),
    audio: z
      .object({
        mute: z.boolean(),
        fadeInSec: z.number(),
        fadeOutSec: z.number(),
        normalize: z.boolean(),
        normalizePreset: z.string(),
        peakCeiling: z.number(),
      })
      .partial(),
    transcription: z
      .object({ engine: z.enum(ENGINES), isolateVocals: z.enum(ISOLATE), groqModel: z.enum(GROQ_MODELS) })
      .partial(),
    publish: z.object({ fillMetadataAgentPrompt: z.string() }).partial(),
    branding: z
      .object({
        kind: z.enum(BRANDING_KINDS),
        imagePath: z.string().nullable(),
        offsetX: z.number(),
        offsetY: z.number(),
        opacity: z.number(),
        logoWidthRatio: z.number(),
        text: z.string(),
      })
      .partial(),
    lastDurationPresetSec: z.number(),
  })
  .partial()
  .loose();

export type StoredSettings = z.infer<typeof storedShape>;

export function checkStoredSettings(value: unknown): StoredSettings | null {
  const r = storedShape.safeParse(value);
  return r.success ? r.data : null;
}

type Loose = Record<string, unknown> | undefined;
const oneOf = <T extends string>(values: readonly T[], v: unknown, base: T): T =>
  values.includes(v as T) ? (v as T) : base;
const clampTo = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const isNum = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

export function normaliseBranding(base: Settings["branding"], stored: unknown): Settings["branding"] {
  if (!isObject(stored)) return base;
  return {
    kind: oneOf(BRANDING_KINDS, stored.kind, base.kind),
    imagePath: !("imagePath" in stored)
      ? base.imagePath
      : typeof stored.imagePath === "string" && stored.imagePath !== ""
        ? stored.imagePath
        : null,
    offsetX: isNum(stored.offsetX) ? clampTo(stored.offsetX, 0, 1) : base.offsetX,
    offsetY: isNum(stored.offsetY) ? clampTo(stored.offsetY, 0, 1) : base.offsetY,
    opacity: isNum(stored.opacity) ? clampTo(stored.opacity, 0, 1) : base.opacity,
    logoWidthRatio: isNum(stored.logoWidthRatio) ? clampTo(stored.logoWidthRatio, 0.1, 0.4) : base.logoWidthRatio,
    text: typeof stored.text === "string" ? stored.text : base.text,
  };
}

export function mergeSettings(base: Settings, stored: unknown): Settings {
  if (!isObject(stored)) return base;
  const c = stored.captions as Loose;
  const f = stored.formats as Loose;
  const a = stored.audio as Loose;
  const t = stored.transcription as Loose;
  const p = stored.publish as Loose;
  const presetKnown = (v: unknown) =>
    isCaptionPresetId(v) || (typeof v === "string" && Object.prototype.hasOwnProperty.call(RETIRED_PRESET_ALIASES, v));
  const formats = { ...base.formats, ...(isObject(f) ? f : {}) } as Settings["formats"];
  const storedIds =
    isObject(f) && Array.isArray(f.enabledFormatIds) && f.enabledFormatIds.length > 0
      ? (f.enabledFormatIds as string[])
      : base.formats.enabledFormatIds;
  formats.enabledFormatIds = normaliseFormatIds(storedIds);
  formats.skipExisting =
    isObject(f) && typeof f.skipExisting === "boolean" ? f.skipExisting : base.formats.skipExisting;
  return {
    captions: {
      enabled: isObject(c) && typeof c.enabled === "boolean" ? c.enabled : base.captions.enabled,
      presetId: isObject(c) && presetKnown(c.presetId) ? resolveCaptionPresetId(c.presetId) : base.captions.presetId,
      position: oneOf(POSITIONS, isObject(c) ? c.position : undefined, base.captions.position),
      size: oneOf(SIZES, isObject(c) ? c.size : undefined, base.captions.size),
      wordsPerGroup:
        isObject(c) && isNum(c.wordsPerGroup)
          ? clampTo(Math.round(c.wordsPerGroup), 1, 5)
          : base.captions.wordsPerGroup,
    },
    formats,
    audio: { ...base.audio, ...(isObject(a) ? (a as Partial<Settings["audio"]>) : {}) },
    transcription: {
      engine: oneOf(ENGINES, isObject(t) ? t.engine : undefined, base.transcription.engine),
      isolateVocals: oneOf(ISOLATE, isObject(t) ? t.isolateVocals : undefined, base.transcription.isolateVocals),
      groqModel: oneOf(GROQ_MODELS, isObject(t) ? t.groqModel : undefined, base.transcription.groqModel),
    },
    publish: {
      fillMetadataAgentPrompt:
        isObject(p) && typeof p.fillMetadataAgentPrompt === "string"
          ? p.fillMetadataAgentPrompt
          : base.publish.fillMetadataAgentPrompt,
    },
    branding: normaliseBranding(base.branding, stored.branding),
    lastDurationPresetSec:
      "lastDurationPresetSec" in stored && stored.lastDurationPresetSec !== undefined
        ? (stored.lastDurationPresetSec as number)
        : base.lastDurationPresetSec,
  };
}

export const GLOBAL_SETTINGS_KEY = "trovel:settings:v2";
export const TRANSCRIPT_HINTS_KEY = "trovel:transcript-edit-hints:v1";
export const PROJECT_SETTINGS_NAMESPACE = "trovel-settings";
export const RENDER_QUEUE_NAMESPACE = "trovel-render-queue";
export const MIN_CLIP_RANGE_SEC = 3;

const storage = (): Storage | null => {
  try {
    return typeof localStorage !== "undefined" ? localStorage : null;
  } catch {
    return null;
  }
};

// The one store of the application-wide settings: every reader takes them
// from here and every writer writes through here, which tells the
// subscribers. The snapshot is kept per stored text, so a reader always sees
// what is stored, also after a write made while it was not listening.
const settingsListeners = new Set<() => void>();
let cached: { text: string | null; settings: Readonly<Settings> } | null = null;

export function storedSettingsText(): string | null {
  try {
    return storage()?.getItem(GLOBAL_SETTINGS_KEY) ?? null;
  } catch {
    return null;
  }
}

function parseSettings(text: string | null): Settings {
  try {
    if (text == null) return defaultSettings();
    const stored = checkStoredSettings(JSON.parse(text));
    if (!stored) return defaultSettings();
    const merged = mergeSettings(defaultSettings(), stored);
    merged.formats.enabledFormatIds = normaliseFormatIds(merged.formats.enabledFormatIds);
    return merged;
  } catch {
    return defaultSettings();
  }
}

// The stored settings as one object that stays the same until they change.
export function globalSettings(): Readonly<Settings> {
  const text = storedSettingsText();
  if (!cached || cached.text !== text) cached = { text, settings: parseSettings(text) };
  return cached.settings;
}

// Called after every write, here or in another window of the program.
export function subscribeGlobalSettings(listener: () => void): () => void {
  if (settingsListeners.size === 0 && typeof window !== "undefined") window.addEventListener("storage", onStorage);
  settingsListeners.add(listener);
  return () => {
    settingsListeners.delete(listener);
    if (settingsListeners.size === 0 && typeof window !== "undefined") window.removeEventListener("storage", onStorage);
  };
}

function onStorage(e: StorageEvent) {
  if (e.key === null || e.key === GLOBAL_SETTINGS_KEY) settingsListeners.forEach((l) => l());
}

// Stores the settings text and tells every subscriber.
export function writeSettingsText(text: string): void {
  try {
    storage()?.setItem(GLOBAL_SETTINGS_KEY, text);
  } catch {
    // Storage that refuses writes keeps the previous copy.
  }
  settingsListeners.forEach((l) => l());
}

// A copy of the stored settings that the caller may change.
export function loadGlobalSettings(): Settings {
  return structuredClone(globalSettings()) as Settings;
}

export function saveGlobalSettings(settings: Settings): void {
  writeSettingsText(JSON.stringify(settings));
}

export function setTranscriptionEngine(engine: Settings["transcription"]["engine"]): void {
  const s = loadGlobalSettings();
  s.transcription.engine = engine;
  saveGlobalSettings(s);
}

export function setGroqModel(model: Settings["transcription"]["groqModel"]): void {
  const s = loadGlobalSettings();
  s.transcription.groqModel = model;
  saveGlobalSettings(s);
}

// The local store's record calls, as the project and record commands answer them.
export interface RecordStore {
  getRecord(namespace: string, key: string): Promise<unknown>;
  putRecord(namespace: string, key: string, projectId: string, payload: unknown): Promise<void>;
}

export async function loadProjectSettings(store: RecordStore, projectId: string): Promise<Settings> {
  let stored: unknown;
  try {
    stored = (await store.getRecord(PROJECT_SETTINGS_NAMESPACE, projectId)) ?? {};
  } catch {
    stored = {};
  }
  const checked = checkStoredSettings(stored) ?? {};
  const merged = mergeSettings(defaultSettings(), checked);
  merged.transcription = loadGlobalSettings().transcription;
  return merged;
}

export function saveProjectSettings(store: RecordStore, projectId: string, settings: Settings): Promise<void> {
  return store.putRecord(PROJECT_SETTINGS_NAMESPACE, projectId, projectId, settings);
}

export async function loadRenderQueueSelections(
  store: RecordStore,
  projectId: string,
): Promise<Record<string, unknown>> {
  try {
    const v = await store.getRecord(RENDER_QUEUE_NAMESPACE, projectId);
    return isObject(v) ? v : {};
  } catch {
    return {};
  }
}

export function saveRenderQueueSelections(
  store: RecordStore,
  projectId: string,
  selections: Record<string, unknown>,
): Promise<void> {
  return store.putRecord(RENDER_QUEUE_NAMESPACE, projectId, projectId, selections);
}

export interface TranscriptHints {
  coachSeen: boolean;
  used: boolean;
}

export function loadTranscriptHints(): TranscriptHints {
  try {
    const v: unknown = JSON.parse(storage()?.getItem(TRANSCRIPT_HINTS_KEY) ?? "null");
    return { coachSeen: isObject(v) && v.coachSeen === true, used: isObject(v) && v.used === true };
  } catch {
    return { coachSeen: false, used: false };
  }
}

export function saveTranscriptHints(hints: TranscriptHints): void {
  try {
    storage()?.setItem(TRANSCRIPT_HINTS_KEY, JSON.stringify(hints));
  } catch {
    // Ignored like every other refused storage write.
  }
}
