// The smart-crop analysis of a clip: subjects, importance samples, per format
// a camera track and a layout track, cleaned and reduced to the render schema.
// Also the lookup of what to draw at a clip time and the split regions.
import {
  type CameraKeyframe,
  type CameraSample,
  analyseScene,
  cropSize,
  isKeyframeTime,
  kinematicPath,
  polynomialPath,
  sampleTimestamps,
  smoothCameraPath,
  type FocusPointFrame,
} from "./cameraPath";
import {
  candidateWindows,
  desiredMode,
  runVisibilityController,
  splitIsValid,
  type ControllerTrack,
} from "./decisions";
import {
  type AspectId,
  FORMAT_ASPECT_ORDER,
  type LayoutSampleLike,
  type PanelSubject,
  type RenderSchema,
  type StoredLayoutTrack,
  SPLIT_ARBITER_PARAMETERS,
  SPLIT_VISIBILITY_PARAMETERS,
  chooseFramingStrategy,
  framingScore,
  importanceSampleAt,
  initialVisibilityControllerState,
  isSelectedSplit,
  requiredRegions,
  splitRuns,
  toRenderSchema,
} from "./framing";
import {
  type Box,
  EPS,
  centerX,
  centerY,
  clamp,
  clamp01,
  centredWindow,
  copyBox,
  intersectionArea,
  isSpike,
  lerpBox,
  overlapFractionOfSmaller,
} from "./geometry";
import {
  type ExtraSample,
  type ImportanceSample,
  type Region,
  type TargetEvidence,
  buildImportanceSamples,
  mergeImportanceSignals,
} from "./importance";
import {
  type ActiveSpeakerTelemetry,
  type CompositionMemory,
  type FaceSample,
  type IdentityTelemetry,
  type SubjectSample,
  assignProjectIdentities,
  buildCompositionMemory,
  filterPersons,
  fuseIdentities,
  keyframeRegions,
  markActiveSpeaker,
  mergeFaces,
  smoothPoses,
} from "./subjects";

export const ANALYZER_VERSION = "autoflip-v43-snap-layout-on-cut";
export const MODEL_ID = "trovel-vision-v5-yolox-s-scrfd10g-tiled";

export interface SmartCropInput {
  clipStart: number;
  clipEnd: number;
  detections: SubjectSample[];
  faces: FaceSample[];
  sceneCuts: number[];
  contentRect?: Box | null;
  importanceSignals?: ExtraSample[];
  targetAspectRatios?: Record<string, number>;
  sourceFrameRate?: number;
  trackerVersion?: string;
  frameWidth?: number;
  frameHeight?: number;
  degradedReason?: string;
}

export interface LayoutSample extends LayoutSampleLike {
  strategy: string;
  candidateMode: string;
  candidateViewports: Box[];
  candidatePanelSubjects?: PanelSubject[];
  baselineViewports: Box[];
  primaryRegionId: string | null;
  requiredRegionIds: string[];
  baselineScore: number;
  semanticScore: number;
  decisionConfidence: number;
  reasonCodes: string[];
  targetEvidence: TargetEvidence;
  candidateVariants: { kind: string }[];
  baselineRequiredCoverage: number[];
  selectedRequiredCoverage: number[];
  visibilityRisk: boolean;
  qualityTelemetry: { containDutyCandidate: false; subjectDisplayHeightFractions: number[] };
  coverageBoxes: Box[];
}

export interface SmartCropAnalysis {
  analyzerVersion: string;
  modelId: string;
  trackerVersion?: string;
  clipStart: number;
  clipEnd: number;
  cameraSmoothing: "smooth";
  targetAspectRatio: number;
  contentRect: Box;
  degradedReason?: string;
  aspectTracks: Record<string, { targetAspectRatio: number; samples: CameraSample[] }>;
  importanceSamples: ImportanceSample[];
  layoutTracks: Record<string, { targetAspectRatio: number; samples: LayoutSample[] }>;
  canonicalIdentityTelemetry: IdentityTelemetry;
  activeSpeakerTelemetry: ActiveSpeakerTelemetry;
  compositionMemory: CompositionMemory;
  engine?: string;
}

