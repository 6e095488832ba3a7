// Subjects of a clip: faces merged into the detection samples, person, face
// and pose detections fused into canonical persons, the active speaker, the
// composition memory of recurring entities, and the scored keyframe regions
// that the camera path and the region arbitration read.
import { maxScoreAssignment } from "./assignment";
import {
  type Box,
  centerX,
  centerY,
  clamp,
  clamp01,
  copyBox,
  iou,
  median,
  overlapFractionOfSmaller,
  unionAll,
  unionBoxes,
} from "./geometry";
import type { Keyframe, Signal, SignalType, Trust } from "./importance";

export interface FusionFields {
  canonicalId?: number;
  associationConfidence?: number;
  identityAmbiguous?: boolean;
  projectIdentityId?: string;
}

export interface Detection extends FusionFields {
  label: string;
  box: Box;
  score: number;
  trackId?: number;
  predicted?: boolean;
  detectorSource: "yoloX" | "pose";
}

export interface AutoflipFace extends FusionFields {
  box: Box;
  keypoints: { x: number; y: number }[];
  trackId?: number;
  predicted?: boolean;
}

export interface PoseSubject extends FusionFields {
  box: Box;
  headBox?: Box;
  torsoBox?: Box;
  score: number;
  trackId?: number;
  predicted?: boolean;
  trackable?: boolean;
}

export interface CanonicalPerson {
  canonicalId: number;
  personBox?: Box;
  faceBox?: Box;
  poseBox?: Box;
  sources: ("person" | "face" | "pose")[];
  confidence: number;
  associationConfidence: number;
  velocity: { x: number; y: number };
  lastObservedTime: number;
  state: "observed" | "predicted";
  identityAmbiguous: boolean;
}

export interface SubjectSample {
  time: number;
  detections: Detection[];
  autoflipFaces: AutoflipFace[];
  poseSubjects: PoseSubject[];
  importanceSignals?: { box: Box; kind: string; confidence: number; trackId?: number; predicted?: boolean }[];
  activeSpeakerScores?: { trackId: number; confidence: number }[];
  activeSpeakerDisabledReason?: string;
  sceneCut?: boolean;
  canonicalPersons?: CanonicalPerson[];
}

export interface FaceSample {
  time: number;
  faces: { x: number; y: number; width: number; height: number }[];
  frameW: number;
  frameH: number;
  sceneCut?: boolean;
}

export const SCORE_RANGES: Record<SignalType, [number, number]> = {
  face_core: [0.85, 0.9],
  face_all: [0.8, 0.85],
  face_full: [0.8, 0.85],
  pose_head: [0.78, 0.82],
  pose_torso: [0.76, 0.81],
  human: [0.75, 0.8],
  pet: [0.7, 0.75],
  car: [0.7, 0.75],
  object: [0.1, 0.2],
  head: [0.78, 0.88],
  screen: [0.72, 0.88],
  motion: [0.45, 0.7],
  active_speaker: [0.82, 0.98],
};

export function signalScore(type: SignalType, v: number): number {
  const [lo, hi] = SCORE_RANGES[type];
  return lo + clamp01(v) * (hi - lo);
}

const cloneSample = (s: SubjectSample): SubjectSample => ({
  ...s,
  detections: s.detections.map((d) => ({ ...d, box: copyBox(d.box) })),
  autoflipFaces: s.autoflipFaces.map((f) => ({
    ...f,
    box: copyBox(f.box),
    keypoints: f.keypoints.map((k) => ({ ...k })),
  })),
  poseSubjects: s.poseSubjects.map((p) => ({ ...p, box: copyBox(p.box) })),
  importanceSignals: s.importanceSignals?.map((r) => ({ ...r, box: copyBox(r.box) })),
  activeSpeakerScores: s.activeSpeakerScores?.map((a) => ({ ...a })),
});

function cutBetween(a: number, b: number, cuts: readonly number[]): boolean {
  const lo = Math.min(a, b);
  const hi = Math.max(a, b);
  return cuts.some((c) => c > lo + 1e-9 && c <= hi + 1e-9);
}

// ---- 1. Face merge ----

