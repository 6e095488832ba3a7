// The baseline camera: per scene segment a crop window of the target aspect
// that holds still, sweeps or tracks its subjects, then the whole track is
// cleaned of spikes, smoothed and speed-limited.
import {
  type Box,
  EPS,
  centerX,
  centerY,
  clamp,
  clamp01,
  centredWindow,
  copyBox,
  isSpike,
  median,
  unionAll,
} from "./geometry";
import type { Signal } from "./importance";
import { CAMERA_KINEMATIC_OPTIONS, KinematicPathSolver } from "./kinematic";

export interface CameraKeyframe {
  time: number;
  regions: Signal[];
}

export interface FrameCropResult {
  region: Box;
  regionIsEmpty: boolean;
  requiredRegionIsEmpty: boolean;
  requiredRegion?: Box;
  areRequiredRegionsCoveredInTargetSize: boolean;
  fractionNonRequiredCovered: number;
  regionScore: number;
  focusCenter?: { x: number; y: number };
  focusBox?: Box;
  focusRegions: Signal[];
}

export type MotionType = "steady" | "sweeping" | "tracking";

export interface SceneSummary {
  sceneFrameWidth: number;
  sceneFrameHeight: number;
  cropWindowWidth: number;
  cropWindowHeight: number;
  motionType: MotionType;
  lookAtCenterX: number;
  lookAtCenterY: number;
  frameSuccessRate: number;
  horizontalMotionAmount: number;
  verticalMotionAmount: number;
  hasSalientRegion: boolean;
}

export interface FocusPointFrame {
  timeUs: number;
  points: { x: number; y: number; weight: number }[];
}

export interface CameraSample {
  t: number;
  crop: Box;
  cut?: boolean;
}

export function cropSize(frameW: number, frameH: number, aspect: number): { width: number; height: number } {
  return frameW / frameH >= aspect
    ? { width: frameH * aspect, height: frameH }
    : { width: frameW, height: frameW / aspect };
}

const FACE_TYPES = new Set(["face_core", "face_all", "face_full"]);
const OBJECT_TYPES = new Set(["human", "pet", "car"]);

function focusPriority(regions: Signal[]): Signal[] {
  const tiers: ((s: Signal) => boolean)[] = [
    (s) => FACE_TYPES.has(s.signalType),
    (s) => s.signalType === "pose_head",
    (s) => s.signalType === "pose_torso",
    (s) => OBJECT_TYPES.has(s.signalType),
  ];
  for (const tier of tiers) {
    const hit = regions.filter(tier);
    if (hit.length > 0) return hit;
  }
  return regions;
}

export function frameCropRegion(regions: Signal[], frameW: number, frameH: number, aspect: number): FrameCropResult {
  const empty = (region: Box): FrameCropResult => ({
    region,
    regionIsEmpty: true,
    requiredRegionIsEmpty: true,
    areRequiredRegionsCoveredInTargetSize: true,
    fractionNonRequiredCovered: 0,
    regionScore: 0,
    focusRegions: [],
  });
  if (!(frameW > 0 && frameH > 0 && aspect > 0 && Number.isFinite(aspect)))
    return empty({ x: 0, y: 0, width: 1, height: 1 });
  if (regions.length === 0) return empty({ x: 0, y: 0, width: 0, height: 0 });
  const size = cropSize(frameW, frameH, aspect);
  const tw = size.width / frameW;
  const th = size.height / frameH;
  const sorted = [...regions].sort((a, b) => b.score - a.score);
  const required = sorted.filter((r) => r.isRequired);
  const optional = sorted.filter((r) => !r.isRequired);
  let crop: Box;
  let requiredRegion: Box | undefined;
  let maxW = tw;
  let maxH = th;
  if (required.length > 0) {
    requiredRegion = unionAll(required.map((r) => r.box))!;
    crop = copyBox(requiredRegion);
    maxW = Math.max(tw, crop.width);
    maxH = Math.max(th, crop.height);
  } else {
    const top = sorted[0].box;
    crop = { x: centerX(top), y: centerY(top), width: 0, height: 0 };
  }
  let covered = 0;
  for (const r of optional) {
    const u = unionAll([crop, r.box])!;
    if (u.width <= maxW + EPS && u.height <= maxH + EPS) {
      crop = u;
      covered++;
    }
  }
  const focusRegions = focusPriority(sorted);
  let wx = 0;
  let wy = 0;
  let ws = 0;
  for (const r of focusRegions) {
    const w = r.score * Math.sqrt(Math.max(0, r.box.width) * Math.max(0, r.box.height)) + 1e-6;
    wx += centerX(r.box) * w;
    wy += centerY(r.box) * w;
    ws += w;
  }
  return {
    region: crop,
    regionIsEmpty: false,
    requiredRegionIsEmpty: required.length === 0,
    requiredRegion,
    areRequiredRegionsCoveredInTargetSize:
      !requiredRegion || (requiredRegion.width <= tw + EPS && requiredRegion.height <= th + EPS),
    fractionNonRequiredCovered: optional.length > 0 ? covered / optional.length : 0,
    regionScore: required.length > 0 || covered > 0 ? 1 : 0,
    focusCenter: { x: wx / ws, y: wy / ws },
    focusBox: unionAll(focusRegions.map((r) => r.box))!,
    focusRegions,
  };
}

