// Shared framing pieces: the importance sample at any time, scoring and
// choosing framings, controller parameters, and the render schema (version 1)
// that the preview, the render and the studio hand-off draw from.
import { type Box, EPS, clamp, clamp01, centerX, centerY, copyBox, coverage, lerp, lerpBox } from "./geometry";
import type { ImportanceSample, Region, TargetEvidence } from "./importance";
import { yieldToPage } from "../shared/scheduler";
import { SMART_CROP_ANALYSIS } from "../shared/project-files";
import type { CommandName } from "../host/commands";

export interface ArbiterParameters {
  decisionConfidenceScale: number;
  minimumSemanticScoreGain: number;
  emergencyBaselineCoverage: number;
  allowSplit?: boolean;
  allowGroupUnion?: boolean;
}

export const DEFAULT_ARBITER_PARAMETERS: Readonly<ArbiterParameters> = Object.freeze({
  decisionConfidenceScale: 0.3,
  minimumSemanticScoreGain: 0.05,
  emergencyBaselineCoverage: 0.85,
});

export const SPLIT_ARBITER_PARAMETERS: Readonly<ArbiterParameters> = Object.freeze({
  ...DEFAULT_ARBITER_PARAMETERS,
  allowSplit: true,
});

export interface VisibilityControllerParameters {
  enabled: boolean;
  lookaheadSec: number;
  envelopeMargin: number;
  velocityMarginSec: number;
  edgeRiskFraction: number;
  widerHoldSec: number;
  splitStableSamples: number;
  splitMinDurationSec: number;
  splitExitStableSec: number;
  splitPendingSec?: number;
  mergePendingSec?: number;
  splitVariant?: string;
  minimumAssociationConfidence?: number;
  maxSwitchesPerMinute?: number;
  riskMergeGapSec?: number;
  identityHoldSec?: number;
}

export const DEFAULT_VISIBILITY_PARAMETERS: Readonly<VisibilityControllerParameters> = Object.freeze({
  enabled: true,
  lookaheadSec: 0.8,
  envelopeMargin: 0.08,
  velocityMarginSec: 0.25,
  edgeRiskFraction: 0.12,
  widerHoldSec: 0.8,
  splitStableSamples: 8,
  splitMinDurationSec: 3,
  splitExitStableSec: 1.5,
});

export const SPLIT_VISIBILITY_PARAMETERS: Readonly<VisibilityControllerParameters> = Object.freeze({
  ...DEFAULT_VISIBILITY_PARAMETERS,
  splitStableSamples: 8,
  splitPendingSec: 1.5,
  splitMinDurationSec: 3,
  splitExitStableSec: 1.5,
  mergePendingSec: 1.5,
  splitVariant: "v3",
  minimumAssociationConfidence: 0.75,
  maxSwitchesPerMinute: 3,
  riskMergeGapSec: 0.4,
  identityHoldSec: 0.5,
  widerHoldSec: 1.2,
});

export interface PanelSubject {
  id: string;
  focusBox: Box;
}

export type LayoutMode = "single-crop" | "split";
export type MachineState = "common" | "split-pending" | "split-active" | "merge-pending";

export interface VisibilityControllerState {
  scene: number;
  activeMode: LayoutMode;
  activeViewportCount: number;
  modeSince: number;
  riskClearedAt: number | null;
  lastRiskAt: number | null;
  panelOrder: string[];
  previousViewport: Box | null;
  machineState: MachineState;
  pendingSince: number | null;
  lastSplitViewports: Box[];
  lastSplitPanelSubjects: PanelSubject[];
  identityLostAt: number | null;
  modeSwitchTimestamps: number[];
  sceneStartedAt: number;
  singlePrimaryId: string | null;
  pendingSinglePrimaryId: string | null;
  pendingSinglePrimarySince: number | null;
  singleViewport: Box | null;
  singleVelocity: { x: number; y: number };
  singleLastUpdatedAt: number | null;
}

