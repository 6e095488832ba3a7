// Reframing decisions: window geometry, the candidate windows of a sample and
// the visibility controller, a per-format state machine that keeps required
// subjects in view, enters and holds split layouts and follows the primary
// subject with limited velocity and acceleration.
import {
  type Box,
  EPS,
  area,
  centerX,
  centerY,
  clamp,
  clamp01,
  copyBox,
  coverage,
  intersectionArea,
  overlapFractionOfSmaller,
  unionAll,
} from "./geometry";
import type { ImportanceSample, Region } from "./importance";
import {
  type LayoutMode,
  type PanelSubject,
  type VisibilityControllerParameters,
  type VisibilityControllerState,
  requiredRegions,
} from "./framing";

// ---- Geometry rules ----

export function fullWindow(srcAspect: number, tgtAspect: number): { width: number; height: number } {
  return srcAspect >= tgtAspect
    ? { width: tgtAspect / srcAspect, height: 1 }
    : { width: 1, height: srcAspect / tgtAspect };
}

export function windowScale(w: number, h: number, full: { width: number; height: number }): number {
  return Math.max(w / full.width, h / full.height);
}

export function verticalAnchor(box: Box, windowHeight: number): number {
  if (windowHeight >= 1 - EPS || box.y <= 0.04 || box.y + 0.44 * box.height - windowHeight / 2 <= 0.02) return 0.5;
  return 0.44;
}

export function anchoredWindow(box: Box, w: number, h: number): Box {
  const cy = box.y + verticalAnchor(box, h) * box.height;
  return {
    x: clamp(centerX(box) - w / 2, 0, Math.max(0, 1 - w)),
    y: clamp(cy - h / 2, 0, Math.max(0, 1 - h)),
    width: w,
    height: h,
  };
}

export function padBox(b: Box, f: number): Box {
  const x0 = clamp01(b.x - f * b.width);
  const y0 = clamp01(b.y - f * b.height);
  const x1 = clamp01(b.x + b.width + f * b.width);
  const y1 = clamp01(b.y + b.height + f * b.height);
  return { x: x0, y: y0, width: x1 - x0, height: y1 - y0 };
}

// A w×h window holding `contain`, placed by the head-room anchor of `anchorBox`.
export function containingWindow(contain: Box, w: number, h: number, anchorBox: Box = contain): Box | null {
  if (contain.width > w + EPS || contain.height > h + EPS) return null;
  const xlo = Math.max(0, contain.x + contain.width - w);
  const xhi = Math.min(1 - w, contain.x);
  const ylo = Math.max(0, contain.y + contain.height - h);
  const yhi = Math.min(1 - h, contain.y);
  if (xlo > xhi + EPS || ylo > yhi + EPS) return null;
  const cy = anchorBox.y + verticalAnchor(anchorBox, h) * anchorBox.height;
  return {
    x: clamp(centerX(anchorBox) - w / 2, xlo, Math.max(xlo, xhi)),
    y: clamp(cy - h / 2, ylo, Math.max(ylo, yhi)),
    width: w,
    height: h,
  };
}

export function requiredCoverage(contents: readonly Box[], viewports: readonly Box[]): number[] {
  return contents.map((c) => Math.max(0, ...viewports.map((v) => coverage(v, c))));
}

export const fullyCovered = (cov: readonly number[]): boolean => cov.every((c) => c >= 1 - EPS);

function intersects(a: Box, b: Box): boolean {
  const w = Math.min(a.x + a.width, b.x + b.width) - Math.max(a.x, b.x);
  const h = Math.min(a.y + a.height, b.y + b.height) - Math.max(a.y, b.y);
  return w > EPS && h > EPS;
}

export function panelsSeparated(panels: readonly Box[], gap = 0.1): boolean {
  for (let i = 0; i < panels.length; i++)
    for (let j = i + 1; j < panels.length; j++) {
      const a = panels[i];
      const b = panels[j];
      if (intersects(a, b) || overlapFractionOfSmaller(a, b) > 0) return false;
      const gx = Math.max(a.x - (b.x + b.width), b.x - (a.x + a.width));
      const gy = Math.max(a.y - (b.y + b.height), b.y - (a.y + a.height));
      if (Math.max(gx, gy) < gap - EPS) return false;
    }
  return true;
}

export function panelsOwned(panels: readonly Box[], subjects: readonly PanelSubject[]): boolean {
  return panels.every((p, i) => {
    const focus = subjects[i]?.focusBox;
    if (!focus) return true;
    if (intersectionArea(p, focus) < area(focus) - 1e-12) return false;
    return panels.every((q, j) => j === i || !intersects(q, focus));
  });
}

