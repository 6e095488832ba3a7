// Importance samples: the detections of each analysed keyframe fused into
// subject regions with stable ids, scores, roles and the evidence that a
// trustworthy target exists.
import { type Box, area, centerX, centerY, clamp01, copyBox, overlapFractionOfSmaller, unionAll } from "./geometry";

export { intersectionArea, overlapFractionOfSmaller, unionBoxes } from "./geometry";

export type SignalType =
  | "face_core"
  | "face_all"
  | "face_full"
  | "pose_head"
  | "pose_torso"
  | "human"
  | "pet"
  | "car"
  | "object"
  | "head"
  | "screen"
  | "motion"
  | "active_speaker";

export type RegionKind = "face" | "head" | "action" | "person" | "object" | "screen" | "speaker";
export type SignalSource = "face" | "head" | "pose" | "person" | "object" | "motion" | "active-speaker";
export type Trust = "verified-person" | "unverified-person" | "temporally-qualified-person" | "object";
export type Role = "primary" | "secondary" | "candidate";

export const SIGNAL_TABLE: Record<SignalType, { kind: RegionKind; source: SignalSource; prior: number }> = {
  face_core: { kind: "face", source: "face", prior: 0.82 },
  face_all: { kind: "face", source: "face", prior: 0.8 },
  face_full: { kind: "head", source: "head", prior: 0.76 },
  pose_head: { kind: "head", source: "pose", prior: 0.7 },
  pose_torso: { kind: "action", source: "pose", prior: 0.58 },
  human: { kind: "person", source: "person", prior: 0.62 },
  pet: { kind: "object", source: "object", prior: 0.58 },
  car: { kind: "object", source: "object", prior: 0.58 },
  object: { kind: "object", source: "object", prior: 0.32 },
  head: { kind: "head", source: "head", prior: 0.82 },
  screen: { kind: "screen", source: "object", prior: 0.82 },
  motion: { kind: "action", source: "motion", prior: 0.66 },
  active_speaker: { kind: "speaker", source: "active-speaker", prior: 0.96 },
};

const EXTRA_KIND_SIGNAL: Record<string, SignalType> = {
  "active-speaker": "active_speaker",
  head: "head",
  screen: "screen",
  motion: "motion",
};

export interface Signal {
  box: Box;
  score: number;
  signalType: SignalType;
  isRequired: boolean;
  trackId?: number;
  predicted?: boolean;
  detectorConfidence?: number;
  associationConfidence?: number;
  identityAmbiguous?: boolean;
  projectIdentityId?: string;
  trust?: Trust;
}

export interface Keyframe {
  time: number;
  regions: Signal[];
  isShotChange?: boolean;
}

export interface ExtraSample {
  time: number;
  regions: { box: Box; confidence: number; kind: string; trackId?: number; predicted?: boolean }[];
}

export interface Region {
  id: string;
  box: Box;
  contentBox: Box;
  kind: RegionKind;
  importanceScore: number;
  compositionScore?: number;
  confidence: number;
  detectorConfidence: number;
  sources: SignalSource[];
  trackId?: number;
  predicted: boolean;
  associationConfidence: number;
  identityAmbiguous: boolean;
  projectIdentityId?: string;
  trust: Trust;
  required: boolean;
  role: Role;
}

export type TargetStatus = "qualified" | "temporal-pending" | "no-candidate";

export interface TargetEvidence {
  status: TargetStatus;
  verifiedPersonCount: number;
  unverifiedPersonCount: number;
  temporallyQualifiedPersonCount: number;
}

export interface ImportanceSample {
  time: number;
  regions: Region[];
  cut?: boolean;
  targetEvidence: TargetEvidence;
}

interface Candidate {
  box: Box;
  evidence: number;
  confidence: number;
  detectorConfidence?: number;
  kind: RegionKind;
  source: SignalSource;
  trackId?: number;
  predicted: boolean;
  associationConfidence?: number;
  identityAmbiguous: boolean;
  projectIdentityId?: string;
  trust: Trust;
}

interface Observation {
  count: number;
  startedAt: number;
  lastObservedAt: number;
}

