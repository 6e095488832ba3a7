// Projects put straight into the real program's database and home, through
// the page's own host commands, for tests that open a session at a given
// stage without walking there: the project row, its source video record,
// and for a project at its preview stage the range video, its face analysis,
// the words, clips, steps and render selections the page reads back.
//
//   await seedProject(app, id, "Empty", { stage: "idle" });
//   await seedRangeProject(app, id, "Desk", source, { clipStart: 31, clipEnd: 91 });
//   await seedPreviewProject(app, desktop, id, { name: "Talk", source: file, clips: TWO_CLIPS });
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { ANALYZER_VERSION, MODEL_ID } from "../../src/reframe/analysis";
import { FACE_DETECTOR_VERSION } from "../../src/session-flow/analysis";
import { projectDataDir, type Desktop, type Session } from "./desktop";
import { shellInvoke, SOURCE_VIDEO } from "./sessionPage";

export const WORKSPACE_OWNER = "halvex-local-workspace-v1";

// The session's stored metadata: the stage and whatever else it keeps.
export type SessionMetadata = Record<string, unknown>;

export async function seedProject(app: Session, id: string, name: string, metadata: SessionMetadata) {
  const now = new Date().toISOString();
  await shellInvoke(app, "local_project_put", {
    ownerId: WORKSPACE_OWNER,
    project: {
      id,
      name,
      description: null,
      status: "draft",
      projectType: "trovel",
      createdAt: now,
      updatedAt: now,
      user: null,
      videos: [],
      storageLocation: "local",
      localDirectoryPath: null,
      metadata: { version: 1, ...metadata },
    },
  });
}

export const putRecord = (app: Session, projectId: string, namespace: string, key: string, payload: unknown) =>
  shellInvoke(app, "local_record_put", { namespace, key, projectId, payload });

// The project-state record naming one source video on disk as media file "m1".
export function sourceMedia(name: string, file: string, size: { duration: number; width: number; height: number }) {
  const { duration, width, height } = size;
  return {
    mediaFiles: [
      {
        id: "m1",
        fileType: "video",
        name,
        relativePath: name,
        storageType: "filesystem",
        duration,
        fileSizeBytes: 0,
        width,
        height,
        metadata: { type: "video/mp4", resolution: `${width}x${height}`, sourceNativePath: file },
      },
    ],
  };
}

// A project at its range picker: `file`, made by makeSourceVideo, chosen as
// its video and the range [clipStart, clipEnd] kept.
export async function seedRangeProject(
  app: Session,
  id: string,
  name: string,
  file: string,
  range: { clipStart: number; clipEnd: number },
) {
  await seedProject(app, id, name, { stage: "trimming", sourceMediaFileId: "m1", ...range });
  await putRecord(app, id, "project-state", id, sourceMedia(path.basename(file), file, SOURCE_VIDEO));
}

// Every step up to the preview done by this build's analysers, as the
// project's steps record holds them.
export const completedSteps = (projectId: string, updatedAt = new Date().toISOString()) =>
  ["confirm_range", "transcribe", "analyze_faces", "analyze_subjects", "preview_ready"].map((stepKey) => ({
    projectId,
    stepKey,
    status: "completed",
    runId: "r1",
    updatedAt,
    ...(stepKey === "analyze_subjects" ? { metadata: { analyzerVersion: ANALYZER_VERSION, modelId: MODEL_ID } } : {}),
  }));

// `count` words "word0", "word1", … half a second apart.
export const rangeWords = (count: number) =>
  Array.from({ length: count }, (_, i) => ({ text: `word${i}`, start: i * 0.5, end: i * 0.5 + 0.4 }));

export interface SeedClip {
  startSec: number;
  endSec: number;
  wordStartIdx: number;
  wordEndIdx: number;
}