export function mergeFaces(
  samples: SubjectSample[],
  faces: FaceSample[],
  sceneCuts: readonly number[],
): SubjectSample[] {
  const sorted = [...faces].sort((a, b) => a.time - b.time);
  return samples.map((s0) => {
    const s = cloneSample(s0);
    let best: FaceSample | null = null;
    let bestD = Infinity;
    for (const f of sorted) {
      const d = Math.abs(f.time - s.time);
      if (d <= 0.25 + 1e-9 && d < bestD && !cutBetween(f.time, s.time, sceneCuts)) {
        best = f;
        bestD = d;
      }
    }
    if (!best || !(best.frameW > 0 && best.frameH > 0)) return s;
    for (const px of best.faces) {
      const x = clamp01(px.x / best.frameW);
      const y = clamp01(px.y / best.frameH);
      const box = {
        x,
        y,
        width: clamp(px.width / best.frameW, 0, 1 - x),
        height: clamp(px.height / best.frameH, 0, 1 - y),
      };
      if (!(box.width > 0 && box.height > 0)) continue;
      let target: AutoflipFace | null = null;
      let targetD = Infinity;
      for (const f of s.autoflipFaces) {
        if (overlapFractionOfSmaller(f.box, box) < 0.5) continue;
        const dx = Math.abs(centerX(f.box) - centerX(box));
        const dy = Math.abs(centerY(f.box) - centerY(box));
        if (dx > Math.max(0.025, 0.4 * box.width) || dy > Math.max(0.025, 0.4 * box.height)) continue;
        const d = Math.hypot(dx, dy);
        if (d < targetD) {
          target = f;
          targetD = d;
        }
      }
      if (target) target.box = unionBoxes(target.box, box);
      else s.autoflipFaces.push({ box, keypoints: [] });
    }
    return s;
  });
}

// ---- 2. Canonical identity fusion ----

export interface IdentityTelemetry {
  births: number;
  deaths: number;
  switches: number;
  ambiguousSamples: number;
  sampleCount: number;
  dropoutDurationsSec: number[];
  successfulReacquisitions: number;
  associationConfidences: number[];
}

type MemberKind = "person" | "face" | "pose";

interface Track {
  id: number;
  personBox?: Box;
  faceBox?: Box;
  poseBox?: Box;
  sources: Set<MemberKind>;
  confidence: number;
  associationConfidence: number;
  velocity: { x: number; y: number };
  lastObservedTime: number;
  seenAt: number;
  identityAmbiguous: boolean;
  lastIds: Partial<Record<MemberKind, number>>;
  prevCenter: { x: number; y: number } | null;
  dropoutStart: number | null;
}

const TRACK_TTL_SEC = 0.9;

const trackBox = (t: Track): Box | undefined => t.personBox ?? t.poseBox ?? t.faceBox;

interface Member {
  kind: MemberKind;
  box: Box;
  trackId?: number;
  predicted: boolean;
  confidence: number;
  target: FusionFields & { trackId?: number };
}

function associationScore(t: Track, m: Member, time: number): number {
  if (time - t.lastObservedTime > TRACK_TTL_SEC + 1e-9) return -Infinity;
  const tb = trackBox(t);
  if (!tb) return -Infinity;
  const idBonus = m.trackId !== undefined && t.lastIds[m.kind] === m.trackId;
  const overlap = iou(tb, m.box);
  const inside = (p: { x: number; y: number }, b: Box) =>
    p.x >= b.x && p.x <= b.x + b.width && p.y >= b.y && p.y <= b.y + b.height;
  const mc = { x: centerX(m.box), y: centerY(m.box) };
  let contained: boolean;
  if (m.kind === "face") contained = !!t.personBox && inside(mc, t.personBox);
  else contained = (!!t.faceBox && inside({ x: centerX(t.faceBox), y: centerY(t.faceBox) }, m.box)) || inside(mc, tb);
  const dt = Math.min(TRACK_TTL_SEC, Math.max(0, time - t.lastObservedTime));
  const px = centerX(tb) + t.velocity.x * dt;
  const py = centerY(tb) + t.velocity.y * dt;
  const distance = Math.hypot(mc.x - px, mc.y - py);
  if (!(idBonus || overlap >= 0.08 || contained || distance <= 0.28)) return -Infinity;
  const score = (idBonus ? 2.5 : 0) + 1.6 * overlap + (contained ? 0.9 : 0) + 1.4 * Math.max(0, 0.65 - distance);
  return score >= 0.45 ? score : -Infinity;
}