export function initialVisibilityControllerState(): VisibilityControllerState {
  return {
    scene: 0,
    activeMode: "single-crop",
    activeViewportCount: 1,
    modeSince: -Infinity,
    riskClearedAt: null,
    lastRiskAt: null,
    panelOrder: [],
    previousViewport: null,
    machineState: "common",
    pendingSince: null,
    lastSplitViewports: [],
    lastSplitPanelSubjects: [],
    identityLostAt: null,
    modeSwitchTimestamps: [],
    sceneStartedAt: 0,
    singlePrimaryId: null,
    pendingSinglePrimaryId: null,
    pendingSinglePrimarySince: null,
    singleViewport: null,
    singleVelocity: { x: 0, y: 0 },
    singleLastUpdatedAt: null,
  };
}

const NO_EVIDENCE: TargetEvidence = {
  status: "no-candidate",
  verifiedPersonCount: 0,
  unverifiedPersonCount: 0,
  temporallyQualifiedPersonCount: 0,
};

const EARLY_APPEARANCE_SEC = 0.4;

function withTime(s: ImportanceSample, time: number, cut: boolean | undefined): ImportanceSample {
  const out: ImportanceSample = { time, regions: s.regions, targetEvidence: s.targetEvidence };
  if (cut) out.cut = true;
  return out;
}

export function importanceSampleAt(samples: readonly ImportanceSample[], time: number): ImportanceSample {
  if (samples.length === 0) return { time, regions: [], targetEvidence: { ...NO_EVIDENCE } };
  let lo = 0;
  let hi = samples.length - 1;
  if (time <= samples[0].time) hi = 0;
  else if (time < samples[hi].time) {
    while (hi - lo > 1) {
      const mid = (lo + hi) >> 1;
      if (samples[mid].time <= time) lo = mid;
      else hi = mid;
    }
    hi = lo;
  }
  const ai = hi;
  const a = samples[ai];
  const b = samples[ai + 1];
  if (a.regions.length === 0 && b && b.regions.length > 0 && !b.cut && b.time - time <= EARLY_APPEARANCE_SEC + EPS)
    return withTime(b, time, a.cut);
  if (!b || b.cut || b.time <= a.time + EPS) return withTime(a, time, a.cut);
  const f = clamp01((time - a.time) / (b.time - a.time));
  const regions: Region[] = a.regions.map((r) => {
    const partner = b.regions.find((q) => q.id === r.id);
    if (!partner) return r;
    return {
      ...r,
      box: lerpBox(r.box, partner.box, f),
      contentBox: lerpBox(r.contentBox, partner.contentBox, f),
      importanceScore: lerp(r.importanceScore, partner.importanceScore, f),
    };
  });
  const out: ImportanceSample = { time, regions, targetEvidence: a.targetEvidence };
  if (a.cut) out.cut = true;
  return out;
}

export function requiredRegions(sample: ImportanceSample): Region[] {
  return sample.regions.filter((r) => r.required).slice(0, 3);
}

export function framingScore(viewports: readonly Box[], regions: readonly Region[]): number {
  if (viewports.length === 0 || regions.length === 0) return 0;
  let covered = 0;
  let weight = 0;
  for (const r of regions) {
    let best = 0;
    for (const v of viewports) best = Math.max(best, coverage(v, r.contentBox));
    covered += best * r.importanceScore;
    weight += Math.max(0.01, r.importanceScore);
  }
  const primary = regions.find((r) => r.role === "primary") ?? regions[0];
  const px = centerX(primary.box);
  const py = centerY(primary.box);
  let d = Infinity;
  for (const v of viewports) d = Math.min(d, Math.hypot(centerX(v) - px, centerY(v) - py));
  const centring = 1 - clamp(d / 0.25, 0, 1);
  return 0.7 * (covered / weight) + 0.3 * centring;
}

export interface StrategyInput {
  desiredMode: LayoutMode;
  baselineScore: number;
  semanticScore: number;
  controllerReasonCodes?: string[];
  baselineCoverage?: number;
}

