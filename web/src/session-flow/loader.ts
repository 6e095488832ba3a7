// Opening a clip project: its session metadata, step records, settings,
// render formats, source video and saved words, reported step by step.
import type { TimedWord } from "../captions/words";
import { readSessionRecord } from "../session/record";
import { loadProjectSettings, loadRenderQueueSelections } from "../session/settings";
import type { LoadedSession } from "./controller";
import { type LoadingStatus, stepsAt } from "./pageModel";
import { RANGE_WORDS_NAMESPACE } from "./pipeline";
import type { ProjectRecord } from "./projects";
import type { SessionServices } from "./services";
import { REQUIRED_ANALYZER, planResume, resolveRange } from "./steps";

export const NOT_A_SESSION = "This project is not a Trovel session.";
const DETAILED_STAGES = ["preview", "done", "rendering"];

function cleanFormats(v: Record<string, unknown>): Record<string, string[]> {
  const out: Record<string, string[]> = {};
  for (const [k, ids] of Object.entries(v)) {
    if (!/^\d+$/.test(k) || !Array.isArray(ids)) continue;
    out[k] = [...new Set(ids.filter((x): x is string => typeof x === "string"))];
  }
  return out;
}

export async function loadSession(
  project: ProjectRecord,
  services: SessionServices,
  onStatus: (status: LoadingStatus) => void,
  current: () => boolean,
): Promise<LoadedSession> {
  if (project.projectType !== "trovel") throw new Error(NOT_A_SESSION);
  let detailed = false;
  const status = async (step: string, message: string) => {
    if (!current()) return;
    onStatus(detailed ? { message, steps: stepsAt(step) } : { message });
    await new Promise((r) => setTimeout(r, 0));
  };
  await status("fetch", "Opening clip project…");
  await status("metadata", "Reading project metadata");
  let metadata = readSessionRecord(project.metadata);
  detailed = DETAILED_STAGES.includes(metadata.stage);
  await status("metadata", "Reading project metadata");
  await status("sync", "Initializing local project sync");
  await status("pipeline", "Loading pipeline state");
  const { steps, faceAnalysis } = await services.steps.getPipeline(project.id);
  const range = resolveRange(metadata, steps);
  if (range.clipEnd !== null) metadata = { ...metadata, clipStart: range.clipStart, clipEnd: range.clipEnd };
  const resumePlan = planResume(steps, REQUIRED_ANALYZER, range.clipEnd !== null);
  detailed = resumePlan.target === "restoring";
  await status("settings", "Loading trovel settings");
  const [settings, formats] = await Promise.all([
    loadProjectSettings(services.records, project.id),
    loadRenderQueueSelections(services.records, project.id),
  ]);
  await status("source", "Locating source video");
  const found = await services.projects.resolveProjectSource(project, metadata.sourceMediaFileId, {
    onPhase: (_title, detail) => {
      if (current()) onStatus(detailed ? { message: detail, steps: stepsAt("source") } : { message: detail });
    },
  });
  const base = { settings, renderQueueFormats: cleanFormats(formats), steps, resumePlan, faceAnalysis };
  if (!found) {
    await status("transcription", "Project ready");
    if (current())
      onStatus(detailed ? { message: "Project ready", steps: stepsAt("trim") } : { message: "Project ready" });
    return {
      ...base,
      metadata: metadata.sourceMediaFileId ? { ...metadata, sourceMediaFileId: null, stage: "idle" } : metadata,
      sourceFile: null,
      sourceUrl: null,
      sourceDuration: null,
      sourceFileName: null,
      mediaFileId: null,
      words: [],
    };
  }
  if (!metadata.sourceMediaFileId) metadata = { ...metadata, sourceMediaFileId: found.mediaFile.id };
  const length = metadata.clipEnd !== null ? metadata.clipEnd - metadata.clipStart : NaN;
  const matches =
    (metadata.transcribedClipStart === metadata.clipStart && metadata.transcribedClipEnd === metadata.clipEnd) ||
    (DETAILED_STAGES.includes(metadata.stage) &&
      metadata.transcribedClipStart === undefined &&
      metadata.transcribedClipEnd === undefined);
  let words: TimedWord[] = [];
  if (metadata.sourceMediaFileId && length > 0 && (resumePlan.skipTranscribe || matches)) {
    await status("transcription", "Restoring transcription");
    try {
      const v = await services.records.getRecord(RANGE_WORDS_NAMESPACE, project.id);
      words = Array.isArray(v) ? (v as TimedWord[]) : [];
    } catch {
      words = [];
    }
  } else {
    await status("transcription", "Skipping transcription restore");
  }
  await status("finalize", "Preparing workspace");
  return {
    ...base,
    metadata,
    sourceFile: found.file,
    sourceUrl: found.sourceUrl,
    sourceDuration: found.mediaFile.duration || null,
    sourceFileName: found.mediaFile.name,
    mediaFileId: found.mediaFile.id,
    words,
  };
}