export function fuseIdentities(samples: SubjectSample[]): { samples: SubjectSample[]; telemetry: IdentityTelemetry } {
  const tel: IdentityTelemetry = {
    births: 0,
    deaths: 0,
    switches: 0,
    ambiguousSamples: 0,
    sampleCount: 0,
    dropoutDurationsSec: [],
    successfulReacquisitions: 0,
    associationConfidences: [],
  };
  let tracks: Track[] = [];
  let nextId = 1;
  const out = [...samples].sort((a, b) => a.time - b.time).map(cloneSample);
  for (const s of out) {
    const time = s.time;
    tel.sampleCount++;
    if (s.sceneCut) {
      tel.deaths += tracks.length;
      tracks = [];
      nextId = 1;
    }
    const alive = tracks.filter((t) => time - t.lastObservedTime <= TRACK_TTL_SEC + 1e-9);
    tel.deaths += tracks.length - alive.length;
    tracks = alive;
    for (const t of tracks) t.identityAmbiguous = false;
    const seenNow = new Set<Track>();
    let anyAmbiguous = false;
    const faceIdToCanonical = new Map<number, number>();

    const birth = (m: Member): Track => {
      const t: Track = {
        id: nextId++,
        sources: new Set(),
        confidence: 0,
        associationConfidence: 1,
        velocity: { x: 0, y: 0 },
        lastObservedTime: time,
        seenAt: time,
        identityAmbiguous: false,
        lastIds: {},
        prevCenter: null,
        dropoutStart: null,
      };
      tel.births++;
      tracks.push(t);
      apply(t, m, m.kind === "person" ? 1 : m.confidence, false, true);
      return t;
    };

    const apply = (t: Track, m: Member, assoc: number, ambiguous: boolean, fresh = false) => {
      if (!m.predicted) {
        if (m.kind === "person") t.personBox = copyBox(m.box);
        else if (m.kind === "face") t.faceBox = copyBox(m.box);
        else t.poseBox = copyBox(m.box);
      }
      if (m.trackId !== undefined) {
        const prev = t.lastIds[m.kind];
        if (prev !== undefined && prev !== m.trackId) tel.switches++;
        t.lastIds[m.kind] = m.trackId;
        if (m.kind === "face") faceIdToCanonical.set(m.trackId, t.id);
      }
      t.sources.add(m.kind);
      t.associationConfidence = fresh || m.kind === "person" ? assoc : Math.min(t.associationConfidence, assoc);
      t.identityAmbiguous ||= ambiguous;
      if (!m.predicted) {
        if (t.dropoutStart !== null) {
          tel.dropoutDurationsSec.push(time - t.dropoutStart);
          tel.successfulReacquisitions++;
          t.dropoutStart = null;
        }
        const tb = trackBox(t)!;
        const c = { x: centerX(tb), y: centerY(tb) };
        const dt = time - t.lastObservedTime;
        if (t.prevCenter && dt > 0) t.velocity = { x: (c.x - t.prevCenter.x) / dt, y: (c.y - t.prevCenter.y) / dt };
        t.prevCenter = c;
        t.lastObservedTime = time;
        t.confidence = Math.max(0.7 * t.confidence, m.confidence);
        seenNow.add(t);
      }
      m.target.trackId = t.id;
      m.target.canonicalId = t.id;
      m.target.associationConfidence = assoc;
      m.target.identityAmbiguous = ambiguous || undefined;
    };

    const matchGroup = (members: Member[], spawn: boolean) => {
      if (members.length === 0) return;
      const pool = [...tracks];
      const scores = members.map((m) => pool.map((t) => associationScore(t, m, time)));
      const taken = new Set<number>();
      if (pool.length > 0) {
        for (const [i, j] of maxScoreAssignment(scores)) {
          const score = scores[i][j];
          let other = -Infinity;
          for (let k = 0; k < pool.length; k++) if (k !== j) other = Math.max(other, scores[i][k]);
          const ambiguous = Number.isFinite(other) && score - other <= 0.25 + 1e-9;
          anyAmbiguous ||= ambiguous;
          const assoc = clamp(0.45 + score / 5, 0, 1);
          tel.associationConfidences.push(assoc);
          apply(pool[j], members[i], assoc, ambiguous);
          taken.add(i);
        }
      }
      if (spawn) members.forEach((m, i) => !taken.has(i) && !m.predicted && birth(m));
    };

    const persons = s.detections.filter((d) => d.label.toLowerCase() === "person");
    const asMember = (
      kind: MemberKind,
      d: { box: Box; trackId?: number; predicted?: boolean } & FusionFields,
      confidence: number,
    ): Member => ({
      kind,
      box: d.box,
      trackId: d.trackId,
      predicted: !!d.predicted,
      confidence,
      target: d,
    });
    matchGroup(
      persons.filter((d) => !d.predicted).map((d) => asMember("person", d, d.score)),
      true,
    );
    matchGroup(
      s.autoflipFaces.map((f) => asMember("face", f, 1)),
      true,
    );
    matchGroup(
      s.poseSubjects.map((p) => asMember("pose", p, p.score)),
      true,
    );
    matchGroup(
      persons.filter((d) => d.predicted).map((d) => asMember("person", d, d.score)),
      false,
    );

    if (anyAmbiguous) tel.ambiguousSamples++;
    if (s.activeSpeakerScores) {
      s.activeSpeakerScores = s.activeSpeakerScores.flatMap((a) => {
        const id = faceIdToCanonical.get(a.trackId);
        return id === undefined ? [] : [{ trackId: id, confidence: a.confidence }];
      });
    }
    for (const t of tracks) if (!seenNow.has(t) && t.dropoutStart === null) t.dropoutStart = t.lastObservedTime;
    s.canonicalPersons = tracks.map((t) => ({
      canonicalId: t.id,
      personBox: t.personBox && copyBox(t.personBox),
      faceBox: t.faceBox && copyBox(t.faceBox),
      poseBox: t.poseBox && copyBox(t.poseBox),
      sources: (["person", "face", "pose"] as const).filter((k) => t.sources.has(k)),
      confidence: t.confidence,
      associationConfidence: t.associationConfidence,
      velocity: { ...t.velocity },
      lastObservedTime: t.lastObservedTime,
      state: seenNow.has(t) ? "observed" : "predicted",
      identityAmbiguous: t.identityAmbiguous,
    }));
  }
  return { samples: out, telemetry: tel };
}