// A stored analysis is reused only when this code wrote it and it covers the clip.
export function isReusableAnalysis(
  stored: { analyzerVersion?: unknown; modelId?: unknown; clipStart?: unknown; clipEnd?: unknown } | null | undefined,
  clipStart: number,
  clipEnd: number,
): boolean {
  if (!stored) return false;
  if (stored.analyzerVersion !== ANALYZER_VERSION || stored.modelId !== MODEL_ID) return false;
  if (typeof stored.clipStart !== "number" || typeof stored.clipEnd !== "number") return false;
  return stored.clipStart <= clipStart + 1e-6 && stored.clipEnd >= clipEnd - 1e-6;
}

// ---- Content rectangle ----

function normaliseContentRect(r: Box | null | undefined): Box {
  if (!r || !(r.width > 0) || !(r.height > 0)) return { x: 0, y: 0, width: 1, height: 1 };
  const x = clamp01(r.x);
  const y = clamp01(r.y);
  const width = clamp(r.width, 0, 1 - x);
  const height = clamp(r.height, 0, 1 - y);
  return width > 0 && height > 0 ? { x, y, width, height } : { x: 0, y: 0, width: 1, height: 1 };
}

function toContent(b: Box, c: Box): Box | null {
  if (intersectionArea(b, c) <= 0 && !(b.width === 0 && b.height === 0)) return null;
  const x0 = clamp01((b.x - c.x) / c.width);
  const y0 = clamp01((b.y - c.y) / c.height);
  const x1 = clamp01((b.x + b.width - c.x) / c.width);
  const y1 = clamp01((b.y + b.height - c.y) / c.height);
  return { x: x0, y: y0, width: x1 - x0, height: y1 - y0 };
}

const fromContent = (b: Box, c: Box): Box => ({
  x: c.x + b.x * c.width,
  y: c.y + b.y * c.height,
  width: b.width * c.width,
  height: b.height * c.height,
});

function samplesInContent(samples: SubjectSample[], c: Box): SubjectSample[] {
  const isWhole = c.x === 0 && c.y === 0 && c.width === 1 && c.height === 1;
  if (isWhole) return samples;
  const inside = (p: { x: number; y: number }) =>
    p.x >= c.x && p.x <= c.x + c.width && p.y >= c.y && p.y <= c.y + c.height;
  const kp = (p: { x: number; y: number }) => ({ x: (p.x - c.x) / c.width, y: (p.y - c.y) / c.height });
  return samples.map((s) => ({
    ...s,
    detections: s.detections.flatMap((d) => {
      const box = toContent(d.box, c);
      return box ? [{ ...d, box }] : [];
    }),
    autoflipFaces: s.autoflipFaces.flatMap((f) => {
      const box = toContent(f.box, c);
      return box ? [{ ...f, box, keypoints: f.keypoints.filter(inside).map(kp) }] : [];
    }),
    poseSubjects: s.poseSubjects.flatMap((p) => {
      const box = toContent(p.box, c);
      if (!box) return [];
      const headBox = p.headBox ? (toContent(p.headBox, c) ?? undefined) : undefined;
      const torsoBox = p.torsoBox ? (toContent(p.torsoBox, c) ?? undefined) : undefined;
      return [{ ...p, box, headBox, torsoBox }];
    }),
    importanceSignals: s.importanceSignals?.flatMap((r) => {
      const box = toContent(r.box, c);
      return box ? [{ ...r, box }] : [];
    }),
  }));
}

function importanceToFrame(samples: ImportanceSample[], c: Box): ImportanceSample[] {
  for (const s of samples)
    for (const r of s.regions) {
      r.box = fromContent(r.box, c);
      r.contentBox = fromContent(r.contentBox, c);
    }
  return samples;
}