export type FramingStrategy = "semantic-split" | "semantic-single" | "legacy-baseline";

export interface StrategyDecision {
  selectSemantic: boolean;
  strategy: FramingStrategy;
  reasonCodes: string[];
  decisionConfidence: number;
}

export function chooseFramingStrategy(input: StrategyInput, params: ArbiterParameters): StrategyDecision {
  const allowed = input.desiredMode === "single-crop" || (input.desiredMode === "split" && params.allowSplit === true);
  const decided = input.controllerReasonCodes !== undefined;
  const gain = input.semanticScore - input.baselineScore;
  const minGain = params.minimumSemanticScoreGain ?? 0.05;
  const rescue = params.emergencyBaselineCoverage ?? 0.85;
  const unsafe = (input.baselineCoverage ?? 1) < rescue;
  const enoughGain = gain >= minGain - EPS;
  const select = allowed && decided && (enoughGain || unsafe);
  const codes: string[] = [];
  if (select) {
    codes.push("visibility-controller", ...input.controllerReasonCodes!);
    if (unsafe && !enoughGain) codes.push("baseline-coverage-rescue");
  } else if (!decided) {
    codes.push("no-controller-decision");
  } else {
    codes.push("visibility-controller", ...input.controllerReasonCodes!);
    codes.push(allowed ? "insufficient-semantic-margin" : "mode-not-allowed");
  }
  return {
    selectSemantic: select,
    strategy: select ? (input.desiredMode === "split" ? "semantic-split" : "semantic-single") : "legacy-baseline",
    reasonCodes: codes,
    decisionConfidence: clamp(Math.max(0, gain) / params.decisionConfidenceScale, 0, 1),
  };
}

// ---- Render schema ----

export type AspectId = "16-9" | "1-1" | "9-16" | "4-5";
export type RGB = { r: number; g: number; b: number };

export interface RenderSample {
  t: number;
  mode: string;
  viewports: Box[];
  panelSubjects?: PanelSubject[];
  cut?: boolean;
  solidBackgroundColor?: RGB | null;
}

export interface RenderLayoutTrack {
  targetAspectRatio: number;
  samples: RenderSample[];
}

export interface RenderSchema {
  renderSchemaVersion: 1;
  analyzerVersion?: string;
  modelId?: string;
  engine?: string;
  trackerVersion?: string;
  clipStart: number;
  clipEnd: number;
  cameraSmoothing?: string;
  contentRect?: Box | null;
  solidBackgroundColor?: RGB | null;
  layoutTracks: Partial<Record<AspectId, RenderLayoutTrack>>;
}

// One sample of a layout track before reduction; only the fields the
// stabilisation reads are named.
export interface LayoutSampleLike {
  t: number;
  mode: string;
  viewports: Box[];
  strategy?: string;
  candidateMode?: string;
  candidateViewports?: Box[];
  baselineViewports?: Box[];
  requiredRegionIds?: string[];
  targetEvidence?: { status?: string };
  decisionConfidence?: number;
  candidateVariants?: { kind: string }[];
  baselineRequiredCoverage?: number[];
  reasonCodes?: string[];
  panelSubjects?: PanelSubject[];
  cut?: boolean;
  solidBackgroundColor?: RGB | null;
}

export interface StoredLayoutTrack {
  targetAspectRatio: number;
  samples: LayoutSampleLike[];
}

export interface OlderAnalysis {
  clipStart: number;
  clipEnd: number;
  analyzerVersion?: string;
  modelId?: string;
  engine?: string;
  trackerVersion?: string;
  cameraSmoothing?: string;
  contentRect?: Box | null;
  solidBackgroundColor?: RGB | null;
  layoutTracks?: Record<string, StoredLayoutTrack>;
  [key: string]: unknown;
}