export interface PreviewSeed {
  name: string;
  // The range video, copied as the project's trimmed range, and its source.
  source: string;
  sourceName?: string;
  seconds: number;
  width: number;
  height: number;
  mode?: "manual" | "auto-parts";
  words: unknown[];
  // The manual clips, one segment each.
  clips: SeedClip[];
  // The formats queued for every clip.
  formats: string[];
  // A span (range seconds) where the portrait layout shows two speakers
  // split-screen; elsewhere one centred crop.
  splitScreen?: { start: number; end: number };
}

// The stored smart-crop analysis of a range whose portrait layout is one
// centred crop, or two side-by-side halves during `split`.
function portraitAnalysis(seconds: number, width: number, height: number, split: { start: number; end: number }) {
  const cropWidth = ((9 / 16) * height) / width;
  const samples = Array.from({ length: 2 * seconds + 1 }, (_, i) => {
    const t = i / 2;
    return t >= split.start && t <= split.end
      ? {
          t,
          mode: "split",
          viewports: [
            { x: 0, y: 0, width: 0.5, height: 1 },
            { x: 0.5, y: 0, width: 0.5, height: 1 },
          ],
        }
      : { t, mode: "single-crop", viewports: [{ x: (1 - cropWidth) / 2, y: 0, width: cropWidth, height: 1 }] };
  });
  return { samples };
}

// A project at its preview stage with every step done by this build's
// analysers, so opening it runs nothing again: the range is the whole of
// `source`, its face analysis found nobody.
export async function seedPreviewProject(app: Session, desktop: Desktop, id: string, seed: PreviewSeed) {
  const { seconds, width, height } = seed;
  const data = projectDataDir(desktop, id);
  mkdirSync(data, { recursive: true });
  execFileSync("cp", [seed.source, path.join(data, "clip-trimmed.mp4")]);
  writeFileSync(path.join(data, "trim_metadata.json"), JSON.stringify({ clipStart: 0, clipEnd: seconds }));
  writeFileSync(
    path.join(data, "face_detections.json"),
    JSON.stringify({
      engine: "winml",
      detectorVersion: FACE_DETECTOR_VERSION,
      modelVersion: "test",
      samples: Array.from({ length: 2 * seconds }, (_, i) => ({
        time: i / 2,
        faces: [],
        frameW: width,
        frameH: height,
      })),
      clipStart: 0,
      clipEnd: seconds,
    }),
  );
  if (seed.splitScreen)
    writeFileSync(
      path.join(data, "smart_crop_analysis.json"),
      JSON.stringify({
        analyzerVersion: ANALYZER_VERSION,
        modelId: MODEL_ID,
        engine: "winml",
        cameraSmoothing: "smooth",
        clipStart: 0,
        clipEnd: seconds,
        layoutTracks: {
          "9-16": { targetAspectRatio: 9 / 16, ...portraitAnalysis(seconds, width, height, seed.splitScreen) },
        },
      }),
    );
  await seedProject(app, id, seed.name, {
    stage: "preview",
    sourceMediaFileId: "m1",
    clipStart: 0,
    clipEnd: seconds,
    transcribedClipStart: 0,
    transcribedClipEnd: seconds,
    clipSourceMode: seed.mode ?? "manual",
  });
  const put = (namespace: string, key: string, payload: unknown) => putRecord(app, id, namespace, key, payload);
  await put(
    "project-state",
    id,
    sourceMedia(seed.sourceName ?? path.basename(seed.source), seed.source, { duration: seconds, width, height }),
  );
  await put("trovel-range-words", id, seed.words);
  await put(
    "trovel-clips",
    `${id}:manual`,
    seed.clips.map((c, index) => ({
      index,
      startSec: c.startSec,
      endSec: c.endSec,
      segments: [{ orderIndex: 0, ...c }],
    })),
  );
  await put("trovel-pipeline-steps", id, completedSteps(id));
  await put("trovel-render-queue", id, Object.fromEntries(seed.clips.map((_, i) => [String(i), seed.formats])));
}
