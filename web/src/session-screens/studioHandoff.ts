// Handing one clip to the web editor: a manifest of the clip (format, size,
// segments, visible words, caption groups and settings, a frame track of crop
// panels), a short studio clip cut around it, a thumbnail pack, the manifest
// staged in the project's data folder, and the editor's page opened with the
// local port that serves the staged files.
import { groupCaptionWords, trimOverlappingGroups, type CaptionGroup, type TimedWord } from "../captions/words";
import { captionPreset } from "../captions/presets";
import type { RenderSchema } from "../reframe/framing";
import { panelLayout } from "../render/compose";
import type { Segment } from "../timeline/clipTime";
import { findFormat, outputSizeOf, type OutputFormat } from "../session/formats";
import type { Settings } from "../session/settings";
import { TRIMMED_CLIP } from "../shared/project-files";
import type { CommandName } from "../host/commands";

interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface FrameTrackEntry {
  t: number;
  panels: { source: Rect; destination: Rect }[];
  cut?: boolean;
}

export interface StudioManifest {
  version: 2;
  createdAt: string;
  formatId: string;
  aspectId: string;
  width: number;
  height: number;
  aspectRatio: number;
  sourceVideoFileName: string;
  manifestFileName: string;
  totalDurationSec: number;
  segments: { startSec: number; endSec: number }[];
  words: { text: string; start: number; end: number }[];
  captionGroups: { start: number; end: number; words: { text: string; start: number; end: number }[] }[];
  caption: { enabled: boolean; presetId: string; wordsPerGroup: number; position: string; size: string };
  frameTrack: FrameTrackEntry[];
  thumbnails?: { indexFileName: string; packFileName: string; intervalSec: number; height: number; count: number };
}

export interface ManifestInput {
  clip: {
    startSec: number;
    endSec: number;
    segments: readonly Segment[];
    words: readonly TimedWord[];
    captionGroups: readonly CaptionGroup[];
  };
  settings: Pick<Settings, "captions" | "formats">;
  analysis: RenderSchema | null;
  disabledRegionIds: ReadonlySet<string>;
  contextGroups?: readonly CaptionGroup[];
  sourceSize: { width: number; height: number };
  preferredFormatId?: string;
  videoFileName?: string;
  now?: Date;
}

export function chooseStudioFormat(preferred: string | undefined, enabled: readonly string[]): OutputFormat {
  const known = enabled.map((id) => findFormat(id)).filter((f): f is OutputFormat => !!f);
  return (
    (preferred ? findFormat(preferred) : undefined) ??
    known.find((f) => f.aspectId === "9-16") ??
    known[0] ??
    findFormat("vertical-short")!
  );
}

const EPS_T = 0.0001;

// Times of the frame track over the segments: every 0.1 s, each segment's
// end, the layout samples inside it and just before each cut.
export function frameTrackTimes(
  segments: readonly Segment[],
  sampleTimes: readonly number[],
  cutTimes: readonly number[],
): number[] {
  const times: number[] = [];
  for (const s of segments) {
    for (let k = 0; s.startSec + k * 0.1 < s.endSec - 1e-9; k++) times.push(s.startSec + k * 0.1);
    times.push(s.endSec);
    for (const t of sampleTimes) if (t >= s.startSec && t <= s.endSec) times.push(t);
    for (const t of cutTimes) if (t >= s.startSec && t <= s.endSec) times.push(t - 0.001);
  }
  times.sort((a, b) => a - b);
  const out: number[] = [];
  for (const t of times) if (out.length === 0 || t - out[out.length - 1] > EPS_T) out.push(t);
  return out;
}

function trackSamples(
  analysis: RenderSchema | null,
  format: OutputFormat,
): { t: number; mode?: string; cut?: boolean }[] {
  if (!analysis) return [];
  const tracks = analysis.layoutTracks as Record<
    string,
    { samples?: { t: number; mode?: string; cut?: boolean }[] } | undefined
  >;
  const track = tracks[format.aspectId] ?? tracks[format.id] ?? tracks["default"];
  return [...(track?.samples ?? [])].sort((a, b) => a.t - b.t);
}