interface PairMemory {
  ids: [string, string];
  centers: [number, number];
  lastObservedAt: number;
}

const QUALIFY_COUNT = 3;
const QUALIFY_SPAN_SEC = 0.35;
const OBSERVATION_GAP_SEC = 0.75;
const OBSERVATION_FORGET_SEC = 1.2;
const QUALIFY_DETECTOR_CONFIDENCE = 0.25;
const QUALIFY_ASSOCIATION_CONFIDENCE = 0.6;
const PAIR_MAX_AGE_SEC = 0.5;
const PAIR_CENTER_DISTANCE = 0.12;
const GROUP_THIRD_AREA_RATIO = 0.5;
const PRIMARY_STICKINESS = 0.04;
const FACE_SHORTLIST_AREA = 1 / 16;
const FACE_REPRESENTS_OVERLAP = 0.3;
const MAX_PAIR_SPAN_WIDTHS = 2.5;
const CLUSTER_OVERLAP = 0.48;
const ID_REUSE_OVERLAP = 0.35;
const RESET_GAP_SEC = 0.6;
const EXTRA_SAMPLE_WINDOW_SEC = 0.15;

const PERSON_LIKE = new Set<RegionKind>(["face", "head", "speaker", "person"]);

function personWeight(kind: RegionKind): number {
  if (kind === "face" || kind === "speaker") return 1;
  if (kind === "head") return 0.95;
  if (kind === "person") return 0.72;
  return 0;
}

export function mergeImportanceSignals(keyframes: Keyframe[], extraSamples: ExtraSample[] | undefined): Keyframe[] {
  if (!extraSamples || extraSamples.length === 0) return keyframes;
  return keyframes.map((kf) => {
    let best: ExtraSample | null = null;
    let bestDistance = Infinity;
    for (const s of extraSamples) {
      const d = Math.abs(s.time - kf.time);
      if (d <= EXTRA_SAMPLE_WINDOW_SEC + 1e-9 && d < bestDistance) {
        best = s;
        bestDistance = d;
      }
    }
    if (!best) return kf;
    const added: Signal[] = [];
    for (const r of best.regions) {
      const signalType = EXTRA_KIND_SIGNAL[r.kind];
      if (!signalType) continue;
      added.push({
        box: copyBox(r.box),
        score: clamp01(r.confidence),
        signalType,
        isRequired: false,
        trackId: r.trackId,
        predicted: r.predicted,
      });
    }
    return { ...kf, regions: [...kf.regions, ...added] };
  });
}

function defaultTrust(kind: RegionKind): Trust {
  return kind === "person" || kind === "face" || kind === "head" || kind === "speaker" ? "unverified-person" : "object";
}

function candidatesOf(kf: Keyframe): Candidate[] {
  const out: Candidate[] = [];
  for (const s of kf.regions) {
    if (!(s.box.width > 0 && s.box.height > 0)) continue;
    const row = SIGNAL_TABLE[s.signalType];
    if (!row) continue;
    const score = clamp01(s.score);
    let evidence = row.prior * 0.68 + score * 0.32;
    if (s.predicted) evidence *= 0.42;
    evidence *= 1 - Math.min(0.05, 0.05 * 2 * Math.abs(centerX(s.box) - 0.5));
    out.push({
      box: copyBox(s.box),
      evidence,
      confidence: score,
      detectorConfidence: s.detectorConfidence,
      kind: row.kind,
      source: row.source,
      trackId: s.trackId,
      predicted: !!s.predicted,
      associationConfidence: s.associationConfidence,
      identityAmbiguous: !!s.identityAmbiguous,
      projectIdentityId: s.projectIdentityId,
      trust: s.trust ?? defaultTrust(row.kind),
    });
  }
  // Stable sort keeps the signal order among equals.
  return out.sort((a, b) => b.evidence - a.evidence);
}

interface Cluster {
  members: Candidate[];
  trackId?: number;
  projectIdentityId?: string;
}

