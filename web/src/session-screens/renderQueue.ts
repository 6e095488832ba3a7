// The numbers of the render queue: which outputs a selection renders, the
// Render button's text, each output's status, the saved selection and the
// signature that tells whether a clip would render the same again.
import { normaliseFormatId, findFormat, OUTPUT_FORMATS, type FormatId } from "../session/formats";

export type Selection = ReadonlyMap<number, readonly FormatId[]>;
// clip index -> format id -> export time
export type ExistingExports = ReadonlyMap<number, ReadonlyMap<string, string>>;

export const renderKey = (clipIndex: number, formatId: string): string => `${clipIndex}:${formatId}`;

export type HeaderState = "off" | "on" | "mixed";

export interface SelectionSummary {
  perFormat: Map<FormatId, { count: number; header: HeaderState; exportedEverywhere: boolean }>;
  toRender: number;
  clipsWithFormats: number;
  exported: number;
}

export function summariseSelection(
  clipIndices: readonly number[],
  selection: Selection,
  existing: ExistingExports,
  skipExisting: boolean,
): SelectionSummary {
  const perFormat = new Map<FormatId, { count: number; header: HeaderState; exportedEverywhere: boolean }>();
  for (const f of OUTPUT_FORMATS) {
    const selecting = clipIndices.filter((c) => selection.get(c)?.includes(f.id));
    const count = selecting.length;
    perFormat.set(f.id, {
      count,
      header: count === 0 ? "off" : count === clipIndices.length ? "on" : "mixed",
      exportedEverywhere: count > 0 && selecting.every((c) => existing.get(c)?.has(f.id)),
    });
  }
  let toRender = 0;
  let clipsWithFormats = 0;
  let exported = 0;
  for (const c of clipIndices) {
    let own = 0;
    for (const id of selection.get(c) ?? []) {
      const exists = existing.get(c)?.has(id) ?? false;
      if (exists) exported++;
      if (!(skipExisting && exists)) own++;
    }
    toRender += own;
    if (own > 0) clipsWithFormats++;
  }
  return { perFormat, toRender, clipsWithFormats, exported };
}

export function renderButtonLabel(
  s: SelectionSummary,
  skipExisting: boolean,
  rendering: boolean,
): { text: string; disabled: boolean } {
  if (rendering) return { text: "Rendering…", disabled: true };
  if (s.toRender === 0)
    return {
      text: skipExisting && s.exported > 0 ? "All selected outputs already exported" : "Render",
      disabled: true,
    };
  const clips = `${s.clipsWithFormats} ${s.clipsWithFormats === 1 ? "clip" : "clips"}`;
  const outputs = `${s.toRender} ${s.toRender === 1 ? "output" : "outputs"}`;
  const skipped = skipExisting && s.exported > 0 ? ` (${s.exported} skipped)` : "";
  return { text: `Render ${clips} • ${outputs}${skipped}`, disabled: false };
}

export type ClipRenderStatus = "idle" | "waiting" | "queued" | "rendering" | "done" | "error";
export type OutputStatus = "done" | "rendering" | "error" | "queued" | "starting" | "waiting";

export function outputStatus(
  clipStatus: ClipRenderStatus | undefined,
  progress: number | null | undefined,
): OutputStatus {
  if (progress === 1) return "done";
  // A failed clip's outputs stop where they were: their last progress is
  // no render going on.
  if (clipStatus === "error") return "error";
  if (typeof progress === "number") return "rendering";
  if (clipStatus === "queued") return "queued";
  if (clipStatus === "rendering") return "starting";
  return "waiting";
}

export function outputStatusText(status: OutputStatus, progress: number | null | undefined): string {
  switch (status) {
    case "done":
      return "Done";
    case "rendering":
      return progress! > 0 ? `${Math.round(progress! * 100)}%` : "Rendering…";
    case "error":
      return "Failed";
    case "queued":
      return "Queued";
    case "starting":
      return "Preparing…";
    default:
      return "Waiting";
  }
}

// Mean progress over every selected output; a missing value counts 0.
export function overallProgress(keys: readonly string[], progress: Readonly<Record<string, number | null>>): number {
  if (keys.length === 0) return 0;
  return keys.reduce((sum, k) => sum + (progress[k] ?? 0), 0) / keys.length;
}

export const LAST_FORMATS_KEY = "trovel:last-render-queue-formats:v1";

// A stored selection made safe: whole clip numbers (of the given clips),
// known format ids through their aliases, no duplicates; a list emptied by
// the cleaning goes, an explicitly empty one stays.
export function cleanStoredSelection(raw: unknown, clipIndices?: readonly number[]): Map<number, FormatId[]> {
  const out = new Map<number, FormatId[]>();
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return out;
  const allowed = clipIndices ? new Set(clipIndices) : null;
  for (const [key, value] of Object.entries(raw as Record<string, unknown>)) {
    if (!/^\d+$/.test(key)) continue;
    const index = Number(key);
    if (!Number.isSafeInteger(index) || (allowed && !allowed.has(index)) || !Array.isArray(value)) continue;
    const ids: FormatId[] = [];
    for (const v of value) {
      if (typeof v !== "string") continue;
      const f = findFormat(normaliseFormatId(v));
      if (f && !ids.includes(f.id)) ids.push(f.id);
    }
    if (ids.length > 0 || value.length === 0) out.set(index, ids);
  }
  return out;
}