// ---- 3. Person filter ----

function canonicalOf(s: SubjectSample, id: number | undefined): CanonicalPerson | undefined {
  return id === undefined ? undefined : s.canonicalPersons?.find((p) => p.canonicalId === id);
}

const isPerson = (d: Detection) => d.label.toLowerCase() === "person";

function personBacked(s: SubjectSample, d: Detection): boolean {
  if (d.detectorSource === "pose") return true;
  const c = canonicalOf(s, d.canonicalId);
  return !!c && !c.identityAmbiguous && (c.sources.includes("face") || c.sources.includes("pose"));
}

export function filterPersons(samples: SubjectSample[]): SubjectSample[] {
  return samples.map((s) => ({ ...s, detections: s.detections.filter((d) => !isPerson(d) || personBacked(s, d)) }));
}

// ---- 4. Active speaker ----

export interface ActiveSpeakerTelemetry {
  enabled: boolean;
  evaluatedWindows: number;
  speakerSwitches: number;
  ambiguousWindows: number;
  asdDutyCycle: number;
  disabledReason?: string;
}

export function markActiveSpeaker(samples: SubjectSample[]): {
  samples: SubjectSample[];
  telemetry: ActiveSpeakerTelemetry;
} {
  const tel: ActiveSpeakerTelemetry = {
    enabled: false,
    evaluatedWindows: 0,
    speakerSwitches: 0,
    ambiguousWindows: 0,
    asdDutyCycle: 0,
  };
  const disabled = samples.find((s) => s.activeSpeakerDisabledReason)?.activeSpeakerDisabledReason;
  if (disabled) return { samples, telemetry: { ...tel, disabledReason: disabled } };
  if (samples.some((s) => s.activeSpeakerScores?.some((a) => !(a.confidence >= 0 && a.confidence <= 1))))
    return { samples, telemetry: { ...tel, disabledReason: "tensor-contract-mismatch" } };
  const out = samples.map(cloneSample);
  let stableCount = 0;
  let stableSince = 0;
  let lastTime = -Infinity;
  let speaker: number | null = null;
  let changedAt = -Infinity;
  let withSpeaker = 0;
  for (const s of out) {
    const faces = s.autoflipFaces.filter((f) => f.trackId !== undefined && !f.predicted);
    if (s.sceneCut || s.time - lastTime > 0.6 + 1e-9) {
      stableCount = 0;
      speaker = null;
    }
    lastTime = s.time;
    if (faces.length >= 2) {
      if (stableCount === 0) stableSince = s.time;
      stableCount++;
    } else stableCount = 0;
    const scores = s.activeSpeakerScores ?? [];
    if (stableCount < 5 || s.time - stableSince < 1 - 1e-9 || scores.length === 0) continue;
    tel.evaluatedWindows++;
    const ranked = [...scores].sort((a, b) => b.confidence - a.confidence);
    const best = ranked[0];
    const runnerUp = ranked[1]?.confidence ?? 0;
    if (best.confidence < 0.6 || best.confidence - runnerUp < 0.1 - 1e-9) {
      tel.ambiguousWindows++;
      continue;
    }
    let winner = best.trackId;
    if (speaker !== null && winner !== speaker) {
      if (s.time - changedAt >= 0.8 - 1e-9) {
        tel.speakerSwitches++;
        changedAt = s.time;
      } else winner = speaker;
    } else if (speaker === null) changedAt = s.time;
    speaker = winner;
    const face = faces.find((f) => f.trackId === winner);
    const conf = scores.find((a) => a.trackId === winner)?.confidence ?? best.confidence;
    if (face) {
      (s.importanceSignals ??= []).push({
        box: copyBox(face.box),
        kind: "active-speaker",
        confidence: conf,
        trackId: winner,
      });
      withSpeaker++;
    }
  }
  tel.enabled = tel.evaluatedWindows > 0;
  tel.asdDutyCycle = out.length ? withSpeaker / out.length : 0;
  if (!tel.enabled) return { samples, telemetry: { ...tel, disabledReason: "insufficient-stable-canonical-persons" } };
  return { samples: out, telemetry: tel };
}