export const splitIsValid = (panels: readonly Box[], subjects: readonly PanelSubject[] | undefined): boolean =>
  panelsSeparated(panels) && (!subjects || panelsOwned(panels, subjects));

export function panelAspects(n: number, target: number): number[] {
  if (n === 2) return [2 * target, 2 * target];
  return target < 1 ? [2 * target, target, target] : [0.6 * target, 0.8 * target, 0.8 * target];
}

export function fitSplitPanels(
  subjects: readonly Region[],
  aspects: readonly number[],
  srcAspect: number,
): Box[] | null {
  const panels: Box[] = [];
  for (let i = 0; i < subjects.length; i++) {
    const full = fullWindow(srcAspect, aspects[i]);
    const c = subjects[i].contentBox;
    const scale = Math.max(0.35, windowScale(c.width, c.height, full));
    if (scale > 1 + EPS) return null;
    const w = full.width * Math.min(1, scale);
    const h = full.height * Math.min(1, scale);
    const win = containingWindow(c, w, h, subjects[i].box);
    if (!win) return null;
    panels.push(win);
  }
  const owners = subjects.map((s) => ({ id: s.id, focusBox: s.box }));
  return splitIsValid(panels, owners) ? panels : null;
}

function paddedPanels(subjects: readonly Region[], aspects: readonly number[], srcAspect: number): Box[] | null {
  const out: Box[] = [];
  for (let i = 0; i < subjects.length; i++) {
    const full = fullWindow(srcAspect, aspects[i]);
    const padded = padBox(subjects[i].contentBox, 0.18);
    const scale = Math.max(0.3, windowScale(padded.width, padded.height, full));
    const s = Math.min(1, scale);
    const w =
      containingWindow(padded, full.width * s, full.height * s, subjects[i].box) ??
      anchoredWindow(subjects[i].box, full.width * s, full.height * s);
    out.push(w);
  }
  return out;
}

// ---- Desired mode and candidate windows ----

export function desiredMode(sample: ImportanceSample, srcAspect: number, tgtAspect: number): LayoutMode {
  const req = requiredRegions(sample);
  if (req.length === 0 || tgtAspect > 1) return "single-crop";
  const full = fullWindow(srcAspect, tgtAspect);
  const union = unionAll(req.map((r) => r.contentBox))!;
  const padded = { width: union.width * 1.16, height: union.height * 1.16 };
  if (padded.width <= full.width + EPS && padded.height <= full.height + EPS) return "single-crop";
  if (req.length >= 2 && overlapFractionOfSmaller(req[0].contentBox, req[1].contentBox) <= 0.2 + EPS) return "split";
  return "single-crop";
}

export interface LayoutVariant {
  kind: string;
  mode: LayoutMode;
  viewports: Box[];
  requiredCoverage: number[];
  panelSubjects?: PanelSubject[];
}

function verticalCoverage(win: Box, regions: readonly Region[]): number {
  let min = 1;
  for (const r of regions) {
    const c = r.contentBox;
    const inside = Math.max(0, Math.min(win.y + win.height, c.y + c.height) - Math.max(win.y, c.y));
    min = Math.min(min, c.height > 0 ? inside / c.height : 1);
  }
  return min;
}

export function singleWindow(baseline: Box, primary: Region | undefined, srcAspect: number, tgtAspect: number): Box {
  const full = fullWindow(srcAspect, tgtAspect);
  const scale = clamp(windowScale(baseline.width, baseline.height, full), 0.05, 1);
  const w = full.width * scale;
  const h = full.height * scale;
  if (!primary) return anchoredWindow({ x: centerX(baseline), y: centerY(baseline), width: 0, height: 0 }, w, h);
  return anchoredWindow(primary.box, w, h);
}