// ---- Build ----

interface Segment {
  start: number;
  end: number;
  cut: boolean;
  continues: boolean;
  last: boolean;
}

export function clipSegments(
  clipStart: number,
  clipEnd: number,
  sceneCuts: readonly number[],
  frameRate: number,
): Segment[] {
  const times = [
    ...new Set([clipStart, ...sceneCuts.filter((c) => c > clipStart + EPS && c < clipEnd - EPS), clipEnd]),
  ].sort((a, b) => a - b);
  const chunk = 600 / frameRate;
  const out: Segment[] = [];
  for (let i = 0; i + 1 < times.length; i++) {
    const start = times[i];
    const end = times[i + 1];
    let a = start;
    let first = true;
    while (a < end - EPS) {
      const b = end - a > chunk + EPS ? a + chunk : end;
      out.push({ start: a, end: b, cut: first && i > 0, continues: !first, last: false });
      first = false;
      a = b;
    }
  }
  if (out.length) out[out.length - 1].last = true;
  return out;
}

function cameraTrack(
  keyframes: CameraKeyframe[],
  segments: Segment[],
  frameRate: number,
  frameW: number,
  frameH: number,
  aspect: number,
  content: Box,
  sceneCuts: readonly number[],
): CameraSample[] {
  const samples: CameraSample[] = [];
  let prior: FocusPointFrame[] = [];
  const size = cropSize(frameW, frameH, aspect);
  for (const seg of segments) {
    const kfs = keyframes.filter(
      (k) => k.time >= seg.start - EPS && (seg.last ? k.time <= seg.end + EPS : k.time < seg.end - EPS),
    );
    const stamps = sampleTimestamps(seg.start, seg.end, frameRate, seg.last);
    if (kfs.length === 0 || stamps.length === 0) {
      prior = [];
      continue;
    }
    const scene = analyseScene(kfs, stamps, frameW, frameH, aspect);
    let windows: Box[];
    if (scene.summary.motionType === "tracking") {
      windows = kinematicPath(
        scene.focusFrames,
        stamps.map((t) => isKeyframeTime(t, frameRate)),
        frameW,
        frameH,
        size.width,
        size.height,
      );
    } else {
      windows = polynomialPath(
        scene.focusFrames,
        seg.continues ? prior : [],
        size.width / frameW,
        size.height / frameH,
      );
    }
    prior = scene.focusFrames.slice(-30);
    windows.forEach((w, i) => {
      const s: CameraSample = { t: stamps[i], crop: fromContent(w, content) };
      if (i === 0 && seg.cut) s.cut = true;
      samples.push(s);
    });
  }
  return smoothCameraPath(samples, sceneCuts);
}

function fixedTrack(
  clipStart: number,
  clipEnd: number,
  frameRate: number,
  srcAspect: number,
  aspect: number,
): CameraSample[] {
  const size = cropSize(srcAspect, 1, aspect);
  return sampleTimestamps(clipStart, clipEnd, frameRate, true).map((t) => ({
    t,
    crop: centredWindow(0.5, 0.5, size.width / srcAspect, size.height),
  }));
}

const SPLIT_KINDS = new Set(["stable-split-v2", "stable-split-v3", "stable-split-3"]);