// ---- 5. Composition memory ----

export interface CompositionEntity {
  id: string;
  kind: "person" | "object";
  label?: string;
  importanceScore: number;
  observedSeconds: number;
  speakerSeconds: number;
  sceneCount: number;
  medianHeight: number;
  continuity: number;
  saliency: number;
}

export interface CompositionMemory {
  version: 2;
  entities: CompositionEntity[];
  rankedEntityIds: string[];
  maxEntitiesPerKind: 12;
}

interface EntityState {
  id: string;
  kind: "person" | "object";
  label?: string;
  lastSeen: number;
  lastBox: Box;
  observedSeconds: number;
  speakerSeconds: number;
  hits: number;
  observations: number;
  saliencySum: number;
  heights: number[];
  scenes: Set<number>;
}

const PREFERRED_OBJECTS = new Set(["car", "truck", "cat", "dog", "bird", "horse"]);

export function buildCompositionMemory(samples: SubjectSample[]): {
  memory: CompositionMemory;
  entityOf: Map<Detection, string>;
} {
  const entities: EntityState[] = [];
  const byKey = new Map<string, EntityState>();
  const counters = { person: 0, object: 0 };
  const entityOf = new Map<Detection, string>();
  let scene = 0;
  samples.forEach((s, index) => {
    if (s.sceneCut && index > 0) scene++;
    const speakers = new Set((s.activeSpeakerScores ?? []).filter((a) => a.confidence >= 0.7).map((a) => a.trackId));
    for (const d of s.detections) {
      if (d.predicted) continue;
      const kind = isPerson(d) ? "person" : "object";
      const label = kind === "object" ? d.label.toLowerCase() : undefined;
      const id = d.canonicalId ?? d.trackId;
      const key = id === undefined ? null : `${kind}|${scene}|${label ?? ""}|${id}`;
      let e = key ? byKey.get(key) : undefined;
      if (!e) {
        let bestIou = 0.25 - 1e-12;
        for (const c of entities) {
          if (c.kind !== kind || c.label !== label || s.time - c.lastSeen > 0.5 + 1e-9) continue;
          const o = iou(c.lastBox, d.box);
          if (o > bestIou) {
            bestIou = o;
            e = c;
          }
        }
      }
      if (!e) {
        e = {
          id: `project-${kind}-${++counters[kind]}`,
          kind,
          label,
          lastSeen: s.time,
          lastBox: copyBox(d.box),
          observedSeconds: 0,
          speakerSeconds: 0,
          hits: 0,
          observations: 0,
          saliencySum: 0,
          heights: [],
          scenes: new Set(),
        };
        entities.push(e);
      }
      if (key) byKey.set(key, e);
      const dt = clamp(s.time - e.lastSeen, 0, 0.5);
      e.observedSeconds += dt;
      if (id !== undefined && speakers.has(id)) e.speakerSeconds += dt;
      if (dt > 0 && iou(e.lastBox, d.box) >= 0.25) e.hits++;
      e.observations++;
      e.saliencySum += clamp01(d.score);
      e.heights.push(d.box.height);
      if (e.heights.length > 32) e.heights.shift();
      e.scenes.add(scene);
      e.lastSeen = s.time;
      e.lastBox = copyBox(d.box);
      entityOf.set(d, e.id);
    }
    for (const kind of ["person", "object"] as const) {
      const mine = entities.filter((e) => e.kind === kind);
      if (mine.length <= 24) continue;
      const value = (e: EntityState) =>
        e.observedSeconds +
        1.5 * e.speakerSeconds +
        0.5 * (e.observations ? e.saliencySum / e.observations : 0) +
        0.05 * e.hits;
      const drop = new Set([...mine].sort((a, b) => value(a) - value(b)).slice(0, mine.length - 24));
      for (let i = entities.length - 1; i >= 0; i--) if (drop.has(entities[i])) entities.splice(i, 1);
      for (const [k, v] of byKey) if (drop.has(v)) byKey.delete(k);
    }
  });
  const summary: CompositionEntity[] = [];
  for (const kind of ["person", "object"] as const) {
    const mine = entities.filter((e) => e.kind === kind);
    const maxObserved = Math.max(1, ...mine.map((e) => e.observedSeconds));
    const maxSpeaker = Math.max(1, ...mine.map((e) => e.speakerSeconds));
    const rows = mine.map((e) => {
      const observed = clamp01(e.observedSeconds / maxObserved);
      const speaker = clamp01(e.speakerSeconds / maxSpeaker);
      const height = clamp01(median(e.heights));
      const continuity = clamp01(e.observations > 1 ? e.hits / (e.observations - 1) : 0);
      const saliency = clamp01(e.observations ? e.saliencySum / e.observations : 0);
      const u = e.label && PREFERRED_OBJECTS.has(e.label) ? 1 : 0.45;
      const importance =
        kind === "person"
          ? 0.35 * observed + 0.3 * speaker + 0.2 * height + 0.1 * continuity + 0.05 * saliency
          : 0.3 * observed + 0.25 * height + 0.2 * saliency + 0.15 * continuity + 0.1 * u;
      const row: CompositionEntity = {
        id: e.id,
        kind,
        importanceScore: clamp01(importance),
        observedSeconds: e.observedSeconds,
        speakerSeconds: e.speakerSeconds,
        sceneCount: e.scenes.size,
        medianHeight: height,
        continuity,
        saliency,
      };
      if (e.label !== undefined) row.label = e.label;
      return row;
    });
    rows.sort(
      (a, b) =>
        b.importanceScore - a.importanceScore || b.observedSeconds - a.observedSeconds || b.continuity - a.continuity,
    );
    summary.push(...rows.slice(0, 12));
  }
  const ranked = [...summary].sort(
    (a, b) =>
      b.importanceScore - a.importanceScore || b.observedSeconds - a.observedSeconds || b.continuity - a.continuity,
  );
  return {
    memory: { version: 2, entities: summary, rankedEntityIds: ranked.map((e) => e.id), maxEntitiesPerKind: 12 },
    entityOf,
  };
}