export function candidateWindows(
  sample: ImportanceSample,
  mode: LayoutMode,
  baseline: Box,
  srcAspect: number,
  tgtAspect: number,
  allowGroupUnion = true,
): { mode: LayoutMode; viewports: Box[]; kind: string } {
  const req = requiredRegions(sample);
  const primary = req.find((r) => r.role === "primary") ?? req[0];
  const single = singleWindow(baseline, primary, srcAspect, tgtAspect);
  if (mode === "single-crop") {
    if (allowGroupUnion && req.length === 3 && req[0].kind === "action") {
      const full = fullWindow(srcAspect, tgtAspect);
      const padded = padBox(unionAll(req.map((r) => r.contentBox))!, 0.08);
      const scale = Math.max(0.55, windowScale(padded.width, padded.height, full));
      if (scale <= 1 + EPS) {
        const win = containingWindow(padded, full.width * Math.min(1, scale), full.height * Math.min(1, scale));
        if (win && area(win) <= area(single) + EPS && verticalCoverage(win, req) >= verticalCoverage(single, req) - EPS)
          return { mode, viewports: [win], kind: "group-union" };
      }
    }
    return { mode, viewports: [single], kind: "single" };
  }
  if (tgtAspect > 1 || req.length < 2) return { mode: "single-crop", viewports: [single], kind: "single" };
  if (req.length === 2) {
    const panels = fitSplitPanels(req, panelAspects(2, tgtAspect), srcAspect);
    return panels
      ? { mode: "split", viewports: panels, kind: "split" }
      : { mode: "single-crop", viewports: [single], kind: "single" };
  }
  const ordered = [primary, ...req.filter((r) => r !== primary).sort((a, b) => centerX(a.box) - centerX(b.box))];
  return { mode: "split", viewports: paddedPanels(ordered, panelAspects(3, tgtAspect), srcAspect)!, kind: "split" };
}

// ---- Visibility controller ----

export interface Envelope {
  region: Region;
  current: Box;
  lookahead: Box;
}

export interface ControllerDecision {
  mode: LayoutMode;
  viewports: Box[];
  envelopes: Envelope[];
  variants: LayoutVariant[];
  baselineCoverage: number;
  selectedCoverage: number[];
  reasonCodes: string[];
  visibilityRisk: boolean;
  panelSubjects?: PanelSubject[];
}

// The samples of one format's pass: importance at each camera sample time.
export interface ControllerTrack {
  times: readonly number[];
  cuts: readonly boolean[];
  samples: readonly ImportanceSample[];
}

const FOLLOW_SWITCH_SEC = 0.6;

interface FollowResult {
  window: Box | null;
  commit: () => void;
}

// Inertial motion of the single window towards a target of the same size.
function singleFollow(
  state: VisibilityControllerState,
  target: Box,
  primaryId: string | null,
  time: number,
  cut: boolean,
  emergency: boolean,
  baseline: Box,
): FollowResult {
  const s = state;
  const setWindow =
    (w: Box, v: { x: number; y: number }, id: string | null, pending: { id: string | null; since: number | null }) =>
    () => {
      s.singleViewport = copyBox(w);
      s.singleVelocity = v;
      s.singleLastUpdatedAt = time;
      s.singlePrimaryId = id;
      s.pendingSinglePrimaryId = pending.id;
      s.pendingSinglePrimarySince = pending.since;
    };
  if (cut || s.singleViewport === null || s.singleLastUpdatedAt === null) {
    return { window: copyBox(target), commit: setWindow(target, { x: 0, y: 0 }, primaryId, { id: null, since: null }) };
  }
  let id = s.singlePrimaryId;
  let pending = { id: s.pendingSinglePrimaryId, since: s.pendingSinglePrimarySince };
  let start = s.singleViewport;
  if (primaryId !== null && primaryId !== id) {
    if (id === null || emergency) {
      id = primaryId;
      pending = { id: null, since: null };
    } else {
      if (pending.id !== primaryId) pending = { id: primaryId, since: time };
      if (time - (pending.since ?? time) >= FOLLOW_SWITCH_SEC - EPS) {
        id = primaryId;
        pending = { id: null, since: null };
        start = s.singleViewport ?? baseline;
      } else {
        const hold = s.singleViewport;
        const p = pending;
        return { window: copyBox(hold), commit: setWindow(hold, s.singleVelocity, s.singlePrimaryId, p) };
      }
    }
  } else if (primaryId === id) pending = { id: null, since: null };
  const w = target.width;
  const h = target.height;
  const sx = centerX(start);
  const sy = centerY(start);
  const dx = centerX(target) - sx;
  const dy = centerY(target) - sy;
  let dt = time - s.singleLastUpdatedAt;
  if (dt <= 0) dt = 0.2;
  if (Math.hypot(dx, dy) <= 0.03) {
    const stay = { x: clamp(sx - w / 2, 0, 1 - w), y: clamp(sy - h / 2, 0, 1 - h), width: w, height: h };
    return { window: stay, commit: setWindow(stay, { x: 0, y: 0 }, id, pending) };
  }
  const maxV = emergency ? 0.4 : 0.16;
  const accel = emergency ? 1.0 : 0.4;
  const axis = (v: number, want: number) => {
    const reverse = Math.sign(want) !== 0 && Math.sign(v) !== 0 && Math.sign(want) !== Math.sign(v);
    const change = accel * dt * (reverse ? 2 : 1);
    return clamp(v + clamp(want - v, -change, change), -maxV, maxV);
  };
  const v = { x: axis(s.singleVelocity.x, dx / dt), y: axis(s.singleVelocity.y, dy / dt) };
  const moved = {
    x: clamp(sx + v.x * dt - w / 2, 0, 1 - w),
    y: clamp(sy + v.y * dt - h / 2, 0, 1 - h),
    width: w,
    height: h,
  };
  return { window: moved, commit: setWindow(moved, v, id, pending) };
}