export function selectionForStorage(selection: Selection, clipIndices: readonly number[]): Record<string, FormatId[]> {
  const out: Record<string, FormatId[]> = {};
  for (const c of clipIndices) out[String(c)] = [...(selection.get(c) ?? [])];
  return out;
}

// The formats the next session starts with: those common to every non-empty
// list, else their union.
export function lastQueueFormats(selection: Selection, clipIndices: readonly number[]): FormatId[] {
  const lists = clipIndices.map((c) => selection.get(c) ?? []).filter((l) => l.length > 0);
  if (lists.length === 0) return [];
  const inCatalogue = (ids: Set<FormatId>) => OUTPUT_FORMATS.map((f) => f.id).filter((id) => ids.has(id));
  const common = new Set(lists[0].filter((id) => lists.every((l) => l.includes(id))));
  const same = lists.every((l) => l.length === common.size);
  return inCatalogue(same ? common : new Set(lists.flat()));
}

export function orderByCatalogue(ids: readonly string[]): FormatId[] {
  return OUTPUT_FORMATS.map((f) => f.id).filter((id) => ids.includes(id));
}

// The published 53-bit string hash.
export function cyrb53(text: string, seed = 0): number {
  let h1 = 0xdeadbeef ^ seed;
  let h2 = 0x41c6ce57 ^ seed;
  for (let i = 0; i < text.length; i++) {
    const ch = text.charCodeAt(i);
    h1 = Math.imul(h1 ^ ch, 2654435761);
    h2 = Math.imul(h2 ^ ch, 1597334677);
  }
  h1 = Math.imul(h1 ^ (h1 >>> 16), 2246822507);
  h1 ^= Math.imul(h2 ^ (h2 >>> 13), 3266489909);
  h2 = Math.imul(h2 ^ (h2 >>> 16), 2246822507);
  h2 ^= Math.imul(h1 ^ (h1 >>> 13), 3266489909);
  return 4294967296 * (2097151 & h2) + (h1 >>> 0);
}

export interface SignatureInput {
  captions: unknown;
  branding: unknown;
  audio: unknown;
  quality: string;
  resolutionCap: string;
  segments: readonly { startSec: number; endSec: number }[];
  words: readonly { text: string; start: number; end: number; deleted?: boolean }[];
  captionGroups: unknown;
  disabledRegionIds: readonly string[];
  analysis: {
    analyzerVersion?: string;
    layoutTracks?: Record<string, { samples?: readonly unknown[] } | readonly unknown[] | undefined>;
  } | null;
}

// The samples of one layout track: a track is `{targetAspectRatio, samples}`.
const sampleCount = (t: { samples?: readonly unknown[] } | readonly unknown[] | undefined) =>
  Array.isArray(t) ? t.length : ((t as { samples?: readonly unknown[] } | undefined)?.samples?.length ?? 0);

export function renderSignature(s: SignatureInput): string {
  const tracks = s.analysis?.layoutTracks;
  const analysisKey =
    !tracks || Object.keys(tracks).length === 0
      ? "none"
      : `${s.analysis?.analyzerVersion ?? ""}|${Object.values(tracks).reduce((n: number, t) => n + sampleCount(t), 0)}`;
  const json = JSON.stringify([
    s.captions,
    s.branding,
    s.audio,
    s.quality,
    s.resolutionCap,
    s.segments.map((g) => [g.startSec, g.endSec]),
    s.words.length ? s.words.map((w) => [w.text, w.start, w.end, w.deleted === true]) : s.captionGroups,
    [...s.disabledRegionIds].sort().join(","),
    analysisKey,
  ]);
  return cyrb53(json).toString(36);
}

export interface ExportEntryLike {
  id: string;
  clipIndex: number;
  formatId: string;
  exportedAt: string;
  clipStartSec?: number | null;
  clipEndSec?: number | null;
  renderSignature?: string | null;
  isMissing?: boolean;
}

// Which outputs already exist for the clips as they are now.
export function existingExports(
  history: readonly ExportEntryLike[],
  clips: readonly { index: number; startSec: number; endSec: number; signature: string }[],
): Map<number, Map<string, string>> {
  const out = new Map<number, Map<string, string>>();
  for (const e of history) {
    if (e.isMissing) continue;
    for (const c of clips) {
      const belongs = e.renderSignature
        ? e.renderSignature === c.signature
        : e.clipStartSec != null &&
          e.clipEndSec != null &&
          Math.abs(e.clipStartSec - c.startSec) <= 0.05 &&
          Math.abs(e.clipEndSec - c.endSec) <= 0.05;
      if (!belongs) continue;
      let m = out.get(c.index);
      if (!m) out.set(c.index, (m = new Map()));
      const prev = m.get(e.formatId);
      if (!prev || prev < e.exportedAt) m.set(e.formatId, e.exportedAt);
    }
  }
  return out;
}