function matches(c: Candidate, cl: Cluster): boolean {
  if (
    c.projectIdentityId !== undefined &&
    cl.projectIdentityId !== undefined &&
    c.projectIdentityId === cl.projectIdentityId
  )
    return true;
  const bothIdentified = c.projectIdentityId !== undefined && cl.projectIdentityId !== undefined;
  if (
    !bothIdentified &&
    c.trackId !== undefined &&
    c.trackId === cl.trackId &&
    !c.identityAmbiguous &&
    !cl.members.some((m) => m.identityAmbiguous)
  )
    return true;
  return cl.members.some((m) => overlapFractionOfSmaller(c.box, m.box) >= CLUSTER_OVERLAP);
}

function clusterCandidates(cands: Candidate[]): Cluster[] {
  const clusters: Cluster[] = [];
  for (const c of cands) {
    const target = clusters.find((cl) => matches(c, cl));
    if (target) {
      target.members.push(c);
      if (target.trackId === undefined && c.trackId !== undefined) target.trackId = c.trackId;
      if (target.projectIdentityId === undefined && c.projectIdentityId !== undefined)
        target.projectIdentityId = c.projectIdentityId;
    } else {
      clusters.push({ members: [c], trackId: c.trackId, projectIdentityId: c.projectIdentityId });
    }
  }
  return clusters;
}

interface Fused {
  box: Box;
  contentBox: Box;
  kind: RegionKind;
  importance: number;
  confidence: number;
  detectorConfidence: number;
  associationConfidence: number;
  predicted: boolean;
  ambiguous: boolean;
  sources: SignalSource[];
  trust: Trust;
  trackId?: number;
  projectIdentityId?: string;
}

function fuse(cl: Cluster): Fused {
  const members = [...cl.members].sort((a, b) => b.evidence - a.evidence);
  const evidence = members.filter((m) => m.source !== "motion");
  const bestNonMotion = evidence[0];
  const bestFace = members.find((m) => m.kind === "face" || m.kind === "speaker");
  const rep =
    bestFace && overlapFractionOfSmaller(bestFace.box, bestNonMotion.box) >= FACE_REPRESENTS_OVERLAP
      ? bestFace
      : bestNonMotion;
  let importance = 1 - evidence.reduce((p, m) => p * (1 - m.evidence), 1);
  if (members.some((m) => m.source === "motion")) importance += 0.12;
  importance = Math.min(1, importance);
  const bodyKind = rep.kind === "person" || rep.kind === "action" || rep.kind === "screen" || rep.kind === "object";
  const contentSet = evidence.filter((m) =>
    bodyKind
      ? m.source !== "face" && m.source !== "head"
      : m.source === "face" || m.source === "head" || m.source === "active-speaker",
  );
  const contentBox = unionAll(contentSet.map((m) => m.box)) ?? copyBox(rep.box);
  const trusts = new Set(members.map((m) => m.trust));
  const trust: Trust = trusts.has("verified-person")
    ? "verified-person"
    : trusts.has("unverified-person")
      ? "unverified-person"
      : trusts.has("object")
        ? "object"
        : "unverified-person";
  const sources: SignalSource[] = [];
  for (const m of members) if (!sources.includes(m.source)) sources.push(m.source);
  return {
    box: copyBox(rep.box),
    contentBox,
    kind: rep.kind,
    importance,
    confidence: Math.max(...members.map((m) => m.confidence)),
    detectorConfidence: Math.max(...members.map((m) => m.detectorConfidence ?? 0)),
    associationConfidence: Math.min(...members.map((m) => m.associationConfidence ?? 1)),
    predicted: members.every((m) => m.predicted),
    ambiguous: members.some((m) => m.identityAmbiguous),
    sources,
    trust,
    trackId: cl.trackId,
    projectIdentityId: cl.projectIdentityId,
  };
}

const TRACK_SOURCE_ORDER: SignalSource[] = ["person", "pose", "face", "head", "active-speaker", "object"];