function isTrusted(r: Region): boolean {
  return (
    !r.predicted &&
    r.confidence >= 0.75 - EPS &&
    !r.identityAmbiguous &&
    r.sources.some((s) => s === "person" || s === "pose" || s === "face" || s === "head")
  );
}

function resetForCut(state: VisibilityControllerState, now: number): void {
  state.scene += 1;
  state.activeMode = "single-crop";
  state.activeViewportCount = 1;
  state.modeSince = now;
  state.riskClearedAt = null;
  state.lastRiskAt = null;
  state.panelOrder = [];
  state.machineState = "common";
  state.pendingSince = null;
  state.identityLostAt = null;
  state.lastSplitViewports = [];
  state.lastSplitPanelSubjects = [];
  state.modeSwitchTimestamps = [];
  state.sceneStartedAt = now;
  clearSingleFollow(state);
}

function clearSingleFollow(state: VisibilityControllerState): void {
  state.singlePrimaryId = null;
  state.pendingSinglePrimaryId = null;
  state.pendingSinglePrimarySince = null;
  state.singleViewport = null;
  state.singleVelocity = { x: 0, y: 0 };
  state.singleLastUpdatedAt = null;
}

function envelopesAt(track: ControllerTrack, i: number, params: VisibilityControllerParameters): Envelope[] {
  const sample = track.samples[i];
  const t = track.times[i];
  return requiredRegions(sample).map((r) => {
    let vx = 0;
    let vy = 0;
    if (!track.cuts[i]) {
      for (let j = i - 1; j >= 0 && t - track.times[j] <= 0.6 + EPS; j--) {
        const prev = track.samples[j].regions.find((q) => q.id === r.id && !q.predicted);
        const dt = t - track.times[j];
        if (prev && dt > 0) {
          vx = (centerX(r.contentBox) - centerX(prev.contentBox)) / dt;
          vy = (centerY(r.contentBox) - centerY(prev.contentBox)) / dt;
          break;
        }
        if (track.cuts[j]) break;
      }
    }
    let look = copyBox(r.contentBox);
    for (let k = i + 1; k < track.times.length && track.times[k] - t <= params.lookaheadSec + EPS; k++) {
      if (track.cuts[k]) break;
      const next = track.samples[k].regions.find((q) => q.id === r.id);
      if (next) look = unionAll([look, next.contentBox])!;
    }
    const pad = (b: Box): Box => {
      const mx =
        params.envelopeMargin * Math.max(0.02, r.contentBox.width) +
        Math.min(0.12, Math.abs(vx) * params.velocityMarginSec);
      const my =
        params.envelopeMargin * Math.max(0.02, r.contentBox.height) +
        Math.min(0.08, Math.abs(vy) * params.velocityMarginSec);
      const x0 = clamp01(b.x - mx);
      const y0 = clamp01(b.y - my);
      return { x: x0, y: y0, width: clamp01(b.x + b.width + mx) - x0, height: clamp01(b.y + b.height + my) - y0 };
    };
    return { region: r, current: pad(r.contentBox), lookahead: pad(look) };
  });
}

function pairMatches(a: Region[], envelopes: Envelope[]): boolean {
  if (a.length !== 2 || envelopes.length !== 2) return false;
  const ids = envelopes.map((e) => e.region.id);
  if (a.every((r) => ids.includes(r.id))) return true;
  const x = [...a].sort((p, q) => centerX(p.contentBox) - centerX(q.contentBox));
  const y = [...envelopes].sort((p, q) => centerX(p.region.contentBox) - centerX(q.region.contentBox));
  return x.every((r, k) => {
    const e = y[k].region;
    return (
      r.id === e.id ||
      (Math.abs(centerX(r.contentBox) - centerX(e.contentBox)) <= 0.13 + EPS &&
        Math.abs(centerY(r.contentBox) - centerY(e.contentBox)) <= 0.25 + EPS)
    );
  });
}

const trustedRequired = (s: ImportanceSample) => requiredRegions(s).filter(isTrusted);