export function sampleTimestamps(start: number, end: number, frameRate: number, lastSegment: boolean): number[] {
  const rate = Math.min(5, frameRate > 0 ? frameRate : 30);
  const step = 1 / rate;
  const out: number[] = [];
  for (let k = 0; ; k++) {
    const t = start + k * step;
    if (lastSegment ? t > end + EPS : t >= end - EPS) break;
    out.push(t);
  }
  if (lastSegment && (out.length === 0 || Math.abs(out[out.length - 1] - end) > EPS)) out.push(end);
  return out;
}

export function isKeyframeTime(t: number, frameRate: number): boolean {
  const step = 1 / Math.min(5, frameRate > 0 ? frameRate : 30);
  const k = Math.round(t / 0.2);
  return Math.abs(t - k * 0.2) <= step / 2 + EPS;
}

export interface SceneWindows {
  summary: SceneSummary;
  windows: Box[];
  focusFrames: FocusPointFrame[];
}

export function analyseScene(
  keyframes: CameraKeyframe[],
  timestamps: number[],
  frameW: number,
  frameH: number,
  aspect: number,
): SceneWindows {
  const size = cropSize(frameW, frameH, aspect);
  const tw = size.width / frameW;
  const th = size.height / frameH;
  const fullHeight = th >= 1 - EPS;
  const fullWidth = tw >= 1 - EPS;
  const rects: { t: number; box: Box }[] = [];
  let success = 0;
  const trackHits = new Map<number, number>();
  let wideRegion = false;
  for (const kf of keyframes) {
    const res = frameCropRegion(kf.regions, frameW, frameH, aspect);
    success += res.fractionNonRequiredCovered;
    if (res.regionIsEmpty || !res.focusCenter) continue;
    const cx = clamp(res.focusCenter.x, tw / 2, 1 - tw / 2);
    const cy = clamp(res.focusCenter.y, th / 2, 1 - th / 2);
    rects.push({
      t: kf.time,
      box: {
        x: cx - res.region.width / 2,
        y: cy - res.region.height / 2,
        width: res.region.width,
        height: res.region.height,
      },
    });
    const seen = new Set<number>();
    for (const r of res.focusRegions) if (r.trackId !== undefined && !r.predicted) seen.add(r.trackId);
    for (const id of seen) trackHits.set(id, (trackHits.get(id) ?? 0) + 1);
    if (kf.regions.some((r) => r.box.width > tw + EPS)) wideRegion = true;
  }
  const frameSuccessRate = keyframes.length > 0 ? success / keyframes.length : 0;
  const xs = rects.map((r) => centerX(r.box));
  const ys = rects.map((r) => centerY(r.box));
  const spread = (v: number[]) => (v.length ? Math.max(...v) - Math.min(...v) : 0);
  const hMotion = spread(xs);
  const vMotion = spread(ys);
  const salient = rects.length > 0;
  const recurring = [...trackHits.values()].some((n) => n >= 2);
  const duration = timestamps.length ? timestamps[timestamps.length - 1] - timestamps[0] : 0;
  let motionType: MotionType;
  if (!salient) motionType = "steady";
  else if (!recurring && frameSuccessRate < 0.4 && duration >= 1 - EPS) motionType = "sweeping";
  else if (hMotion < 0.5 && vMotion < 0.5) motionType = "steady";
  else motionType = "tracking";
  const horizontalSweep = wideRegion || fullHeight;
  let sweepFrom = 0;
  let sweepTo = 0;
  if (motionType === "sweeping") {
    const v = horizontalSweep ? xs : ys;
    const half = horizontalSweep ? tw / 2 : th / 2;
    sweepFrom = clamp(Math.min(...v), half, 1 - half);
    sweepTo = clamp(Math.max(...v), half, 1 - half);
    if (Math.abs(sweepTo - sweepFrom) <= EPS) motionType = "steady";
  }
  const mid = (v: number[]) => (Math.min(...v) + Math.max(...v)) / 2;
  const snap = (v: number) => (Math.abs(v - 0.5) <= 0.08 ? 0.5 : v);
  let lookX = 0.5;
  let lookY = 0.5;
  if (salient) {
    if (motionType === "steady") {
      lookX = snap(mid(xs));
      lookY = snap(mid(ys));
    } else if (motionType === "sweeping") {
      lookX = horizontalSweep ? (sweepFrom + sweepTo) / 2 : mid(xs);
      lookY = horizontalSweep ? mid(ys) : (sweepFrom + sweepTo) / 2;
    } else {
      const last = rects[rects.length - 1].box;
      lookX = centerX(last);
      lookY = centerY(last);
    }
  }
  const windows: Box[] = [];
  const n = timestamps.length;
  for (let i = 0; i < n; i++) {
    const t = timestamps[i];
    let cx = lookX;
    let cy = lookY;
    if (motionType === "sweeping") {
      const f = n > 1 ? i / (n - 1) : 0;
      const v = sweepFrom + (sweepTo - sweepFrom) * f;
      if (horizontalSweep) cx = v;
      else cy = v;
    } else if (motionType === "tracking") {
      if (t <= rects[0].t) {
        cx = centerX(rects[0].box);
        cy = centerY(rects[0].box);
      } else if (t >= rects[rects.length - 1].t) {
        cx = centerX(rects[rects.length - 1].box);
        cy = centerY(rects[rects.length - 1].box);
      } else {
        let k = 0;
        while (rects[k + 1].t < t) k++;
        const a = rects[k];
        const b = rects[k + 1];
        const f = b.t > a.t ? (t - a.t) / (b.t - a.t) : 0;
        cx = centerX(a.box) + (centerX(b.box) - centerX(a.box)) * f;
        cy = centerY(a.box) + (centerY(b.box) - centerY(a.box)) * f;
      }
    }
    windows.push(centredWindow(cx, cy, tw, th));
  }
  const focusFrames = windows.map((w, i) => {
    const x = centerX(w);
    const y = centerY(w);
    const timeUs = Math.round(timestamps[i] * 1e6);
    if (fullHeight)
      return {
        timeUs,
        points: [
          { x, y: 0, weight: 1 },
          { x, y: 1, weight: 1 },
        ],
      };
    if (fullWidth)
      return {
        timeUs,
        points: [
          { x: 0, y, weight: 1 },
          { x: 1, y, weight: 1 },
        ],
      };
    return { timeUs, points: [{ x, y, weight: 1 }] };
  });
  return {
    summary: {
      sceneFrameWidth: frameW,
      sceneFrameHeight: frameH,
      cropWindowWidth: size.width,
      cropWindowHeight: size.height,
      motionType,
      lookAtCenterX: lookX,
      lookAtCenterY: lookY,
      frameSuccessRate,
      horizontalMotionAmount: hMotion,
      verticalMotionAmount: vMotion,
      hasSalientRegion: salient,
    },
    windows,
    focusFrames,
  };
}