// Writes the project identities into the samples: detections get their own
// entity, faces and poses the entity of their canonical person.
export function assignProjectIdentities(samples: SubjectSample[], entityOf: Map<Detection, string>): void {
  for (const s of samples) {
    const personEntity = new Map<number, string>();
    for (const d of s.detections) {
      const id = entityOf.get(d);
      if (id === undefined) continue;
      d.projectIdentityId = id;
      if (isPerson(d) && d.canonicalId !== undefined) personEntity.set(d.canonicalId, id);
    }
    for (const m of [...s.autoflipFaces, ...s.poseSubjects]) {
      const id = m.canonicalId !== undefined ? personEntity.get(m.canonicalId) : undefined;
      if (id !== undefined) m.projectIdentityId = id;
    }
  }
}

// ---- 6. Pose smoothing ----

class OneEuro {
  private x: number | null = null;
  private dx = 0;
  constructor(
    private readonly minCutoff: number,
    private readonly beta: number,
    private readonly dCutoff: number,
  ) {}
  private static alpha(cutoff: number, dt: number): number {
    const tau = 1 / (2 * Math.PI * cutoff);
    return 1 / (1 + tau / dt);
  }
  filter(value: number, dt: number): number {
    if (this.x === null) {
      this.x = value;
      return value;
    }
    const step = dt > 0 ? dt : 1 / 30;
    const rawDx = (value - this.x) / step;
    this.dx += OneEuro.alpha(this.dCutoff, step) * (rawDx - this.dx);
    const cutoff = this.minCutoff + this.beta * Math.abs(this.dx);
    this.x += OneEuro.alpha(cutoff, step) * (value - this.x);
    return this.x;
  }
}