export const FORMAT_ASPECT_ORDER: readonly [string, AspectId][] = [
  ["youtube", "16-9"],
  ["instagram", "1-1"],
  ["vertical-short", "9-16"],
  ["vertical-reels", "9-16"],
  ["tiktok", "9-16"],
  ["youtube-shorts", "9-16"],
  ["instagram-portrait", "4-5"],
  ["twitter", "16-9"],
];

const SPLIT_KEEP_SEC = 2;
const SPLIT_CONFIDENT_KEEP_SEC = 0.75;
const CONFIDENT_SPLIT_KINDS = new Set(["stable-split-v2", "stable-split-v3", "stable-split-3"]);

export const isSelectedSplit = (s: LayoutSampleLike): boolean => s.mode === "split" && s.viewports.length >= 2;
const isCandidateSplit = (s: LayoutSampleLike): boolean =>
  s.candidateMode === "split" && (s.candidateViewports?.length ?? 0) >= 2;

export function isConfidentSplitSample(s: LayoutSampleLike): boolean {
  return (
    (s.requiredRegionIds?.length ?? 0) >= 2 &&
    s.targetEvidence?.status === "qualified" &&
    (s.decisionConfidence ?? 0) >= 0.8 - EPS &&
    (s.candidateVariants ?? []).some((v) => CONFIDENT_SPLIT_KINDS.has(v.kind)) &&
    (s.baselineRequiredCoverage ?? []).some((c) => c < 0.85)
  );
}

export interface SplitRun {
  first: number;
  last: number;
  duration: number;
  short: boolean;
  kept: boolean;
}

// The runs of consecutive samples for which `member` holds, never crossing a
// cut (a cut sample begins a run). Indexed by sample; null outside any run.
export function splitRuns<S extends LayoutSampleLike>(
  samples: readonly S[],
  member: (s: S) => boolean,
): (SplitRun | null)[] {
  const out: (SplitRun | null)[] = samples.map(() => null);
  let i = 0;
  while (i < samples.length) {
    if (!member(samples[i])) {
      i++;
      continue;
    }
    let j = i;
    while (j + 1 < samples.length && member(samples[j + 1]) && !samples[j + 1].cut) j++;
    const duration = samples[j].t - samples[i].t;
    let confident = true;
    for (let k = i; k <= j; k++) confident &&= isConfidentSplitSample(samples[k]);
    const short = duration < SPLIT_KEEP_SEC - EPS;
    const kept = !short || (duration >= SPLIT_CONFIDENT_KEEP_SEC - EPS && confident);
    const run = { first: i, last: j, duration, short, kept };
    for (let k = i; k <= j; k++) out[k] = run;
    i = j + 1;
  }
  return out;
}

export function stabiliseSplitRuns<S extends LayoutSampleLike>(samples: readonly S[]): S[] {
  const selected = splitRuns(samples, isSelectedSplit);
  const candidate = splitRuns(samples, isCandidateSplit);
  return samples.map((s, i) => {
    const sel = selected[i];
    if (sel && sel.short && !sel.kept) {
      const viewports =
        s.baselineViewports && s.baselineViewports.length > 0
          ? s.baselineViewports.map(copyBox)
          : [copyBox(s.viewports[0])];
      const out = { ...s, mode: "single-crop", viewports };
      delete out.panelSubjects;
      return out;
    }
    const cand = candidate[i];
    if (s.mode !== "split" && cand && cand.short && cand.kept) {
      const reasonCodes = [...(s.reasonCodes ?? [])];
      if (!reasonCodes.includes("short-split-confidence-rescue")) reasonCodes.push("short-split-confidence-rescue");
      return {
        ...s,
        mode: "split",
        strategy: "semantic-split",
        viewports: s.candidateViewports!.map(copyBox),
        reasonCodes,
      };
    }
    return s;
  });
}