function pairIsStable(
  track: ControllerTrack,
  i: number,
  envelopes: Envelope[],
  params: VisibilityControllerParameters,
): boolean {
  const here = trustedRequired(track.samples[i]);
  if (here.length !== 2 || requiredRegions(track.samples[i]).length !== 2 || !pairMatches(here, envelopes))
    return false;
  const n = params.splitStableSamples;
  const need = Math.max(2, Math.ceil(0.625 * n));
  const count = (dir: -1 | 1) => {
    let hits = 0;
    for (let k = 0; k < n; k++) {
      const j = i + dir * k;
      if (j < 0 || j >= track.samples.length) break;
      if (k > 0 && (dir < 0 ? track.cuts[j + 1] : track.cuts[j])) break;
      const tr = trustedRequired(track.samples[j]);
      if (tr.length === 2 && pairMatches(tr, envelopes)) hits++;
    }
    return hits;
  };
  return count(-1) >= need || count(1) >= need;
}

function tripleIsStable(track: ControllerTrack, i: number, params: VisibilityControllerParameters): boolean {
  const ids = trustedRequired(track.samples[i])
    .map((r) => r.id)
    .sort()
    .join("|");
  if (trustedRequired(track.samples[i]).length !== 3) return false;
  for (let k = 0; k < params.splitStableSamples; k++) {
    const j = i - k;
    if (j < 0) return false;
    if (k > 0 && track.cuts[j + 1]) return false;
    const tr = trustedRequired(track.samples[j]);
    if (
      tr.length !== 3 ||
      tr
        .map((r) => r.id)
        .sort()
        .join("|") !== ids
    )
      return false;
  }
  return true;
}

function variant(
  kind: string,
  mode: LayoutMode,
  viewports: Box[],
  contents: Box[],
  panelSubjects?: PanelSubject[],
): LayoutVariant {
  const v: LayoutVariant = { kind, mode, viewports, requiredCoverage: requiredCoverage(contents, viewports) };
  if (panelSubjects) v.panelSubjects = panelSubjects;
  return v;
}

const minOf = (v: readonly number[]) => (v.length ? Math.min(...v) : 1);