function layoutTrack(
  camera: CameraSample[],
  importance: ImportanceSample[],
  srcAspect: number,
  tgtAspect: number,
): LayoutSample[] {
  const params = SPLIT_VISIBILITY_PARAMETERS;
  const arbiter = { ...SPLIT_ARBITER_PARAMETERS, allowGroupUnion: true };
  const state = initialVisibilityControllerState();
  const track: ControllerTrack = {
    times: camera.map((c) => c.t),
    cuts: camera.map((c) => !!c.cut),
    samples: camera.map((c) => importanceSampleAt(importance, c.t)),
  };
  return camera.map((cam, i) => {
    const imp = track.samples[i];
    const baseline = copyBox(cam.crop);
    const wanted = desiredMode(imp, srcAspect, tgtAspect);
    const cand = candidateWindows(imp, wanted, baseline, srcAspect, tgtAspect, arbiter.allowGroupUnion);
    let mode = cand.mode;
    let proposal = cand.viewports;
    let codes: string[] | undefined;
    let panelSubjects: PanelSubject[] | undefined;
    let variants: { kind: string }[] = [{ kind: "run8-baseline" }];
    let baselineCoverage: number[] = [];
    let selectedCoverage: number[] = [];
    let coverageBoxes: Box[] = [];
    let risk = false;
    let heights: number[] = [];
    if (params.enabled) {
      const d = runVisibilityController(state, params, track, i, baseline, srcAspect, tgtAspect);
      mode = d.mode;
      proposal = d.viewports;
      codes = d.reasonCodes;
      panelSubjects = d.panelSubjects;
      variants = d.variants.map((v) => ({ kind: v.kind }));
      baselineCoverage = d.variants[0].requiredCoverage;
      selectedCoverage = d.selectedCoverage;
      coverageBoxes = d.envelopes.map((e) => copyBox(e.current));
      risk = d.visibilityRisk;
      heights = d.envelopes.map((e) =>
        Math.min(1, Math.max(0, ...proposal.map((v) => (v.height > 0 ? e.region.contentBox.height / v.height : 0)))),
      );
    }
    const req = requiredRegions(imp);
    const scored = req.length ? req : imp.regions;
    const baselineScore = framingScore([baseline], scored);
    const semanticScore = framingScore(proposal, scored);
    const choice = chooseFramingStrategy(
      {
        desiredMode: mode,
        baselineScore,
        semanticScore,
        controllerReasonCodes: codes,
        baselineCoverage: baselineCoverage.length ? Math.min(...baselineCoverage) : undefined,
      },
      arbiter,
    );
    const selected = choice.selectSemantic;
    const sample: LayoutSample = {
      t: cam.t,
      mode: selected ? mode : "single-crop",
      strategy: choice.strategy,
      viewports: selected ? proposal.map(copyBox) : [baseline],
      candidateMode: mode,
      candidateViewports: proposal.map(copyBox),
      baselineViewports: [copyBox(baseline)],
      primaryRegionId: (req.find((r) => r.role === "primary") ?? req[0])?.id ?? null,
      requiredRegionIds: req.map((r) => r.id),
      baselineScore,
      semanticScore,
      decisionConfidence: choice.decisionConfidence,
      reasonCodes: choice.reasonCodes,
      targetEvidence: imp.targetEvidence,
      candidateVariants: variants,
      baselineRequiredCoverage: baselineCoverage,
      selectedRequiredCoverage: selectedCoverage,
      visibilityRisk: risk,
      qualityTelemetry: { containDutyCandidate: false, subjectDisplayHeightFractions: heights },
      coverageBoxes,
    };
    if (mode === "split" && panelSubjects) sample.candidatePanelSubjects = panelSubjects;
    if (selected && mode === "split" && panelSubjects) sample.panelSubjects = panelSubjects;
    if (cam.cut) sample.cut = true;
    return sample;
  });
}

const hasSplitVariant = (s: LayoutSample): boolean =>
  s.candidateMode === "split" &&
  s.candidateViewports.length >= 2 &&
  !s.reasonCodes.includes("stable-split-dropout-hold") &&
  s.candidateVariants.some((v) => SPLIT_KINDS.has(v.kind));

function compatible(a: LayoutSample, b: LayoutSample): boolean {
  const pa = a.candidatePanelSubjects?.map((p) => p.id) ?? [];
  const pb = b.candidatePanelSubjects?.map((p) => p.id) ?? [];
  if (pa.length && pa.length === pb.length && pa.every((id, k) => id === pb[k])) return true;
  if (a.requiredRegionIds.some((id) => b.requiredRegionIds.includes(id))) return true;
  return a.candidateViewports.every((v, k) => overlapFractionOfSmaller(v, b.candidateViewports[k]) > 0);
}