// Solves A·x = b in place by Gauss-Jordan elimination with partial pivoting;
// null when a pivot is too small.
function solve(a: number[][], b: number[]): number[] | null {
  const n = b.length;
  for (let c = 0; c < n; c++) {
    let p = c;
    for (let r = c + 1; r < n; r++) if (Math.abs(a[r][c]) > Math.abs(a[p][c])) p = r;
    if (Math.abs(a[p][c]) < 1e-10) return null;
    [a[c], a[p]] = [a[p], a[c]];
    [b[c], b[p]] = [b[p], b[c]];
    for (let r = 0; r < n; r++) {
      if (r === c) continue;
      const f = a[r][c] / a[c][c];
      if (f === 0) continue;
      for (let k = c; k < n; k++) a[r][k] -= f * a[c][k];
      b[r] -= f * b[c];
    }
  }
  return b.map((v, i) => v / a[i][i]);
}

// Robust quartic fit value(t) = c0 + c1·t + … + c4·t⁴ by reweighted least squares.
export function robustPolynomialFit(points: { t: number; v: number; w?: number }[]): number[] {
  const mean = points.length ? points.reduce((s, p) => s + p.v, 0) / points.length : 0.5;
  let coef = [mean, 0, 0, 0, 0];
  const evalAt = (c: number[], t: number) => c[0] + t * (c[1] + t * (c[2] + t * (c[3] + t * c[4])));
  for (let it = 0; it < 8; it++) {
    const ata = Array.from({ length: 5 }, () => new Array<number>(5).fill(0));
    const atb = new Array<number>(5).fill(0);
    for (const p of points) {
      const r = p.v - evalAt(coef, p.t);
      const w = (p.w ?? 1) / (1 + (r / 0.5) ** 2);
      const pow = [1, p.t, p.t ** 2, p.t ** 3, p.t ** 4];
      for (let i = 0; i < 5; i++) {
        atb[i] += w * pow[i] * p.v;
        for (let j = 0; j < 5; j++) ata[i][j] += w * pow[i] * pow[j];
      }
    }
    for (let i = 0; i < 5; i++) ata[i][i] += 1e-6;
    const next = solve(ata, atb);
    if (!next) break;
    coef = next;
  }
  return coef;
}