export function buildFrameTrack(
  analysis: RenderSchema | null,
  format: OutputFormat,
  segments: readonly Segment[],
  src: { width: number; height: number },
  disabled: ReadonlySet<string>,
): FrameTrackEntry[] {
  if (!(src.width > 0 && src.height > 0))
    throw new Error("Source video dimensions are unknown; wait for the preview to load.");
  const out = outputSizeOf(format);
  const samples = trackSamples(analysis, format);
  const cuts: number[] = [];
  samples.forEach((s, i) => {
    const prev = samples[i - 1];
    if (s.cut || (prev?.mode !== undefined && s.mode !== prev.mode)) cuts.push(s.t);
  });
  const entries: FrameTrackEntry[] = [];
  for (const t of frameTrackTimes(
    segments,
    samples.map((s) => s.t),
    cuts,
  )) {
    const layout = panelLayout(analysis, format.id, src, out, t, disabled);
    const panels = layout.panels.map((p) => ({
      source: {
        x: p.source.sx / src.width,
        y: p.source.sy / src.height,
        width: p.source.sw / src.width,
        height: p.source.sh / src.height,
      },
      destination: {
        x: p.destination.x / out.width,
        y: p.destination.y / out.height,
        width: p.destination.width / out.width,
        height: p.destination.height / out.height,
      },
    }));
    const entry: FrameTrackEntry = { t, panels };
    const prev = entries[entries.length - 1];
    if (cuts.some((c) => Math.abs(c - t) <= EPS_T) || (prev && prev.panels.length !== panels.length)) entry.cut = true;
    entries.push(entry);
  }
  return entries;
}

const plainWord = (w: { text: string; start: number; end: number }) => ({ text: w.text, start: w.start, end: w.end });

export function buildStudioManifest(input: ManifestInput): StudioManifest {
  const format = chooseStudioFormat(input.preferredFormatId, input.settings.formats.enabledFormatIds);
  const { width, height } = outputSizeOf(format);
  const segments = input.clip.segments.length
    ? input.clip.segments.map((s) => ({ ...s }))
    : [{ startSec: input.clip.startSec, endSec: input.clip.endSec }];
  const frameTrack = buildFrameTrack(input.analysis, format, segments, input.sourceSize, input.disabledRegionIds);
  const preset = captionPreset(input.settings.captions.presetId);
  const wordsPerGroup = input.settings.captions.wordsPerGroup || preset.wordsPerGroup;
  const visible = input.clip.words.filter((w) => !w.deleted);
  const groups = input.clip.words.length
    ? groupCaptionWords(visible, wordsPerGroup)
    : trimOverlappingGroups(input.clip.captionGroups.length ? input.clip.captionGroups : (input.contextGroups ?? []));
  const c = input.settings.captions;
  return {
    version: 2,
    createdAt: (input.now ?? new Date()).toISOString(),
    formatId: format.id,
    aspectId: format.aspectId,
    width,
    height,
    aspectRatio: width / height,
    sourceVideoFileName: input.videoFileName ?? TRIMMED_CLIP,
    manifestFileName: "trovel-studio-import.json",
    totalDurationSec: segments.reduce((n, s) => n + Math.max(0, s.endSec - s.startSec), 0),
    segments,
    words: visible.map(plainWord),
    captionGroups: groups
      .filter((g) => g.words.length > 0)
      .map((g) => ({ start: g.start, end: g.end, words: g.words.map(plainWord) })),
    caption: { enabled: c.enabled, presetId: preset.id, wordsPerGroup, position: c.position, size: c.size },
    frameTrack,
  };
}

// The manifest moved onto a studio clip cut at `offsetSec` of the range.
export function rebaseManifest(
  m: StudioManifest,
  cut: { fileName: string; offsetSec: number; durationSec: number },
): StudioManifest {
  const { offsetSec: o, durationSec: d } = cut;
  return {
    ...m,
    sourceVideoFileName: cut.fileName,
    segments: m.segments.map((s) => ({
      startSec: Math.max(0, s.startSec - o),
      endSec: Math.min(d, Math.max(0, s.endSec - o)),
    })),
    frameTrack: m.frameTrack.filter((e) => e.t - o >= 0 && e.t - o <= d).map((e) => ({ ...e, t: e.t - o })),
  };
}

export function manifestSpan(m: StudioManifest): { startSec: number; endSec: number } {
  if (m.segments.length === 0) return { startSec: 0, endSec: Math.max(0.1, m.totalDurationSec) };
  return {
    startSec: Math.min(...m.segments.map((s) => s.startSec)),
    endSec: Math.max(...m.segments.map((s) => s.endSec)),
  };
}

export const stagedManifestName = (uuid: string): string =>
  `trovel-studio-import-${uuid.replace(/-/g, "").toLowerCase()}.json`;

export function studioEditorUrl(
  base: string,
  q: {
    manifest: string;
    videoHint: string;
    formatId: string;
    width: number;
    height: number;
    projectId?: string;
    port: number;
  },
): string {
  const params = new URLSearchParams();
  params.set("trovelImport", "1");
  params.set("manifest", q.manifest);
  params.set("videoHint", q.videoHint);
  params.set("formatId", q.formatId);
  params.set("aspect", `${q.width}x${q.height}`);
  const project = q.projectId?.trim();
  if (project) params.set("projectId", project);
  params.set("trovelPort", String(q.port));
  return `${base.replace(/\/+$/, "")}/from-trovel?${params.toString()}`;
}