const addReason = (s: LayoutSample, code: string) => {
  if (!s.reasonCodes.includes(code)) s.reasonCodes = [...s.reasonCodes, code];
};

export function bridgeSplitGaps(samples: LayoutSample[]): void {
  let i = 0;
  while (i < samples.length) {
    if (!hasSplitVariant(samples[i])) {
      i++;
      continue;
    }
    let j = i + 1;
    while (j < samples.length && !hasSplitVariant(samples[j]) && !samples[j].cut) j++;
    if (j < samples.length && j > i + 1 && hasSplitVariant(samples[j]) && !samples[j].cut) {
      const a = samples[i];
      const b = samples[j];
      if (b.t - a.t <= 1.5 + EPS && a.candidateViewports.length === b.candidateViewports.length && compatible(a, b)) {
        const n = j - i - 1;
        for (let k = 0; k < n; k++) {
          const s = samples[i + 1 + k];
          const f = (k + 1) / (n + 1);
          s.candidateMode = "split";
          s.candidateViewports = a.candidateViewports.map((v, p) => lerpBox(v, b.candidateViewports[p], f));
          s.candidatePanelSubjects = a.candidatePanelSubjects;
          s.candidateVariants = [
            ...s.candidateVariants,
            { kind: a.candidateViewports.length === 3 ? "stable-split-3" : "stable-split-v3" },
          ];
          const cov = Math.min(...a.selectedRequiredCoverage, ...b.selectedRequiredCoverage, 1);
          s.selectedRequiredCoverage = s.selectedRequiredCoverage.map(() => cov);
          addReason(s, "transient-baseline-gap-bridged");
        }
      }
    }
    i = j;
  }
}

export function confirmSplitRuns(samples: LayoutSample[]): void {
  for (const run of uniqueRuns(splitRuns(samples, hasSplitVariant))) {
    let anchor: LayoutSample | null = null;
    for (let k = run.first; k <= run.last; k++) if (isSelectedSplit(samples[k])) anchor = anchor ?? samples[k];
    if (!anchor) continue;
    for (let k = run.first; k <= run.last; k++) {
      const s = samples[k];
      if (isSelectedSplit(s)) continue;
      s.mode = "split";
      s.strategy = "semantic-split";
      s.viewports = s.candidateViewports.map(copyBox);
      s.panelSubjects = s.candidatePanelSubjects ?? anchor.panelSubjects;
      addReason(s, "offline-split-confirmed");
    }
  }
}

function uniqueRuns<T>(runs: (T | null)[]): T[] {
  const out: T[] = [];
  for (const r of runs) if (r && out[out.length - 1] !== r) out.push(r);
  return out;
}

const panelKey = (s: LayoutSampleLike): string =>
  `${s.mode}|${s.viewports.length}|${(s.panelSubjects ?? []).map((p) => p.id).join(",")}`;

function viewportDistance(a: Box[], b: Box[]): number {
  let d = 0;
  for (let k = 0; k < a.length; k++)
    d = Math.max(d, Math.hypot(centerX(a[k]) - centerX(b[k]), centerY(a[k]) - centerY(b[k])));
  return d;
}

function interpolateViewports(a: LayoutSample, b: LayoutSample, t: number): Box[] {
  const f = b.t > a.t ? (t - a.t) / (b.t - a.t) : 0.5;
  return a.viewports.map((v, k) => lerpBox(v, b.viewports[k], f));
}

