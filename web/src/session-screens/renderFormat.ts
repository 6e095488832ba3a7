// The render of one output of a run: one clip in one format rendered into a
// file of the project's exports folder, then registered as an export record.
// A video that is saved but whose record could not be written yet still
// comes back as an entry, marked pending; the registry retries it later.
import type { Segment } from "../timeline/clipTime";
import { ExportNameReservations, exportFileName } from "../session/exportNames";
import { findFormat, outputSizeOf } from "../session/formats";
import type { Settings } from "../session/settings";
import { deletionGuard as defaultGuard, type DeletionGuard } from "../project/deletionGuard";
import {
  exportRegistry,
  socialFields,
  TrovelExportRegistrationError,
  type ExportRegistry,
  type TranscriptSource,
} from "../project/registration";
import { isCancelled } from "../jobs/jobErrors";
import { cappedOutputSize } from "../render/encoder";
import { createExportFileSink, type ExportFileSink, type ExportSinkHost } from "../render/exportSink";
import { renderClip, type RenderFrameContext, type RenderRequest, type RenderResult } from "../render/renderClip";
import type { RenderFormatJob, RunEntry } from "./renderRun";

export const SINK_UNAVAILABLE = "Disk export sink was unavailable.";
export const NOT_SAVED = `${SINK_UNAVAILABLE} Export was not saved, check storage permissions and retry.`;

// A finished output as the run keeps it: the record's fields, where the file
// is, and the record's social fields once registered.
export interface RenderedEntry extends RunEntry {
  fileName: string;
  relativePath: string;
  width: number;
  height: number;
  fileSize: number;
  platform: string;
  label: string;
  previewUrl: string;
  displayPath: string;
  filePath: string;
  file: File;
  [key: string]: unknown;
}

export interface ClipRenderInput {
  // The clip's windows of the source, in source time.
  segments: readonly Segment[];
  frame: Omit<RenderFrameContext, "settings" | "segments">;
  transcript: TranscriptSource;
}

export interface RenderFormatDeps {
  projectId: string;
  // The stem of the file names: the source's name without its extension.
  projectName: string;
  source: File | string;
  settings(): Settings;
  clipInput(clipIndex: number): ClipRenderInput;
  registry?: ExportRegistry;
  guard?: DeletionGuard;
  sinkHost?: ExportSinkHost;
  names?: ExportNameReservations;
  // A saved video whose record is left pending.
  onRegistrationError?(error: TrovelExportRegistrationError): void;
  onFailure?(error: unknown, detail: Record<string, unknown>): void;
  now?: () => Date;
  render?: (req: RenderRequest) => Promise<RenderResult>;
}

export function fileStemOf(sourceName: string): string {
  const base = sourceName.split(/[\\/]/).pop() ?? "";
  const stem = base.replace(/\.[^.]*$/, "");
  return stem.trim() || "clip";
}

export function createRenderFormat(deps: RenderFormatDeps): (job: RenderFormatJob) => Promise<RenderedEntry> {
  const registry = deps.registry ?? exportRegistry;
  const guard = deps.guard ?? defaultGuard;
  const names = deps.names ?? new ExportNameReservations();
  const now = deps.now ?? (() => new Date());
  const render = deps.render ?? renderClip;

  return (job) =>
    guard.runProjectTask(deps.projectId, job.signal, async (signal) => {
      const format = findFormat(job.formatId);
      if (!format) throw new Error(`Unknown format: ${job.formatId}`);
      const settings = deps.settings();
      const input = deps.clipInput(job.clip.index);
      const size = cappedOutputSize(outputSizeOf(format), settings.formats.resolutionCap);
      const id = crypto.randomUUID();
      const fileName = names.reserve(
        exportFileName({
          template: settings.formats.filenameTemplate,
          projectName: deps.projectName,
          platform: format.platform,
          formatId: format.id,
          clipIndex: job.clip.index,
          date: now(),
        }),
      );
      let sink: ExportFileSink | null = null;
      let reported: Record<string, unknown> = {};
      try {
        sink = await createExportFileSink(deps.projectId, fileName, deps.sinkHost);
        const result = await render({
          source: deps.source,
          format,
          frame: { ...input.frame, settings, segments: input.segments },
          clipWindow: { segments: input.segments },
          sink,
          signal,
          onProgress: job.onProgress,
          onDiagnostics: (_line, detail) => (reported = detail),
        });
        // The desktop build keeps no video in memory: one that came back there is lost.
        const kind: string = result.kind;
        if (kind === "memory") throw new Error(NOT_SAVED);
        if (kind !== "disk-encoded") throw new Error(SINK_UNAVAILABLE);
        const done = await sink.finalize();
        const exportedAt = now().toISOString();
        const record = {
          id,
          clipIndex: job.clip.index,
          formatId: format.id,
          fileName,
          relativePath: done.relativePath,
          width: size.width,
          height: size.height,
          fileSize: done.fileSize,
          exportedAt,
          clipStartSec: job.clip.startSec,
          clipEndSec: job.clip.endSec,
          renderSignature: job.clip.signature,
        };
        const entry: RenderedEntry = {
          ...record,
          platform: format.platform,
          label: format.label,
          previewUrl: done.previewUrl,
          displayPath: done.displayPath,
          filePath: done.filePath,
          file: done.file,
        };
        try {
          const saved = await registry.registerExport(deps.projectId, input.transcript, record, entry);
          return { ...entry, ...socialFields(saved) };
        } catch (e) {
          if (!(e instanceof TrovelExportRegistrationError)) throw e;
          deps.onRegistrationError?.(e);
          return { ...entry, registrationPending: true };
        }
      } catch (error) {
        if (!isCancelled(error) && !signal.aborted)
          deps.onFailure?.(error, {
            clipIndex: job.clip.index,
            formatId: format.id,
            quality: settings.formats.quality,
            resolutionCap: settings.formats.resolutionCap,
            width: size.width,
            height: size.height,
            ...reported,
          });
        // The render aborts its own sink; this covers failures before and after it.
        await sink?.abort().catch(() => {});
        throw error;
      } finally {
        names.release(fileName);
      }
    });
}
