// Export records: the client of the export commands, the transcript texts
// stored with an export, and the registration queue that keeps a rendered
// video's record pending in memory until its upsert succeeds.
import { invoke as hostInvoke } from "../host/host";
import { deletionGuard as defaultGuard, type DeletionGuard } from "./deletionGuard";
import type { CommandName } from "../host/commands";

export type Invoke = <T = unknown>(command: CommandName, args?: Record<string, unknown>) => Promise<T>;

// ---- Transcript texts ----

export interface TranscriptSource {
  words?: readonly { text: string; start: number; deleted?: boolean }[];
  captionGroups?: readonly { start: number; words: readonly { text: string }[] }[];
  segmentTranscripts?: readonly { text: string; startSec: number; endSec: number }[];
}

export interface TranscriptTexts {
  transcriptPlain: string;
  transcriptTimestamped: string;
}

export function stamp(seconds: number): string {
  const s = Math.round(Math.max(0, Number.isFinite(seconds) ? seconds : 0));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

const texts = (items: { text: string; at: number }[]): TranscriptTexts => ({
  transcriptPlain: items.map((i) => i.text).join(" "),
  transcriptTimestamped: items.map((i) => `[${stamp(i.at)}] ${i.text}`).join("\n"),
});

export function transcriptTexts(source: TranscriptSource): TranscriptTexts {
  const words = (source.words ?? [])
    .filter((w) => !w.deleted)
    .map((w) => ({ text: String(w.text ?? "").trim(), at: w.start }))
    .filter((w) => w.text);
  if (words.length) return texts(words);
  const groups = (source.captionGroups ?? [])
    .map((g) => ({
      text: g.words
        .map((w) => w.text)
        .join(" ")
        .trim(),
      at: g.start,
    }))
    .filter((g) => g.text);
  if (groups.length) return texts(groups);
  let at = 0;
  const segments: { text: string; at: number }[] = [];
  for (const s of source.segmentTranscripts ?? []) {
    const text = String(s.text ?? "").trim();
    if (text) segments.push({ text, at });
    at += Math.max(0, s.endSec - s.startSec);
  }
  return texts(segments);
}

export interface ExportTextFields extends TranscriptTexts {
  socialShortDescription: string;
  socialDescriptionTimestamped: string;
  socialTitle: string;
  socialDescription: string;
  socialHashtags: string;
}

const str = (v: unknown) => (typeof v === "string" ? v : "");

export function exportTextFields(record: Record<string, unknown>): ExportTextFields {
  return {
    transcriptPlain: str(record.transcriptPlain),
    transcriptTimestamped: str(record.transcriptTimestamped),
    socialShortDescription: str(record.socialShortDescription),
    socialDescriptionTimestamped: str(record.socialDescriptionTimestamped),
    socialTitle: str(record.socialTitle),
    socialDescription: str(record.socialDescription),
    socialHashtags: str(record.socialHashtags),
  };
}

export function socialFields(record: Record<string, unknown>) {
  return {
    socialTitle: str(record.socialTitle),
    socialDescription: str(record.socialDescription),
    socialHashtags: str(record.socialHashtags),
  };
}

// ---- Registration ----

export interface ExportInput {
  id: string;
  formatId: string;
  clipIndex: number;
  fileName: string;
  relativePath: string;
  width: number;
  height: number;
  // The size the export sink's finalisation reported.
  fileSize: number;
  clipStartSec: number;
  clipEndSec: number;
  // ISO time of the render's end.
  exportedAt: string;
  renderSignature?: string;
  [key: string]: unknown;
}

export type RegistrationResult = Record<string, unknown> & { registrationPending?: boolean };

export const REGISTRATION_MESSAGE =
  "The video is saved, but its export record could not be saved. Check free disk space and storage access, then retry saving or closing Trovel.";

export class TrovelExportRegistrationError extends Error {
  readonly result: RegistrationResult;
  constructor(cause: unknown, result: RegistrationResult) {
    super(REGISTRATION_MESSAGE, { cause });
    this.name = "TrovelExportRegistrationError";
    this.result = result;
  }
}

// The file on disk differs from what the render finished writing; a record
// for it would point at a broken video.
export class ExportFileIncompleteError extends Error {
  constructor(size: number, expected: number) {
    super(`The export file is incomplete (${size} bytes of ${expected}). Render the clip again.`);
    this.name = "ExportFileIncompleteError";
  }
}

interface Pending {
  projectId: string;
  payload: ExportInput & TranscriptTexts;
  result: RegistrationResult;
  inFlight: Promise<Record<string, unknown>> | null;
}

export function createExportRegistry(invoke: Invoke = hostInvoke, guard: DeletionGuard = defaultGuard) {
  const pending = new Map<string, Pending>();

  function run(id: string, entry: Pending): Promise<Record<string, unknown>> {
    if (entry.inFlight) return entry.inFlight;
    const attempt = (async () => {
      guard.assertProjectWritable(entry.projectId);
      const { projectId, payload } = entry;
      let size: number;
      try {
        size = Number(await invoke<number>("stat_trovel_export_file", { projectId, fileName: payload.fileName }));
      } catch (e) {
        throw new TrovelExportRegistrationError(e, entry.result);
      }
      if (size !== payload.fileSize) {
        if (pending.get(id) === entry) pending.delete(id);
        throw new ExportFileIncompleteError(size, payload.fileSize);
      }
      try {
        const record = await invoke<Record<string, unknown>>("trovel_export_upsert", { projectId, export: payload });
        if (pending.get(id) === entry) pending.delete(id);
        return record;
      } catch (e) {
        throw new TrovelExportRegistrationError(e, entry.result);
      }
    })();
    entry.inFlight = attempt;
    const clear = () => {
      if (entry.inFlight === attempt) entry.inFlight = null;
    };
    attempt.then(clear, clear);
    return attempt;
  }

  const registry = {
    async registerExport(
      projectId: string,
      source: TranscriptSource,
      input: ExportInput,
      result: Record<string, unknown>,
    ): Promise<Record<string, unknown>> {
      guard.assertProjectWritable(projectId);
      const t = transcriptTexts(source);
      const entry: Pending = {
        projectId,
        payload: { ...input, ...t },
        result: { ...result, ...t, registrationPending: true },
        inFlight: null,
      };
      pending.set(input.id, entry);
      return run(input.id, entry);
    },

    async retryPendingRegistrations(projectId?: string): Promise<RegistrationResult[]> {
      const entries = [...pending.entries()].filter(([, e]) => projectId === undefined || e.projectId === projectId);
      const settled = await Promise.allSettled(
        entries.map(async ([id, e]) => ({
          ...e.result,
          ...exportTextFields(await run(id, e)),
          registrationPending: false,
        })),
      );
      const failed = settled.find((s) => s.status === "rejected");
      if (failed) throw (failed as PromiseRejectedResult).reason;
      return settled.map((s) => (s as PromiseFulfilledResult<RegistrationResult>).value);
    },

    pendingRegistrationResults(projectId: string): RegistrationResult[] {
      return [...pending.values()].filter((e) => e.projectId === projectId).map((e) => e.result);
    },

    async waitForRegistrations(projectId: string): Promise<void> {
      const running = [...pending.values()]
        .filter((e) => e.projectId === projectId && e.inFlight)
        .map((e) => e.inFlight!.catch(() => {}));
      await Promise.all(running);
    },

    dropPendingRegistrations(projectId: string): void {
      for (const [id, e] of pending) if (e.projectId === projectId) pending.delete(id);
    },

    hasPending: () => pending.size > 0,

    // The export commands.
    listExports: (projectId: string) => invoke<Record<string, unknown>[]>("trovel_exports_list", { projectId }),
    listExportsOrNothing: (projectId: string) =>
      invoke<Record<string, unknown>[]>("trovel_exports_list", { projectId }).catch(() => []),
    getExport: (exportId: string) => invoke<Record<string, unknown>>("trovel_export_get", { exportId }),
    patchSocial: (exportId: string, patch: Record<string, unknown>, mode: "overwrite" | "fill_missing" = "overwrite") =>
      invoke<Record<string, unknown>>("trovel_export_patch_social", { exportId, patch, mode }),
    listAll: (projectId: string | null) => invoke<Record<string, unknown>[]>("trovel_exports_list_all", { projectId }),
    upsertPublish: (publish: Record<string, unknown>) =>
      invoke<Record<string, unknown>>("trovel_export_publish_upsert", { publish }),
    purgeMissing: (projectId: string | null) =>
      invoke<{ removedMissingOnDisk: number; removedOrphanedProjects: number }>("trovel_exports_purge_missing", {
        projectId,
      }),
    deleteExport: (exportId: string) => invoke("trovel_export_delete", { exportId }),
    mcpPath: () => invoke<string>("get_halvex_mcp_path"),
    mcpHttpUrl: () => invoke<string>("get_halvex_mcp_http_url"),
    openExportsFolder: (projectId: string) => invoke("open_trovel_project_exports_dir", { projectId }),
    revealExport: (projectId: string, fileName: string) =>
      invoke("reveal_trovel_export_in_folder", { projectId, fileName }),
    openExternal: (url: string, app?: string) => invoke("plugin:opener|open_url", app ? { url, with: app } : { url }),
  };
  return registry;
}

export type ExportRegistry = ReturnType<typeof createExportRegistry>;

export const exportRegistry: ExportRegistry = createExportRegistry();

// ---- Export files ----

export interface ExportFileItem {
  isMissing?: boolean;
  blob?: Blob | null;
  file?: File | null;
  fileSize: number;
  displayPath?: string | null;
  relativePath?: string | null;
  formatId: string;
  clipIndex: number;
}

const lastSegment = (p: string) => p.split(/[\\/]/).pop() ?? "";

export function exportFileName(
  item: Pick<ExportFileItem, "displayPath" | "relativePath" | "formatId" | "clipIndex">,
): string {
  for (const p of [item.displayPath, item.relativePath]) if (p && /\.mp4$/i.test(p)) return lastSegment(p);
  return `${item.formatId}-clip-${item.clipIndex + 1}.mp4`;
}

export function checkExportFileSize(size: number, expected: number): void {
  if (expected > 1024 && size < 1024)
    throw new Error(
      `Export file appears empty (${size} bytes) but manifest expects ${expected} bytes. Try re-exporting the clip.`,
    );
  if (expected <= 1024) return;
  const ratio = size / expected;
  if (ratio < 0.95 || ratio > 1.05)
    throw new Error(
      `Export file size mismatch (${size} bytes vs expected ${expected} bytes). Try re-exporting the clip.`,
    );
}

export async function getExportFile(
  item: ExportFileItem | null | undefined,
  projectId: string,
  invoke: Invoke = hostInvoke,
): Promise<File | null> {
  if (!item || item.isMissing) return null;
  const name = exportFileName(item);
  let file: File;
  if (item.blob) file = new File([item.blob], name, { type: "video/mp4" });
  else if (item.file && item.file.size > 0) file = item.file;
  else {
    const bytes = await invoke<ArrayBuffer | Uint8Array | number[]>("read_trovel_export_file_bytes", {
      projectId,
      fileName: name,
    });
    const data = Array.isArray(bytes) ? new Uint8Array(bytes) : bytes;
    file = new File([data as BlobPart], name, { type: "video/mp4" });
  }
  checkExportFileSize(file.size, item.fileSize);
  return file;
}