export type HandoffPhase = "preparing" | "thumbnails" | "staging" | "opening";
const SPANS: Record<HandoffPhase, [number, number]> = {
  preparing: [0, 0.15],
  thumbnails: [0.15, 0.85],
  staging: [0.85, 0.95],
  opening: [0.95, 1],
};
export const PHASE_TEXT: Record<HandoffPhase, string> = {
  preparing: "Cutting clip…",
  thumbnails: "Generating thumbnails…",
  staging: "Staging import…",
  opening: "Opening Studio…",
};

export function handoffProgress(phase: HandoffPhase, ratio: number): number {
  const [a, b] = SPANS[phase];
  return a + (b - a) * Math.max(0, Math.min(1, ratio));
}

export interface HandoffDeps {
  invoke<T>(command: CommandName, args?: Record<string, unknown>): Promise<T>;
  // Listens to thumbnail progress; answers the unsubscribe.
  onThumbnailProgress?(handler: (ratio: number) => void): () => void;
  open(url: string): Promise<void>;
  randomUUID(): string;
  editorBase: string;
  onProgress(phase: HandoffPhase, overall: number): void;
  warn?(message: string, error: unknown): void;
}

export interface StagedHandoff {
  manifest: StudioManifest;
  url: string;
}

const OBSOLETE_STAGING = /[\\/]studio-import$/i;

export async function runStudioHandoff(
  projectId: string,
  start: StudioManifest,
  deps: HandoffDeps,
): Promise<StagedHandoff> {
  const step = (phase: HandoffPhase, ratio: number) => deps.onProgress(phase, handoffProgress(phase, ratio));
  step("preparing", 0);
  let manifest = start;
  try {
    const span = manifestSpan(manifest);
    const cut = await deps.invoke<{ fileName: string; offsetSec: number; durationSec: number }>(
      "extract_trovel_studio_clip",
      { projectId, ...span },
    );
    manifest = rebaseManifest(manifest, cut);
  } catch (error) {
    deps.warn?.("studio: clip cut failed, sending full range", error);
  }
  step("preparing", 1);

  step("thumbnails", 0);
  const stop = deps.onThumbnailProgress?.((r) => step("thumbnails", r));
  try {
    const pack = await deps.invoke<{
      indexFileName: string;
      packFileName: string;
      intervalSec: number;
      height: number;
      count: number;
    }>("extract_trovel_studio_thumbnails", {
      projectId,
      videoFileName: manifest.sourceVideoFileName,
      force: false,
    });
    if (pack && pack.count > 0)
      manifest = {
        ...manifest,
        thumbnails: {
          indexFileName: pack.indexFileName,
          packFileName: pack.packFileName,
          intervalSec: pack.intervalSec,
          height: pack.height,
          count: pack.count,
        },
      };
  } catch (error) {
    deps.warn?.("studio: thumbnails failed", error);
  } finally {
    stop?.();
  }
  step("thumbnails", 1);

  step("staging", 0);
  const manifestFileName = stagedManifestName(deps.randomUUID());
  manifest = { ...manifest, manifestFileName, sourceVideoFileName: manifest.sourceVideoFileName || TRIMMED_CLIP };
  const staged = await deps.invoke<{ projectDataDir: string }>("stage_trovel_studio_import", {
    projectId,
    manifestFileName,
    videoFileName: manifest.sourceVideoFileName,
    manifestContents: JSON.stringify(manifest, null, 2),
  });
  const dataDir = String(staged?.projectDataDir ?? "").replace(/[\\/]+$/, "");
  if (OBSOLETE_STAGING.test(dataDir))
    throw new Error(
      `Studio import resolved to obsolete studio-import staging. Restart Halvex so it uses Documents\\Halvex\\projects\\${projectId}\\data.`,
    );
  step("staging", 1);

  step("opening", 0);
  const port = await deps.invoke<unknown>("get_halvex_local_http_port");
  if (typeof port !== "number" || !Number.isFinite(port) || port <= 0)
    throw new Error("Local HTTP server returned an invalid port.");
  const url = studioEditorUrl(deps.editorBase, {
    manifest: manifestFileName,
    videoHint: manifest.sourceVideoFileName,
    formatId: manifest.formatId,
    width: manifest.width,
    height: manifest.height,
    projectId,
    port,
  });
  await deps.open(url);
  step("opening", 1);
  return { manifest, url };
}