export function smoothLayoutTrack(samples: LayoutSample[]): void {
  const runs: number[][] = [];
  for (let i = 0; i < samples.length; i++) {
    const s = samples[i];
    const last = runs[runs.length - 1];
    if (last && !s.cut && panelKey(samples[last[last.length - 1]]) === panelKey(s)) last.push(i);
    else runs.push([i]);
  }
  const valid = (s: LayoutSample, v: Box[]) => s.mode !== "split" || splitIsValid(v, s.panelSubjects);
  for (const run of runs) {
    for (let k = 1; k + 1 < run.length; k++) {
      const a = samples[run[k - 1]];
      const m = samples[run[k]];
      const b = samples[run[k + 1]];
      const da = viewportDistance(m.viewports, a.viewports);
      const db = viewportDistance(m.viewports, b.viewports);
      if (isSpike(da, db, viewportDistance(a.viewports, b.viewports))) {
        const v = interpolateViewports(a, b, m.t);
        if (valid(m, v)) {
          m.viewports = v;
          addReason(m, "spike-filtered-1");
        }
      }
    }
    for (let k = 1; k + 2 < run.length; k++) {
      const a = samples[run[k - 1]];
      const m1 = samples[run[k]];
      const m2 = samples[run[k + 1]];
      const b = samples[run[k + 2]];
      if (viewportDistance(m1.viewports, m2.viewports) >= 0.04) continue;
      const da = viewportDistance(m1.viewports, a.viewports);
      const db = viewportDistance(m2.viewports, b.viewports);
      if (isSpike(da, db, viewportDistance(a.viewports, b.viewports))) {
        const v1 = interpolateViewports(a, b, m1.t);
        const v2 = interpolateViewports(a, b, m2.t);
        if (valid(m1, v1) && valid(m2, v2)) {
          m1.viewports = v1;
          m2.viewports = v2;
          addReason(m1, "spike-filtered-2");
          addReason(m2, "spike-filtered-2");
        }
      }
    }
    const blend = (s: LayoutSample, n: LayoutSample) => {
      const f = 1 - Math.exp(-4 * Math.max(0.001, Math.abs(s.t - n.t)));
      const v = s.viewports.map((box, k) => lerpBox(n.viewports[k], box, f));
      s.viewports = valid(s, v) ? v : n.viewports.map(copyBox);
    };
    for (let k = 1; k < run.length; k++) blend(samples[run[k]], samples[run[k - 1]]);
    for (let k = run.length - 2; k >= 0; k--) blend(samples[run[k]], samples[run[k + 1]]);
  }
}

export function applySplitDurationRules(samples: LayoutSample[]): void {
  const runs = splitRuns(samples, isSelectedSplit);
  samples.forEach((s, i) => {
    const run = runs[i];
    if (!run || !run.short) return;
    if (!run.kept) {
      s.mode = "single-crop";
      s.strategy = "legacy-baseline";
      s.viewports = s.baselineViewports.map(copyBox);
      delete s.panelSubjects;
      addReason(s, "split-too-short");
    } else addReason(s, "short-split-confidence-rescue");
  });
}