export function polynomialPath(
  frames: FocusPointFrame[],
  prior: FocusPointFrame[],
  windowW: number,
  windowH: number,
): Box[] {
  const all = [...prior, ...frames];
  const fit = (axis: "x" | "y") =>
    robustPolynomialFit(all.flatMap((f, i) => f.points.map((p) => ({ t: i, v: p[axis], w: p.weight }))));
  const cx = fit("x");
  const cy = fit("y");
  const at = (c: number[], t: number) => clamp01(c[0] + t * (c[1] + t * (c[2] + t * (c[3] + t * c[4]))));
  return frames.map((_, k) => {
    const t = prior.length + k;
    return centredWindow(at(cx, t), at(cy, t), windowW, windowH);
  });
}

export function kinematicPath(
  frames: FocusPointFrame[],
  keyframeFlags: boolean[],
  frameW: number,
  frameH: number,
  cropW: number,
  cropH: number,
): Box[] {
  const ppd = frameW / 60;
  const sx = new KinematicPathSolver(CAMERA_KINEMATIC_OPTIONS, cropW / 2, frameW - cropW / 2, ppd);
  const sy = new KinematicPathSolver(CAMERA_KINEMATIC_OPTIONS, cropH / 2, frameH - cropH / 2, ppd);
  return frames.map((f, i) => {
    if (i === 0 || keyframeFlags[i]) {
      const p = f.points[0];
      sx.addObservation(Math.round((p ? p.x : 0.5) * frameW), f.timeUs);
      sy.addObservation(Math.round((p ? p.y : 0.5) * frameH), f.timeUs);
    } else {
      sx.updatePrediction(f.timeUs);
      sy.updatePrediction(f.timeUs);
    }
    const x = sx.getState().position;
    const y = sy.getState().position;
    return { x: (x - cropW / 2) / frameW, y: (y - cropH / 2) / frameH, width: cropW / frameW, height: cropH / frameH };
  });
}

// ---- Smoothing over the whole track ----

const SPIKE_DISTANCE = 0.04;

function dist(a: Box, b: Box): number {
  return Math.hypot(centerX(a) - centerX(b), centerY(a) - centerY(b));
}

function moveCentre(b: Box, cx: number, cy: number): Box {
  return centredWindow(cx, cy, b.width, b.height);
}

function interpolateCentre(a: CameraSample, b: CameraSample, t: number, box: Box): Box {
  const f = b.t > a.t ? (t - a.t) / (b.t - a.t) : 0.5;
  return moveCentre(
    box,
    centerX(a.crop) + (centerX(b.crop) - centerX(a.crop)) * f,
    centerY(a.crop) + (centerY(b.crop) - centerY(a.crop)) * f,
  );
}

function runsOf(samples: CameraSample[], sceneCuts: readonly number[]): number[][] {
  const runs: number[][] = [];
  let current: number[] = [];
  for (let i = 0; i < samples.length; i++) {
    const s = samples[i];
    const prevT = i > 0 ? samples[i - 1].t : -Infinity;
    const cutBetween = sceneCuts.some((c) => c > prevT + EPS && c <= s.t + EPS);
    if (s.cut) {
      if (current.length) runs.push(current);
      current = [];
      continue;
    }
    if (cutBetween && current.length) {
      runs.push(current);
      current = [];
    }
    current.push(i);
  }
  if (current.length) runs.push(current);
  return runs;
}