function regionId(f: Fused, previous: readonly Region[]): string {
  if (f.trackId !== undefined) {
    if (f.sources.some((s) => s === "person" || s === "pose" || s === "face" || s === "head" || s === "active-speaker"))
      return `canonical-person:${f.trackId}`;
    const src = TRACK_SOURCE_ORDER.find((s) => f.sources.includes(s)) ?? f.sources[0] ?? "unknown";
    return `track:${src}:${f.trackId}`;
  }
  let best: Region | null = null;
  let bestOverlap = ID_REUSE_OVERLAP;
  for (const p of previous) {
    if (p.kind !== f.kind) continue;
    const o = overlapFractionOfSmaller(p.box, f.box);
    if (o >= bestOverlap && (!best || o > bestOverlap)) {
      best = p;
      bestOverlap = o;
    }
  }
  if (best) return best.id;
  return `region:${f.kind}:${Math.round(20 * centerX(f.box))}:${Math.round(20 * centerY(f.box))}`;
}

export interface ImportanceState {
  previous: Region[];
  lastTime: number;
  observations: Map<string, Observation>;
  pair: PairMemory | null;
}

export function initialImportanceState(): ImportanceState {
  return { previous: [], lastTime: -Infinity, observations: new Map(), pair: null };
}

function qualifiesForObservation(r: Region): boolean {
  return (
    r.kind === "person" &&
    r.trust === "unverified-person" &&
    r.trackId !== undefined &&
    !r.predicted &&
    !r.identityAmbiguous &&
    r.detectorConfidence >= QUALIFY_DETECTOR_CONFIDENCE &&
    r.associationConfidence >= QUALIFY_ASSOCIATION_CONFIDENCE
  );
}

const metQualification = (o: Observation): boolean =>
  o.count >= QUALIFY_COUNT && o.lastObservedAt - o.startedAt >= QUALIFY_SPAN_SEC - 1e-9;

function rankScore(r: Region, maxPersonArea: number): number {
  const areaTerm = maxPersonArea > 0 ? Math.sqrt(Math.min(1, area(r.box) / maxPersonArea)) : 0;
  return 0.3 * r.importanceScore + 0.55 * personWeight(r.kind) + 0.15 * areaTerm;
}

const isFaceBacked = (r: Region): boolean =>
  r.kind === "face" || r.kind === "speaker" || r.sources.includes("face") || r.sources.includes("active-speaker");

function lookupPair(pair: PairMemory | null, pool: Region[], time: number): [Region, Region] | null {
  if (!pair || time - pair.lastObservedAt > PAIR_MAX_AGE_SEC + 1e-9) return null;
  const persons = pool.filter((r) => PERSON_LIKE.has(r.kind));
  const a = persons.find((r) => r.id === pair.ids[0]);
  const b = persons.find((r) => r.id === pair.ids[1]);
  if (a && b && a !== b) return [a, b];
  const nearest = (cx: number, exclude: Region | null): Region | null => {
    let best: Region | null = null;
    let bestD = PAIR_CENTER_DISTANCE + 1e-9;
    for (const r of persons) {
      if (r === exclude) continue;
      const d = Math.abs(centerX(r.contentBox) - cx);
      if (d <= bestD && (!best || d < bestD)) {
        best = r;
        bestD = d;
      }
    }
    return best;
  };
  const first = nearest(pair.centers[0], null);
  if (!first) return null;
  const second = nearest(pair.centers[1], first);
  return second ? [first, second] : null;
}

function evidenceCounts(regions: Region[], status: TargetStatus): TargetEvidence {
  let verified = 0;
  let unverified = 0;
  let temporal = 0;
  for (const r of regions) {
    if (r.kind !== "person") continue;
    if (r.trust === "verified-person") verified++;
    if (r.trust === "unverified-person" || r.trust === "temporally-qualified-person") unverified++;
    if (r.trust === "temporally-qualified-person") temporal++;
  }
  return {
    status,
    verifiedPersonCount: verified,
    unverifiedPersonCount: unverified,
    temporallyQualifiedPersonCount: temporal,
  };
}