export function buildSmartCropAnalysis(input: SmartCropInput): SmartCropAnalysis {
  const firstFace = input.faces.find((f) => f.frameW > 0 && f.frameH > 0);
  const frameW = input.frameWidth ?? firstFace?.frameW ?? 1920;
  const frameH = input.frameHeight ?? firstFace?.frameH ?? 1080;
  const content = normaliseContentRect(input.contentRect);
  const analysedW = content.width * frameW;
  const analysedH = content.height * frameH;
  const frameRate = input.sourceFrameRate && input.sourceFrameRate > 0 ? input.sourceFrameRate : 30;
  const cuts = [...input.sceneCuts].sort((a, b) => a - b);
  const segments = clipSegments(input.clipStart, input.clipEnd, cuts, frameRate);

  const merged = mergeFaces(input.detections, input.faces, cuts);
  const fused = fuseIdentities(merged);
  const speaker = markActiveSpeaker(fused.samples);
  const { memory, entityOf } = buildCompositionMemory(filterPersons(speaker.samples));
  assignProjectIdentities(speaker.samples, entityOf);
  const entityImportance = new Map(memory.entities.map((e) => [e.id, e.importanceScore]));

  const local = smoothPoses(samplesInContent(speaker.samples, content));
  const keyframes = keyframeRegions(local, input.clipStart, input.clipEnd, cuts, entityImportance);
  const extra: ExtraSample[] = input.importanceSignals
    ? input.importanceSignals.map((s) => ({
        time: s.time,
        regions: s.regions.flatMap((r) => {
          const box = toContent(r.box, content);
          return box ? [{ ...r, box }] : [];
        }),
      }))
    : local.filter((s) => s.importanceSignals?.length).map((s) => ({ time: s.time, regions: s.importanceSignals! }));
  const importanceSamples = importanceToFrame(
    buildImportanceSamples(mergeImportanceSignals(keyframes, extra), entityImportance),
    content,
  );

  const targets =
    input.targetAspectRatios && Object.keys(input.targetAspectRatios).length
      ? input.targetAspectRatios
      : { default: 9 / 16 };
  const srcAspect = frameW / frameH;
  const aspectTracks: SmartCropAnalysis["aspectTracks"] = {};
  const layoutTracks: SmartCropAnalysis["layoutTracks"] = {};
  for (const [formatId, aspect] of Object.entries(targets)) {
    let camera = cameraTrack(keyframes, segments, frameRate, analysedW, analysedH, aspect, content, cuts);
    if (camera.length === 0) camera = fixedTrack(input.clipStart, input.clipEnd, frameRate, srcAspect, aspect);
    aspectTracks[formatId] = { targetAspectRatio: aspect, samples: camera };
    const layout = layoutTrack(camera, importanceSamples, srcAspect, aspect);
    bridgeSplitGaps(layout);
    confirmSplitRuns(layout);
    smoothLayoutTrack(layout);
    applySplitDurationRules(layout);
    layoutTracks[formatId] = { targetAspectRatio: aspect, samples: layout };
  }
  const analysis: SmartCropAnalysis = {
    analyzerVersion: ANALYZER_VERSION,
    modelId: MODEL_ID,
    clipStart: input.clipStart,
    clipEnd: input.clipEnd,
    cameraSmoothing: "smooth",
    targetAspectRatio: Object.values(targets)[0],
    contentRect: content,
    aspectTracks,
    importanceSamples,
    layoutTracks,
    canonicalIdentityTelemetry: fused.telemetry,
    activeSpeakerTelemetry: speaker.telemetry,
    compositionMemory: memory,
  };
  if (input.trackerVersion !== undefined) analysis.trackerVersion = input.trackerVersion;
  if (input.degradedReason !== undefined) analysis.degradedReason = input.degradedReason;
  return analysis;
}

export function renderSchemaOf(analysis: SmartCropAnalysis, engine = "winml"): RenderSchema {
  return toRenderSchema({
    ...analysis,
    engine,
    layoutTracks: analysis.layoutTracks as Record<string, StoredLayoutTrack>,
  });
}

// ---- Drawing lookup ----

export interface PixelRect {
  sx: number;
  sy: number;
  sw: number;
  sh: number;
}

export interface FrameLayout {
  mode: string;
  viewports: PixelRect[];
  solidBackgroundColor: { r: number; g: number; b: number } | null;
}

const ASPECT_RATIOS: Record<AspectId, number> = { "16-9": 16 / 9, "1-1": 1, "9-16": 9 / 16, "4-5": 4 / 5 };

export function aspectIdOfFormat(formatId: string): AspectId | undefined {
  if (formatId in ASPECT_RATIOS) return formatId as AspectId;
  return FORMAT_ASPECT_ORDER.find(([id]) => id === formatId)?.[1];
}

type AnyTrack = { targetAspectRatio: number; samples: LayoutSampleLike[] };

function trackFor(analysis: RenderSchema, formatId: string): AnyTrack | undefined {
  const tracks = analysis.layoutTracks as Record<string, AnyTrack | undefined>;
  const aspect = aspectIdOfFormat(formatId);
  return (aspect && tracks[aspect]) || tracks[formatId] || tracks["default"];
}