export function smoothCameraPath(input: CameraSample[], sceneCuts: readonly number[]): CameraSample[] {
  const s = input.map((x) => ({ ...x, crop: copyBox(x.crop) }));
  const runs = runsOf(s, sceneCuts);
  for (const run of runs) {
    if (run.length >= 3) {
      for (let k = 1; k + 1 < run.length; k++) {
        const a = s[run[k - 1]];
        const m = s[run[k]];
        const b = s[run[k + 1]];
        const da = dist(m.crop, a.crop);
        const db = dist(m.crop, b.crop);
        if (isSpike(da, db, dist(a.crop, b.crop), SPIKE_DISTANCE)) m.crop = interpolateCentre(a, b, m.t, m.crop);
      }
      for (let k = 1; k + 2 < run.length; k++) {
        const a = s[run[k - 1]];
        const m1 = s[run[k]];
        const m2 = s[run[k + 1]];
        const b = s[run[k + 2]];
        if (dist(m1.crop, m2.crop) >= SPIKE_DISTANCE) continue;
        const da = dist(m1.crop, a.crop);
        const db = dist(m2.crop, b.crop);
        if (isSpike(da, db, dist(a.crop, b.crop), SPIKE_DISTANCE)) {
          m1.crop = interpolateCentre(a, b, m1.t, m1.crop);
          m2.crop = interpolateCentre(a, b, m2.t, m2.crop);
        }
      }
    }
    if (run.length >= 5) {
      const cx = run.map((i) => centerX(s[i].crop));
      const cy = run.map((i) => centerY(s[i].crop));
      run.forEach((i, k) => {
        const lo = Math.max(0, k - 2);
        const hi = Math.min(run.length, k + 3);
        s[i].crop = moveCentre(s[i].crop, median(cx.slice(lo, hi)), median(cy.slice(lo, hi)));
      });
    }
    if (run.length >= 3) {
      const blend = (from: CameraSample, to: CameraSample) => {
        const a = 1 - Math.exp(-3 * Math.max(0.001, Math.abs(from.t - to.t)));
        const b = from.crop;
        const p = to.crop;
        const w = b.width + (p.width - b.width) * (1 - a);
        const h = b.height + (p.height - b.height) * (1 - a);
        const cx = centerX(p) + (centerX(b) - centerX(p)) * a;
        const cy = centerY(p) + (centerY(b) - centerY(p)) * a;
        from.crop = centredWindow(cx, cy, w, h);
      };
      for (let k = 1; k < run.length; k++) blend(s[run[k]], s[run[k - 1]]);
      for (let k = run.length - 2; k >= 0; k--) blend(s[run[k]], s[run[k + 1]]);
    }
  }
  // Velocity limit over the track.
  let prev: CameraSample | null = null;
  let vx = 0;
  let vy = 0;
  let resetPending = true;
  for (let i = 0; i < s.length; i++) {
    const cur = s[i];
    const cutTimeBetween = prev !== null && sceneCuts.some((c) => c > prev!.t + EPS && c <= cur.t + EPS);
    if (cur.cut || cutTimeBetween || resetPending) {
      // A cut sample passes and resets; so does the first sample after a reset.
      resetPending = !!cur.cut;
      prev = cur;
      vx = 0;
      vy = 0;
      continue;
    }
    if (!prev) continue;
    const dt = Math.max(1 / 120, cur.t - prev.t);
    const px = centerX(prev.crop);
    const py = centerY(prev.crop);
    let dx = centerX(cur.crop) - px;
    let dy = centerY(cur.crop) - py;
    if (Math.abs(dx) < 0.025 * cur.crop.width) dx = 0;
    if (Math.abs(dy) < 0.025 * cur.crop.height) dy = 0;
    const step = (v: number, wanted: number) => {
      const maxChange =
        (Math.sign(wanted) !== 0 && Math.sign(v) !== 0 && Math.sign(wanted) !== Math.sign(v) ? 3 : 1.5) * dt;
      return clamp(v + clamp(wanted - v, -maxChange, maxChange), -0.5, 0.5);
    };
    vx = step(vx, dx / dt);
    vy = step(vy, dy / dt);
    cur.crop = centredWindow(px + vx * dt, py + vy * dt, cur.crop.width, cur.crop.height);
    prev = cur;
  }
  return s;
}