class BoxFilter {
  private readonly f = [0, 1, 2, 3].map(() => new OneEuro(2.5, 300, 2.5));
  apply(b: Box, dt: number): Box {
    const x0 = this.f[0].filter(b.x, dt);
    const y0 = this.f[1].filter(b.y, dt);
    const x1 = this.f[2].filter(b.x + b.width, dt);
    const y1 = this.f[3].filter(b.y + b.height, dt);
    const x = clamp01(x0);
    const y = clamp01(y0);
    return { x, y, width: Math.max(0, clamp01(x1) - x), height: Math.max(0, clamp01(y1) - y) };
  }
}

export function smoothPoses(samples: SubjectSample[]): SubjectSample[] {
  const tracks = new Map<string, { box: BoxFilter; head: BoxFilter; torso: BoxFilter; last: number }>();
  return samples.map((s0) => {
    const s = cloneSample(s0);
    if (s.sceneCut) tracks.clear();
    s.poseSubjects.forEach((p, i) => {
      const key = p.trackId !== undefined ? `t${p.trackId}` : `i${i}`;
      let t = tracks.get(key);
      if (t && s.time - t.last > 1 + 1e-9) t = undefined;
      if (!t) {
        t = { box: new BoxFilter(), head: new BoxFilter(), torso: new BoxFilter(), last: s.time };
        tracks.set(key, t);
      }
      const dt = s.time - t.last;
      p.box = t.box.apply(p.box, dt);
      if (p.headBox) p.headBox = t.head.apply(p.headBox, dt);
      if (p.torsoBox) p.torsoBox = t.torso.apply(p.torsoBox, dt);
      t.last = s.time;
    });
    return s;
  });
}

// ---- 7. Keyframe regions ----

const PETS = new Set(["cat", "dog", "bird", "horse"]);
const CARS = new Set(["car", "truck"]);

function detectionType(label: string): SignalType {
  const l = label.toLowerCase();
  if (l === "person") return "human";
  if (PETS.has(l)) return "pet";
  if (CARS.has(l)) return "car";
  return "object";
}

function keypointBox(points: { x: number; y: number }[]): Box {
  return unionAll(points.map((p) => ({ x: p.x, y: p.y, width: 0, height: 0 })))!;
}