const sameLayout = (a: LayoutSampleLike, b: LayoutSampleLike) => panelKey(a) === panelKey(b);

export interface PlanOptions {
  // Collage region ids the user switched off; their splits draw as one window.
  disabledCollageRegions?: ReadonlySet<string>;
}

export function planFrameLayout(
  analysis: RenderSchema,
  formatId: string,
  sourceSize: { width: number; height: number },
  time: number,
  options: PlanOptions = {},
): FrameLayout | null {
  const W = sourceSize.width;
  const H = sourceSize.height;
  if (!(W > 0 && H > 0)) return null;
  const toPixels = (b: Box): PixelRect => ({ sx: b.x * W, sy: b.y * H, sw: b.width * W, sh: b.height * H });
  const track = trackFor(analysis, formatId);
  const background = analysis.solidBackgroundColor ?? null;
  if (!track || track.samples.length === 0) {
    const aspect = track?.targetAspectRatio ?? ASPECT_RATIOS[aspectIdOfFormat(formatId) ?? "9-16"];
    const size = cropSize(W, H, aspect);
    return {
      mode: "single-crop",
      viewports: [{ sx: (W - size.width) / 2, sy: (H - size.height) / 2, sw: size.width, sh: size.height }],
      solidBackgroundColor: background,
    };
  }
  const samples = track.samples;
  let lo = 0;
  let hi = samples.length - 1;
  if (time <= samples[0].t) hi = 0;
  while (hi - lo > 1) {
    const mid = (lo + hi) >> 1;
    if (samples[mid].t <= time) lo = mid;
    else hi = mid;
  }
  const index = time >= samples[samples.length - 1].t ? samples.length - 1 : samples[hi].t <= time ? hi : lo;
  const a = samples[index];
  const b = samples[index + 1];
  let viewports = a.viewports;
  if (b && !b.cut && sameLayout(a, b) && b.t > a.t + EPS && time > a.t) {
    const f = clamp01((time - a.t) / (b.t - a.t));
    const v = a.viewports.map((box, k) => lerpBox(box, b.viewports[k], f));
    if (a.mode !== "split" || splitIsValid(v, a.panelSubjects)) viewports = v;
  }
  let mode = a.mode;
  if (mode === "split" && options.disabledCollageRegions?.size) {
    const region = collageRegions(analysis, formatId).find((r) => time >= r.start - EPS && time <= r.end + EPS);
    if (region && options.disabledCollageRegions.has(region.id)) {
      mode = "single-crop";
      viewports = [viewports[0]];
    }
  }
  return { mode, viewports: viewports.map(toPixels), solidBackgroundColor: a.solidBackgroundColor ?? background };
}

export interface CollageRegion {
  id: string;
  start: number;
  end: number;
  topIsLeft: boolean;
}

const collageCache = new WeakMap<object, Map<string, CollageRegion[]>>();

export function collageRegions(analysis: RenderSchema, formatId = "tiktok"): CollageRegion[] {
  let perFormat = collageCache.get(analysis);
  if (!perFormat) {
    perFormat = new Map();
    collageCache.set(analysis, perFormat);
  }
  const cached = perFormat.get(formatId);
  if (cached) return cached;
  const tracks = analysis.layoutTracks as Record<string, AnyTrack | undefined>;
  const track = trackFor(analysis, formatId) ?? Object.values(tracks).find((t) => t);
  const out: CollageRegion[] = [];
  const samples = track?.samples ?? [];
  let i = 0;
  while (i < samples.length) {
    if (samples[i].mode !== "split") {
      i++;
      continue;
    }
    let j = i;
    while (j + 1 < samples.length && samples[j + 1].mode === "split") j++;
    out.push({ id: `r${Math.round(samples[i].t / 0.5)}`, start: samples[i].t, end: samples[j].t, topIsLeft: true });
    i = j + 1;
  }
  perFormat.set(formatId, out);
  return out;
}

export type { Region };
