// Small generated scenes for tests and benchmarks: people as person, pose and
// face detections moving on a 1920×1080 frame, sampled five times a second.
import type { Box } from "./geometry";
import type { FaceSample, SubjectSample } from "./subjects";
import type { SmartCropInput } from "./analysis";

export interface Actor {
  trackId: number;
  // Centre x of the body over time; heights are fractions of the frame.
  x: (t: number) => number;
  visible?: (t: number) => boolean;
  height?: number;
}

const FRAME_W = 1920;
const FRAME_H = 1080;

function bodyBox(cx: number, height: number): Box {
  const width = height * 0.42;
  return { x: cx - width / 2, y: 0.95 - height, width, height };
}

function faceBox(body: Box): Box {
  const w = body.width * 0.36;
  const h = body.height * 0.16;
  return { x: body.x + body.width / 2 - w / 2, y: body.y + body.height * 0.03, width: w, height: h };
}

export function sceneInput(actors: Actor[], duration: number, sceneCuts: number[] = [], rate = 5): SmartCropInput {
  const detections: SubjectSample[] = [];
  const faces: FaceSample[] = [];
  const n = Math.round(duration * rate);
  for (let k = 0; k <= n; k++) {
    const t = k / rate;
    const sample: SubjectSample = { time: t, detections: [], autoflipFaces: [], poseSubjects: [] };
    if (sceneCuts.some((c) => Math.abs(c - t) < 1e-6)) sample.sceneCut = true;
    const faceSample: FaceSample = { time: t, faces: [], frameW: FRAME_W, frameH: FRAME_H };
    for (const a of actors) {
      if (a.visible && !a.visible(t)) continue;
      const body = bodyBox(a.x(t), a.height ?? 0.8);
      const face = faceBox(body);
      sample.detections.push({ label: "person", box: body, score: 0.9, trackId: a.trackId, detectorSource: "yoloX" });
      sample.poseSubjects.push({
        box: body,
        headBox: {
          x: face.x - face.width * 0.1,
          y: face.y - face.height * 0.1,
          width: face.width * 1.2,
          height: face.height * 1.2,
        },
        torsoBox: {
          x: body.x + body.width * 0.15,
          y: body.y + body.height * 0.22,
          width: body.width * 0.7,
          height: body.height * 0.35,
        },
        score: 0.85,
        trackId: 100 + a.trackId,
      });
      const kp = [
        { x: face.x + face.width * 0.3, y: face.y + face.height * 0.4 },
        { x: face.x + face.width * 0.7, y: face.y + face.height * 0.4 },
        { x: face.x + face.width * 0.5, y: face.y + face.height * 0.6 },
        { x: face.x + face.width * 0.35, y: face.y + face.height * 0.8 },
        { x: face.x + face.width * 0.65, y: face.y + face.height * 0.8 },
      ];
      sample.autoflipFaces.push({ box: face, keypoints: kp, trackId: 200 + a.trackId });
      faceSample.faces.push({
        x: face.x * FRAME_W,
        y: face.y * FRAME_H,
        width: face.width * FRAME_W,
        height: face.height * FRAME_H,
      });
    }
    detections.push(sample);
    faces.push(faceSample);
  }
  return {
    clipStart: 0,
    clipEnd: duration,
    detections,
    faces,
    sceneCuts,
    targetAspectRatios: { "vertical-short": 9 / 16, instagram: 1, "instagram-portrait": 4 / 5, youtube: 16 / 9 },
    sourceFrameRate: 30,
    trackerVersion: "bytetrack-v2",
  };
}

export const SYNTHETIC_SCENES: Record<string, () => SmartCropInput> = {
  // One person walking from the left edge to the right edge.
  walker: () => sceneInput([{ trackId: 1, x: (t) => 0.12 + (0.76 * t) / 6 }], 6),
  // Two people far apart, the left one swaying while it speaks, then the right one.
  "two-speakers": () =>
    sceneInput(
      [
        { trackId: 1, x: (t) => 0.22 + (t < 5 ? 0.01 * Math.sin(t * 3) : 0) },
        { trackId: 2, x: (t) => 0.78 + (t >= 5 ? 0.01 * Math.sin(t * 3) : 0) },
      ],
      10,
    ),
  // A person on the left, a cut at 3 s, then a person on the right.
  "scene-cut": () =>
    sceneInput(
      [
        { trackId: 1, x: () => 0.25, visible: (t) => t < 3 - 1e-9 },
        { trackId: 2, x: () => 0.72, visible: (t) => t >= 3 - 1e-9 },
      ],
      6,
      [3],
    ),
};