function reduceSample(s: LayoutSampleLike): RenderSample {
  const out: RenderSample = { t: s.t, mode: s.mode, viewports: s.viewports.map(copyBox) };
  if (s.panelSubjects) out.panelSubjects = s.panelSubjects.map((p) => ({ id: p.id, focusBox: copyBox(p.focusBox) }));
  if (s.cut) out.cut = true;
  if (s.solidBackgroundColor !== undefined) out.solidBackgroundColor = s.solidBackgroundColor;
  return out;
}

export function toRenderSchema(analysis: OlderAnalysis): RenderSchema {
  const layoutTracks: Partial<Record<AspectId, RenderLayoutTrack>> = {};
  const tracks = analysis.layoutTracks ?? {};
  for (const [formatId, aspect] of FORMAT_ASPECT_ORDER) {
    if (layoutTracks[aspect]) continue;
    // Tracks are keyed by format id, by aspect id (as the analysis build
    // keys them) or as one default track.
    const track = tracks[formatId] ?? tracks[aspect] ?? tracks["default"];
    if (!track) continue;
    layoutTracks[aspect] = {
      targetAspectRatio: track.targetAspectRatio,
      samples: stabiliseSplitRuns(track.samples).map(reduceSample),
    };
  }
  const out: RenderSchema = {
    renderSchemaVersion: 1,
    clipStart: analysis.clipStart,
    clipEnd: analysis.clipEnd,
    layoutTracks,
  };
  for (const key of [
    "analyzerVersion",
    "modelId",
    "engine",
    "trackerVersion",
    "cameraSmoothing",
    "contentRect",
    "solidBackgroundColor",
  ] as const)
    if (analysis[key] !== undefined) (out as unknown as Record<string, unknown>)[key] = analysis[key];
  return out;
}

export const isRenderSchema = (v: unknown): v is RenderSchema =>
  typeof v === "object" && v !== null && (v as { renderSchemaVersion?: unknown }).renderSchemaVersion === 1;

function isPlainObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export function isAcceptedOlderAnalysis(v: unknown): v is OlderAnalysis {
  if (!isPlainObject(v)) return false;
  if (typeof v.clipStart !== "number" || typeof v.clipEnd !== "number") return false;
  if (v.analyzerVersion !== undefined && typeof v.analyzerVersion !== "string") return false;
  if (v.cameraSmoothing !== undefined && !["smooth", "balanced", "snappy"].includes(v.cameraSmoothing as string))
    return false;
  if (v.version !== undefined && typeof v.version !== "string") return false;
  if (v.aspectTracks !== undefined) {
    if (!isPlainObject(v.aspectTracks)) return false;
    for (const t of Object.values(v.aspectTracks)) if (!isPlainObject(t) || !Array.isArray(t.samples)) return false;
  }
  return true;
}

// ---- The stored analysis file ----

export type InvokeFn = <T = unknown>(command: CommandName, args?: Record<string, unknown>) => Promise<T>;

async function defaultInvoke<T>(command: CommandName, args?: Record<string, unknown>): Promise<T> {
  const { invoke } = await import("../host/host");
  return invoke<T>(command, args);
}

export async function writeStoredAnalysis(
  projectId: string,
  analysis: unknown,
  invoke: InvokeFn = defaultInvoke,
): Promise<void> {
  await invoke("ensure_trovel_project_data_dir", { projectId });
  await invoke("write_trovel_project_data_file", {
    projectId,
    fileName: SMART_CROP_ANALYSIS,
    contents: JSON.stringify(analysis),
  });
}

export async function readStoredAnalysis(
  projectId: string,
  invoke: InvokeFn = defaultInvoke,
): Promise<RenderSchema | null> {
  try {
    const text = await invoke<string>("read_trovel_project_data_file", { projectId, fileName: SMART_CROP_ANALYSIS });
    await yieldToPage();
    if (typeof text !== "string") return null;
    const value: unknown = JSON.parse(text);
    if (isRenderSchema(value)) return value;
    if (isAcceptedOlderAnalysis(value)) return toRenderSchema(value);
    return null;
  } catch {
    return null;
  }
}