export function scoreKeyframe(
  kf: Keyframe,
  state: ImportanceState,
  compositionScores?: ReadonlyMap<string, number> | Record<string, number>,
): { regions: Region[]; targetEvidence: TargetEvidence } {
  const time = kf.time;
  const composition = (id: string | undefined): number | undefined => {
    if (id === undefined || !compositionScores) return undefined;
    const v =
      compositionScores instanceof Map ? compositionScores.get(id) : (compositionScores as Record<string, number>)[id];
    return typeof v === "number" && Number.isFinite(v) ? v : undefined;
  };
  const fused = clusterCandidates(candidatesOf(kf))
    .filter((cl) => cl.members.some((m) => m.source !== "motion") && !cl.members.some((m) => m.identityAmbiguous))
    .map(fuse);
  const regions: Region[] = fused.map((f) => {
    const id = regionId(f, state.previous);
    let importance = f.importance;
    const prev = state.previous.find((p) => p.id === id);
    if (prev) importance = clamp01(0.72 * importance + 0.28 * prev.importanceScore + 0.025);
    const c = composition(f.projectIdentityId);
    const region: Region = {
      id,
      box: f.box,
      contentBox: f.contentBox,
      kind: f.kind,
      importanceScore: importance,
      confidence: f.confidence,
      detectorConfidence: f.detectorConfidence,
      sources: f.sources,
      trackId: f.trackId,
      predicted: f.predicted,
      associationConfidence: f.associationConfidence,
      identityAmbiguous: f.ambiguous,
      projectIdentityId: f.projectIdentityId,
      trust: f.trust,
      required: false,
      role: "candidate",
    };
    if (c !== undefined) {
      region.importanceScore = clamp01(0.58 * importance + 0.42 * c);
      region.compositionScore = c;
    }
    return region;
  });
  regions.sort((a, b) => b.importanceScore - a.importanceScore);
  if (regions.length === 0) return { regions, targetEvidence: evidenceCounts(regions, "no-candidate") };

  // Persons qualified over time.
  for (const [id, o] of state.observations)
    if (time - o.lastObservedAt > OBSERVATION_FORGET_SEC + 1e-9) state.observations.delete(id);
  const temporallyQualified = new Set<string>();
  let anyObservable = false;
  for (const r of regions) {
    if (qualifiesForObservation(r)) {
      anyObservable = true;
      const prev = state.observations.get(r.id);
      const o =
        prev && time - prev.lastObservedAt <= OBSERVATION_GAP_SEC + 1e-9
          ? { count: prev.count + 1, startedAt: prev.startedAt, lastObservedAt: time }
          : { count: 1, startedAt: time, lastObservedAt: time };
      state.observations.set(r.id, o);
      if (metQualification(o)) temporallyQualified.add(r.id);
    } else if (r.predicted && r.trust === "unverified-person") {
      const o = state.observations.get(r.id);
      if (o && time - o.lastObservedAt <= OBSERVATION_FORGET_SEC + 1e-9 && metQualification(o))
        temporallyQualified.add(r.id);
    }
  }

  let pool = regions.filter((r) => r.trust === "verified-person");
  if (pool.length === 0) pool = regions.filter((r) => r.trust === "object");
  if (pool.length === 0) {
    const chosen = regions.find((r) => temporallyQualified.has(r.id));
    if (chosen) {
      chosen.trust = "temporally-qualified-person";
      chosen.role = "primary";
      chosen.required = true;
      return { regions, targetEvidence: evidenceCounts(regions, "qualified") };
    }
    return { regions, targetEvidence: evidenceCounts(regions, anyObservable ? "temporal-pending" : "no-candidate") };
  }

  const maxPersonArea = Math.max(0, ...pool.filter((r) => PERSON_LIKE.has(r.kind)).map((r) => area(r.box)));
  const rank = new Map<Region, number>();
  for (const r of pool) rank.set(r, rankScore(r, maxPersonArea));
  pool.sort((a, b) => rank.get(b)! - rank.get(a)!);

  let shortlist = pool;
  if (pool.some(isFaceBacked)) {
    const topArea = area(pool[0].box);
    const faces = pool.filter((r) => isFaceBacked(r) && area(r.box) >= topArea * FACE_SHORTLIST_AREA - 1e-12);
    if (faces.length > 0) shortlist = faces;
  }
  const topScore = rank.get(shortlist[0])!;
  const prevPrimary = state.previous.find((p) => p.role === "primary");
  let sticky: Region | undefined;
  if (prevPrimary && prevPrimary.trust !== "unverified-person") {
    const same = shortlist.find((r) => r.id === prevPrimary.id);
    if (same && rank.get(same)! >= topScore - PRIMARY_STICKINESS - 1e-12) sticky = same;
  }
  const pair = lookupPair(state.pair, pool, time);
  const inShortlist = (r: Region | undefined): r is Region => !!r && shortlist.includes(r);
  const primary =
    (pair && sticky && pair.includes(sticky) && inShortlist(sticky) ? sticky : undefined) ??
    (pair ? pair.find(inShortlist) : undefined) ??
    sticky ??
    shortlist[0];
  primary.role = "primary";
  primary.required = true;

  // Group shot of three people.
  const top3 = pool.slice(0, 3);
  if (
    top3.length === 3 &&
    top3.every((r) => PERSON_LIKE.has(r.kind)) &&
    rank.get(top3[2])! >= 0.85 * rank.get(top3[1])! - 1e-12
  ) {
    const duo: [Region, Region] = pair ?? [top3[0], top3[1]];
    const third = top3.find((r) => !duo.includes(r));
    if (third && PERSON_LIKE.has(third.kind)) {
      const largest = Math.max(area(duo[0].contentBox), area(duo[1].contentBox));
      const smallerWeight = Math.min(personWeight(duo[0].kind), personWeight(duo[1].kind));
      if (
        area(third.contentBox) >= GROUP_THIRD_AREA_RATIO * largest - 1e-12 &&
        personWeight(third.kind) >= smallerWeight - 0.15 - 1e-12 &&
        overlapFractionOfSmaller(third.contentBox, duo[0].contentBox) < 0.7 &&
        overlapFractionOfSmaller(third.contentBox, duo[1].contentBox) < 0.7
      ) {
        primary.kind = "action";
        primary.contentBox = unionAll(top3.map((r) => r.contentBox))!;
        for (const r of regions)
          if (r !== primary) {
            r.required = false;
            r.role = "candidate";
          }
        return { regions, targetEvidence: evidenceCounts(regions, "qualified") };
      }
    }
  }

  let secondary: Region | undefined = pair ? pair.find((r) => r !== primary) : undefined;
  if (!secondary) {
    secondary = pool.find(
      (r) =>
        r !== primary &&
        r.importanceScore >= 0.5 &&
        r.importanceScore >= 0.68 * primary.importanceScore - 1e-12 &&
        overlapFractionOfSmaller(r.contentBox, primary.contentBox) < 0.7,
    );
  }
  if (secondary && isFaceBacked(primary) && !isFaceBacked(secondary)) {
    const span = unionAll([primary.contentBox, secondary.contentBox])!;
    if (span.width > MAX_PAIR_SPAN_WIDTHS * primary.contentBox.width + 1e-12) secondary = undefined;
  }
  if (secondary) {
    secondary.role = "secondary";
    secondary.required = true;
    const two = [primary, secondary].sort((a, b) => centerX(a.contentBox) - centerX(b.contentBox));
    state.pair = {
      ids: [two[0].id, two[1].id],
      centers: [centerX(two[0].contentBox), centerX(two[1].contentBox)],
      lastObservedAt: time,
    };
  }
  return { regions, targetEvidence: evidenceCounts(regions, "qualified") };
}

export function buildImportanceSamples(
  keyframes: Keyframe[],
  compositionScores?: ReadonlyMap<string, number> | Record<string, number>,
): ImportanceSample[] {
  const state = initialImportanceState();
  const out: ImportanceSample[] = [];
  for (const kf of keyframes) {
    if (kf.isShotChange || kf.time - state.lastTime > RESET_GAP_SEC + 1e-9) {
      state.previous = [];
      state.observations.clear();
      state.pair = null;
    }
    const { regions, targetEvidence } = scoreKeyframe(kf, state, compositionScores);
    if (regions.length > 0) {
      state.previous = regions;
      state.lastTime = kf.time;
    }
    const sample: ImportanceSample = { time: kf.time, regions, targetEvidence };
    if (kf.isShotChange) sample.cut = true;
    out.push(sample);
  }
  return out;
}