export function runVisibilityController(
  state: VisibilityControllerState,
  params: VisibilityControllerParameters,
  track: ControllerTrack,
  i: number,
  baseline: Box,
  srcAspect: number,
  tgtAspect: number,
): ControllerDecision {
  const now = track.times[i];
  const cut = !!track.cuts[i];
  const sample = track.samples[i];
  if (cut) resetForCut(state, now);
  const envelopes = envelopesAt(track, i, params);
  const contents = envelopes.map((e) => e.current);
  const baseVariant = variant("run8-baseline", "single-crop", [copyBox(baseline)], contents);
  const baselineCoverage = minOf(baseVariant.requiredCoverage);
  const primaryEnv = envelopes.find((e) => e.region.role === "primary") ?? envelopes[0];
  const primary = primaryEnv?.region;
  const emergency = !!primary && coverage(baseline, primary.contentBox) < 0.8;
  const splitActive = state.activeMode === "split" && state.lastSplitViewports.length >= 2;
  const firstPanelBefore = splitActive ? copyBox(state.lastSplitViewports[0]) : null;
  const lastSplit = (): { viewports: Box[]; panelSubjects: PanelSubject[] } => ({
    viewports: state.lastSplitViewports.map(copyBox),
    panelSubjects: state.lastSplitPanelSubjects.map((p) => ({ id: p.id, focusBox: copyBox(p.focusBox) })),
  });
  const predictedHeld =
    envelopes.length === 1 &&
    envelopes[0].region === primary &&
    primary.predicted &&
    (primary.trust === "temporally-qualified-person" || primary.trust === "object");
  const singleTrusted =
    envelopes.length === 1 && envelopes[0].region === primary && (isTrusted(primary) || predictedHeld);
  if (!singleTrusted) clearSingleFollow(state);
  const decision = (
    mode: LayoutMode,
    viewports: Box[],
    reasonCodes: string[],
    risk: boolean,
    variants: LayoutVariant[],
    panelSubjects?: PanelSubject[],
  ): ControllerDecision => {
    const d: ControllerDecision = {
      mode,
      viewports,
      envelopes,
      variants,
      baselineCoverage,
      selectedCoverage: requiredCoverage(contents, viewports),
      reasonCodes,
      visibilityRisk: risk,
    };
    if (panelSubjects) d.panelSubjects = panelSubjects;
    return d;
  };
  const leaveSplit = () => {
    if (state.activeMode === "split") {
      state.activeMode = "single-crop";
      state.activeViewportCount = 1;
      state.modeSince = now;
      state.modeSwitchTimestamps.push(now);
    }
    state.machineState = "common";
    state.lastSplitViewports = [];
    state.lastSplitPanelSubjects = [];
    state.identityLostAt = null;
    state.pendingSince = null;
  };

  // Fallback: nothing trustworthy to follow.
  const unsafeEnvelopes =
    envelopes.some((e) => e.region.identityAmbiguous) ||
    envelopes.some((e) => e.region.predicted && !(predictedHeld && e.region === primary));
  if (envelopes.length === 0 || (cut && !singleTrusted) || unsafeEnvelopes) {
    if (splitActive && !cut) {
      if (state.identityLostAt === null) state.identityLostAt = now;
      if (now - state.identityLostAt < params.splitExitStableSec - EPS) {
        const held = lastSplit();
        return decision(
          "split",
          held.viewports,
          ["stable-split-dropout-hold", "lookahead-envelope"],
          true,
          [baseVariant],
          held.panelSubjects,
        );
      }
    }
    leaveSplit();
    const reason = cut
      ? "shot-boundary"
      : envelopes.length > 0
        ? "stable-single-fallback"
        : sample.targetEvidence.status === "temporal-pending"
          ? "temporal-person-pending"
          : "no-target-evidence";
    state.previousViewport = copyBox(baseline);
    return decision("single-crop", [copyBox(baseline)], [reason], false, [baseVariant]);
  }

  const full = fullWindow(srcAspect, tgtAspect);
  const bw = baseline.width;
  const bh = baseline.height;
  const currentUnion = unionAll(contents)!;
  const lookUnion = unionAll(envelopes.map((e) => e.lookahead))!;
  const variants: LayoutVariant[] = [baseVariant];

  let follow: FollowResult | null = null;
  let centred: LayoutVariant | null = null;
  if (singleTrusted) {
    const win = containingWindow(currentUnion, bw, bh, {
      x: currentUnion.x,
      y: lookUnion.y,
      width: currentUnion.width,
      height: lookUnion.height,
    });
    if (win) {
      follow = singleFollow(state, win, primary.id, now, cut, emergency, baseline);
      if (follow.window) {
        centred = variant("shifted-crop", "single-crop", [follow.window], contents);
        variants.push(centred);
      }
    }
  }
  const shiftedWin = containingWindow(currentUnion, bw, bh, {
    x: lookUnion.x,
    y: lookUnion.y,
    width: lookUnion.width,
    height: lookUnion.height,
  });
  const shifted = shiftedWin ? variant("shifted-crop", "single-crop", [shiftedWin], contents) : null;
  if (shifted) variants.push(shifted);
  const baseScale = windowScale(bw, bh, full);
  const widerScale = Math.max(
    Math.min(1, baseScale + 0.08),
    windowScale(currentUnion.width, currentUnion.height, full),
  );
  const widerWin =
    widerScale <= 1 + EPS
      ? containingWindow(currentUnion, full.width * Math.min(1, widerScale), full.height * Math.min(1, widerScale))
      : null;
  const wider = widerWin ? variant("wider-crop", "single-crop", [widerWin], contents) : null;
  if (wider) variants.push(wider);
  let emergencyVar: LayoutVariant | null = null;
  if (primary && (emergency || !shifted)) {
    const win = containingWindow(primary.box, bw, bh) ?? anchoredWindow(primary.box, bw, bh);
    emergencyVar = variant("emergency-primary-crop", "single-crop", [win], contents);
    variants.push(emergencyVar);
  }
  let split2: LayoutVariant | null = null;
  let split3: LayoutVariant | null = null;
  const minAssoc = params.minimumAssociationConfidence ?? 0.75;
  if (
    tgtAspect <= 1 + EPS &&
    envelopes.every((e) => isTrusted(e.region) && e.region.associationConfidence >= minAssoc - EPS)
  ) {
    if (envelopes.length === 2 && pairIsStable(track, i, envelopes, params)) {
      let order =
        state.panelOrder.length === 2 && envelopes.every((e) => state.panelOrder.includes(e.region.id))
          ? state.panelOrder
          : [];
      if (order.length !== 2)
        order = [...envelopes]
          .sort((a, b) => centerX(a.region.contentBox) - centerX(b.region.contentBox))
          .map((e) => e.region.id);
      const regs = order.map((id) => envelopes.find((e) => e.region.id === id)!.region);
      // Panels hold each subject's envelope, not just its content box.
      const held = order.map((id) => {
        const e = envelopes.find((x) => x.region.id === id)!;
        return { ...e.region, contentBox: e.current };
      });
      const panels = fitSplitPanels(held, panelAspects(2, tgtAspect), srcAspect);
      if (panels) {
        state.panelOrder = order;
        split2 = variant(
          "stable-split-v3",
          "split",
          panels,
          contents,
          regs.map((r) => ({ id: r.id, focusBox: copyBox(r.box) })),
        );
        variants.push(split2);
      }
    } else if (envelopes.length === 3 && tripleIsStable(track, i, params)) {
      const others = envelopes
        .filter((e) => e.region !== primary)
        .sort((a, b) => centerX(a.region.contentBox) - centerX(b.region.contentBox));
      let order = [primary.id, ...others.map((e) => e.region.id)];
      if (
        state.panelOrder.length === 3 &&
        state.panelOrder[0] === primary.id &&
        order.every((id) => state.panelOrder.includes(id))
      )
        order = state.panelOrder;
      const regs = order.map((id) => envelopes.find((e) => e.region.id === id)!.region);
      const panels = paddedPanels(regs, panelAspects(3, tgtAspect), srcAspect);
      if (panels) {
        state.panelOrder = order;
        split3 = variant(
          "stable-split-3",
          "split",
          panels,
          contents,
          regs.map((r) => ({ id: r.id, focusBox: copyBox(r.box) })),
        );
        variants.push(split3);
      }
    }
  }

  // Outward edge risk.
  let edgeRisk = false;
  if (!cut && i > 0) {
    for (const e of envelopes) {
      const prev = track.samples[i - 1].regions.find((q) => q.id === e.region.id);
      if (!prev) continue;
      const cx = centerX(e.lookahead);
      const moved = centerX(e.region.contentBox) - centerX(prev.contentBox);
      if ((cx <= params.edgeRiskFraction + EPS && moved < 0) || (cx >= 1 - params.edgeRiskFraction - EPS && moved > 0))
        edgeRisk = true;
    }
  }
  const baselineSafe =
    fullyCovered(baseVariant.requiredCoverage) &&
    fullyCovered(
      requiredCoverage(
        envelopes.map((e) => e.lookahead),
        [baseline],
      ),
    ) &&
    !edgeRisk;

  // Choice.
  const covers = (v: LayoutVariant | null): v is LayoutVariant => !!v && fullyCovered(v.requiredCoverage);
  const square = Math.abs(tgtAspect - 1) <= EPS;
  const splitsAllowed = !(square && (shifted || wider || baselineSafe));
  const firstSplit = splitsAllowed ? ([split2, split3].find(covers) ?? null) : null;
  let choice: LayoutVariant;
  let primaryCode: string;
  const tracksPrimary = !!follow && state.singlePrimaryId === primary?.id && state.singleViewport !== null;
  if (centred && (covers(centred) || tracksPrimary)) {
    choice = centred;
    primaryCode = "primary-horizontal-center";
  } else if (baselineSafe) {
    choice = baseVariant;
    primaryCode = "stable-primary-crop";
  } else {
    const sw = !singleTrusted ? [shifted, wider].find(covers) : undefined;
    if (sw) {
      choice = sw;
      primaryCode = sw.kind === "wider-crop" ? "visibility-widen" : "visibility-shift";
    } else if (firstSplit) {
      choice = firstSplit;
      primaryCode = firstSplit.kind;
    } else if (emergencyVar) {
      choice = emergencyVar;
      primaryCode = "emergency-primary-crop";
    } else {
      choice = baseVariant;
      primaryCode = "stable-primary-crop";
    }
  }
  const extra: string[] = [];
  const emergencyCheck = () => {
    if (!primary || !emergencyVar || choice === emergencyVar) return false;
    const own = Math.max(0, ...choice.viewports.map((v) => coverage(v, primary.contentBox)));
    if (own < 0.8 && coverage(emergencyVar.viewports[0], primary.contentBox) >= 0.8) {
      choice = emergencyVar;
      primaryCode = "emergency-primary-crop";
      if (!extra.includes("primary-coverage-emergency")) extra.push("primary-coverage-emergency");
      return true;
    }
    return false;
  };
  emergencyCheck();

  const proposedTwo = !!split2;
  const holdSplit = (): LayoutVariant => {
    const held = lastSplit();
    return variant(
      state.lastSplitViewports.length === 3 ? "stable-split-3" : "stable-split-v3",
      "split",
      held.viewports,
      contents,
      held.panelSubjects,
    );
  };
  // Split hold while the pair drops out.
  if (splitActive && !proposedTwo && !split3) {
    if (state.identityLostAt === null) state.identityLostAt = now;
    if (now - state.identityLostAt < params.splitExitStableSec - EPS) {
      choice = holdSplit();
      extra.push("stable-split-dropout-hold");
    }
  }
  const changesLayout = (v: LayoutVariant) =>
    v.mode !== state.activeMode || v.viewports.length !== state.activeViewportCount;
  // Split entry needs the proposal to last.
  const pendingSec = params.splitPendingSec ?? 0;
  let pendingKept = false;
  if (choice.mode === "split" && changesLayout(choice) && !extra.includes("stable-split-dropout-hold")) {
    const rejoin =
      proposedTwo && state.identityLostAt !== null && now - state.identityLostAt <= (params.identityHoldSec ?? 0) + EPS;
    if (!emergency && !rejoin) {
      if (state.pendingSince === null) {
        state.pendingSince = now;
        state.machineState = "split-pending";
      }
      if (now - state.pendingSince < pendingSec - EPS) {
        pendingKept = true;
        const fallback = [shifted, wider].find(covers) ?? emergencyVar ?? baseVariant;
        choice = fallback;
        primaryCode =
          fallback === baseVariant
            ? "stable-primary-crop"
            : fallback === emergencyVar
              ? "emergency-primary-crop"
              : fallback.kind === "wider-crop"
                ? "visibility-widen"
                : "visibility-shift";
        emergencyCheck();
      }
    }
  } else if (choice.mode !== "split") {
    state.pendingSince = null;
  }
  if (!emergency) {
    // Minimum duration of a layout.
    if (changesLayout(choice) && now - state.modeSince < params.splitMinDurationSec - EPS && splitActive) {
      choice = holdSplit();
    } else if (
      splitActive &&
      choice.mode !== "split" &&
      baselineSafe &&
      state.riskClearedAt !== null &&
      now - state.riskClearedAt < params.splitExitStableSec - EPS
    ) {
      choice = holdSplit();
      state.machineState = "merge-pending";
    }
    // Switch budget.
    const budget = params.maxSwitchesPerMinute ?? Infinity;
    if (changesLayout(choice)) {
      const recent = state.modeSwitchTimestamps.filter((t) => now - t < 60 - EPS).length;
      if (recent >= budget) {
        const currentCov = minOf(
          splitActive
            ? requiredCoverage(contents, state.lastSplitViewports)
            : requiredCoverage(contents, [state.previousViewport ?? baseline]),
        );
        if (!(minOf(choice.requiredCoverage) > currentCov + EPS)) choice = splitActive ? holdSplit() : baseVariant;
      }
    }
  }
  emergencyCheck();

  // Book-keeping.
  const risk = !baselineSafe;
  if (risk) {
    state.lastRiskAt = now;
    state.riskClearedAt = null;
  } else if (state.riskClearedAt === null) state.riskClearedAt = now;
  if (changesLayout(choice)) {
    state.modeSwitchTimestamps.push(now);
    state.activeMode = choice.mode;
    state.activeViewportCount = choice.viewports.length;
    state.modeSince = now;
  }
  if (choice.mode === "split") {
    state.machineState = "split-active";
    state.lastSplitViewports = choice.viewports.map(copyBox);
    state.lastSplitPanelSubjects = (choice.panelSubjects ?? []).map((p) => ({
      id: p.id,
      focusBox: copyBox(p.focusBox),
    }));
    if (proposedTwo) state.identityLostAt = null;
    state.pendingSince = null;
  } else {
    if (choice === emergencyVar && splitActive) leaveSplit();
    if (state.machineState !== "merge-pending") state.machineState = pendingKept ? "split-pending" : "common";
    if (!pendingKept && state.activeMode !== "split") {
      state.lastSplitViewports = [];
      state.lastSplitPanelSubjects = [];
    }
  }

  let viewports = choice.viewports.map(copyBox);
  if (choice.mode === "single-crop") {
    let target = viewports[0];
    if (firstPanelBefore && singleTrusted) {
      // Leaving a split: the follow starts from the first panel.
      state.singleViewport = {
        x: clamp(centerX(firstPanelBefore) - target.width / 2, 0, 1 - target.width),
        y: clamp(centerY(firstPanelBefore) - target.height / 2, 0, 1 - target.height),
        width: target.width,
        height: target.height,
      };
      state.singleLastUpdatedAt = now - 0.2;
      follow = null;
    }
    if (follow && choice === centred) follow.commit();
    else if (singleTrusted) {
      const f = singleFollow(state, target, primary.id, now, cut, emergency || choice === emergencyVar, baseline);
      if (f.window) target = f.window;
      f.commit();
    }
    viewports = [target];
  }
  state.previousViewport = copyBox(viewports[0]);
  const codes = [
    primaryCode,
    ...extra.filter((c) => c === "stable-split-dropout-hold"),
    ...extra.filter((c) => c === "primary-coverage-emergency"),
  ];
  if (edgeRisk) codes.push("outward-edge-risk");
  codes.push("lookahead-envelope");
  return decision(
    choice.mode,
    viewports,
    codes,
    risk,
    variants,
    choice.mode === "split" ? choice.panelSubjects : undefined,
  );
}