export function keyframeRegions(
  samples: SubjectSample[],
  clipStart: number,
  clipEnd: number,
  sceneCuts: readonly number[],
  entityImportance: ReadonlyMap<string, number>,
): Keyframe[] {
  const sorted = [...samples].sort((a, b) => a.time - b.time);
  // Scenes where fewer than 40 % of the pose samples carry a head box.
  const sceneOf = (t: number) => sceneCuts.filter((c) => c <= t + 1e-9).length;
  const headStats = new Map<number, { withHead: number; total: number }>();
  for (const s of sorted)
    for (const p of s.poseSubjects) {
      const st = headStats.get(sceneOf(s.time)) ?? { withHead: 0, total: 0 };
      st.total++;
      if (p.headBox) st.withHead++;
      headStats.set(sceneOf(s.time), st);
    }
  const headSparse = (t: number) => {
    const st = headStats.get(sceneOf(t));
    return !!st && st.total > 0 && st.withHead < 0.4 * st.total;
  };
  const out: Keyframe[] = [];
  const count = Math.floor((clipEnd - clipStart) / 0.2 + 1e-9);
  let cursor = 0;
  for (let k = 0; k <= count; k++) {
    const time = clipStart + k * 0.2;
    while (
      cursor + 1 < sorted.length &&
      Math.abs(sorted[cursor + 1].time - time) <= Math.abs(sorted[cursor].time - time)
    )
      cursor++;
    const s = sorted[cursor];
    const regions: Signal[] = [];
    if (s && Math.abs(s.time - time) <= 0.16 + 1e-9) {
      const push = (
        type: SignalType,
        box: Box,
        v: number,
        from: FusionFields & { trackId?: number; predicted?: boolean },
        trust: Trust,
        extra: Partial<Signal> = {},
      ) => {
        if (!(box.width > 0 && box.height > 0)) return;
        regions.push({
          box: copyBox(box),
          score: signalScore(type, v),
          signalType: type,
          isRequired: false,
          trackId: from.trackId,
          predicted: from.predicted,
          associationConfidence: from.associationConfidence,
          identityAmbiguous: from.identityAmbiguous,
          projectIdentityId: from.projectIdentityId,
          trust,
          ...extra,
        });
      };
      const faceBoxes = s.autoflipFaces.map((f) => f.box);
      const overlapsFace = (b: Box) => faceBoxes.some((f) => overlapFractionOfSmaller(f, b) > 0);
      for (const d of s.detections) {
        const type = detectionType(d.label);
        let trust: Trust = "object";
        if (type === "human") trust = personBacked(s, d) ? "verified-person" : "unverified-person";
        push(type, d.box, 1, d, trust, { detectorConfidence: d.score });
        if (type !== "object") push("object", d.box, 1, d, "object", { score: 0.2, detectorConfidence: d.score });
        if (type === "human" && trust === "verified-person" && !d.predicted && d.score >= 0.5) {
          const head = {
            x: d.box.x + d.box.width * 0.2,
            y: d.box.y,
            width: d.box.width * 0.6,
            height: d.box.height * 0.22,
          };
          if (!overlapsFace(head)) push("face_full", head, 0.5, d, "verified-person");
        }
      }
      for (const f of s.autoflipFaces) {
        const v = clamp01(f.box.width * f.box.height);
        const four = f.keypoints.length >= 4;
        push("face_core", four ? keypointBox(f.keypoints.slice(0, 4)) : f.box, v, f, "verified-person");
        push("face_all", four ? keypointBox(f.keypoints.slice(0, 6)) : f.box, v, f, "verified-person");
        push("face_full", f.box, v, f, "verified-person");
      }
      for (const p of s.poseSubjects) {
        if (p.predicted) continue;
        if (p.headBox && overlapsFace(p.headBox)) continue;
        const torso = headSparse(s.time) || p.trackId === undefined;
        if (torso && p.torsoBox) push("pose_torso", p.torsoBox, p.score, p, "verified-person");
        else if (!torso && p.headBox) push("pose_head", p.headBox, p.score, p, "verified-person");
      }
      for (const r of regions) {
        const imp = r.projectIdentityId !== undefined ? entityImportance.get(r.projectIdentityId) : undefined;
        if (imp !== undefined) r.score = Math.min(1, 0.58 * r.score + 0.42 * imp);
      }
    }
    const kf: Keyframe = { time, regions };
    if (sceneCuts.some((c) => Math.abs(c - time) <= 0.12 + 1e-9)) kf.isShotChange = true;
    out.push(kf);
  }
  return out;
}
