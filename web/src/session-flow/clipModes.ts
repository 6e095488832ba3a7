// The three clip lists of a session, their stored form, and the live pick-up
// of clips that an agent writes into the AI list.
import type { ClipSourceMode } from "../session/record";
import { isObject } from "../shared/records";

export const CLIPS_NAMESPACE = "trovel-clips";
export const COLLAGE_NAMESPACE = "trovel-collage-regions";
export const AI_POLL_INTERVAL_MS = 500;
export const CLIP_MODES: readonly { mode: ClipSourceMode; label: string }[] = [
  { mode: "auto-parts", label: "Auto-parts" },
  { mode: "ai", label: "MCP" },
  { mode: "manual", label: "Manual" },
];

export interface ClipSegmentPayload {
  orderIndex: number;
  startSec: number;
  endSec: number;
  wordStartIdx?: number;
  wordEndIdx?: number;
}

export interface ClipPayload {
  readonly index: number;
  readonly startSec: number;
  readonly endSec: number;
  readonly label?: string;
  readonly segments: readonly ClipSegmentPayload[];
}

export const clipsKey = (projectId: string, mode: ClipSourceMode) => `${projectId}:${mode}`;

const num = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

// Stored lists are written by another process too: anything malformed is
// dropped entry by entry. The page tells clips apart by number, so a number
// that a list holds more than once (agents of earlier builds numbered an
// append from the count of clips, repeating a number freed by a delete) is
// kept by its first clip in stored order, and each later one takes the next
// number past the list's highest: every clip stays reachable, and the same
// list always reads the same way.
export function readStoredClips(value: unknown): ClipPayload[] {
  const out = readStoredEntries(value);
  const seen = new Set<number>();
  let next = out.reduce((m, c) => Math.max(m, c.index), -1) + 1;
  const renumbered = out.map((c) => {
    const index = seen.has(c.index) ? next++ : c.index;
    seen.add(index);
    return index === c.index ? c : { ...c, index };
  });
  return renumbered.sort((a, b) => a.index - b.index);
}

function readStoredEntries(value: unknown): ClipPayload[] {
  if (!Array.isArray(value)) return [];
  const out: ClipPayload[] = [];
  for (const c of value) {
    if (!isObject(c) || !num(c.index) || !num(c.startSec) || !num(c.endSec)) continue;
    const segments = Array.isArray(c.segments)
      ? c.segments
          .filter(isObject)
          .filter((s) => num(s.startSec) && num(s.endSec))
          .map((s, i) => ({
            orderIndex: num(s.orderIndex) ? s.orderIndex : i,
            startSec: s.startSec as number,
            endSec: s.endSec as number,
            ...(num(s.wordStartIdx) ? { wordStartIdx: s.wordStartIdx } : {}),
            ...(num(s.wordEndIdx) ? { wordEndIdx: s.wordEndIdx } : {}),
          }))
      : [];
    out.push({
      index: c.index,
      startSec: c.startSec,
      endSec: c.endSec,
      ...(typeof c.label === "string" ? { label: c.label } : {}),
      segments,
    });
  }
  return out;
}

const part = (v: number | undefined) => (v === undefined ? "" : String(v));

export function clipFingerprint(clip: ClipPayload): string {
  const segments = clip.segments
    .map((s) => [s.orderIndex, part(s.wordStartIdx), part(s.wordEndIdx), s.startSec, s.endSec].join(":"))
    .join("|");
  return [clip.index, clip.label ?? "", clip.startSec, clip.endSec, segments].join("\u0000");
}

export function sameStoredClips(a: readonly ClipPayload[], b: readonly ClipPayload[]): boolean {
  return a.length === b.length && a.every((c, i) => clipFingerprint(c) === clipFingerprint(b[i]));
}

// After deleting index `deleted` while `current` was active.
export function activeAfterDelete(deleted: number, current: number, remaining: readonly { index: number }[]): number {
  const sorted = [...remaining].sort((a, b) => a.index - b.index);
  if (!sorted.length) return 0;
  if (current !== deleted && sorted.some((c) => c.index === current)) return current;
  return (sorted.find((c) => c.index > deleted) ?? sorted[sorted.length - 1]).index;
}

// The active index after a list is shown: kept when present, else the first.
export function keepOrFirst(current: number, list: readonly { index: number }[]): number {
  if (list.some((c) => c.index === current)) return current;
  return list.length ? Math.min(...list.map((c) => c.index)) : 0;
}

export function clipCountText(n: number): string {
  return `Review ${n} ${n === 1 ? "clip" : "clips"}, then render`;
}

export function aiFooterText(n: number): string {
  return n > 0
    ? `${n} AI ${n === 1 ? "clip" : "clips"}, updates live (~0.5s) when an agent calls patch_ai_clips.`
    : "Ask your MCP agent to call get_project_transcript, then patch_ai_clips. No login required.";
}

export interface AiPollerOptions {
  read: () => Promise<unknown>;
  // The list the page last wrote or applied.
  lastStored: () => readonly ClipPayload[];
  ready: () => boolean;
  // The list as read, and the record's payload as it came.
  apply: (stored: ClipPayload[], payload: unknown) => void;
  // Counts the page's own writes of the list: a read that began before one
  // of them may hold the list from before it, and is dropped.
  writes?: () => number;
  onError?: (error: unknown) => void;
  interval?: number;
}

// Reads the AI list at once and then on every tick; a read never overlaps
// another, and an unchanged list (by fingerprint) changes nothing.
export function startAiPoller(options: AiPollerOptions): () => void {
  let inFlight = false;
  let stopped = false;
  async function poll() {
    if (inFlight || stopped || !options.ready()) return;
    inFlight = true;
    try {
      const writes = options.writes?.();
      const payload = await options.read();
      if (stopped || options.writes?.() !== writes) return;
      const stored = readStoredClips(payload);
      if (!sameStoredClips(stored, options.lastStored())) options.apply(stored, payload);
    } catch (error) {
      options.onError?.(error);
    } finally {
      inFlight = false;
    }
  }
  void poll();
  const timer = setInterval(() => void poll(), options.interval ?? AI_POLL_INTERVAL_MS);
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}

// A clip's content without its number.
const contentFingerprint = (clip: ClipPayload) => clipFingerprint({ ...clip, index: 0 });

// A change the user made to a stored list, as clips taken out and clips put
// in (by fingerprint), so that it can be made again on a list that another
// writer changed meanwhile: what the other writer added stays. A clip taken
// out is found again by its number and content, else (its number given anew
// when the list is read, see readStoredClips) by its content alone; one
// clip is taken out for each the user took out, never more.
export function listChange(
  before: readonly ClipPayload[],
  after: readonly ClipPayload[],
): (list: readonly ClipPayload[]) => ClipPayload[] {
  const kept = new Set(after.map(clipFingerprint));
  const had = new Set(before.map(clipFingerprint));
  const removed = before.filter((c) => !kept.has(clipFingerprint(c)));
  const added = after.filter((c) => !had.has(clipFingerprint(c)));
  return (list) => {
    const left = [...list];
    for (const r of removed) {
      const exact = left.findIndex((c) => clipFingerprint(c) === clipFingerprint(r));
      const at = exact >= 0 ? exact : left.findIndex((c) => contentFingerprint(c) === contentFingerprint(r));
      if (at >= 0) left.splice(at, 1);
    }
    return [...left, ...added].sort((a, b) => a.index - b.index);
  };
}
