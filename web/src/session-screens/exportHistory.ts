// The export history of a project as the session keeps it: the export
// records read back from disk, each with the file's path and a playable
// address, newest first, with the registrations still pending in memory.
import { makeNativeFile } from "../media/mediaSource";
import type { ExportRegistry } from "../project/registration";
import { findFormat } from "../session/formats";
import type { RunEntry } from "./renderRun";
import type { CommandName } from "../host/commands";

export interface HistoryEntry extends RunEntry {
  fileName: string;
  relativePath: string;
  platform: string;
  label: string;
  width: number;
  height: number;
  fileSize: number;
  previewUrl: string;
  displayPath: string;
  filePath?: string;
  file?: File;
  isMissing?: boolean;
  clipStartSec?: number;
  clipEndSec?: number;
  [key: string]: unknown;
}

export interface HistoryDeps {
  registry: Pick<
    ExportRegistry,
    "retryPendingRegistrations" | "purgeMissing" | "listExportsOrNothing" | "pendingRegistrationResults"
  >;
  invoke<T>(command: CommandName, args: Record<string, unknown>): Promise<T>;
  previewUrl(path: string): Promise<string>;
  onSaveFailure?(error: unknown): void;
}

const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
const newestFirst = (a: { exportedAt: string }, b: { exportedAt: string }) =>
  a.exportedAt < b.exportedAt ? 1 : a.exportedAt > b.exportedAt ? -1 : 0;

export async function loadExportHistory(
  projectId: string,
  deps: HistoryDeps,
  options: { retryPending?: boolean } = {},
): Promise<HistoryEntry[]> {
  if (options.retryPending !== false) {
    try {
      await deps.registry.retryPendingRegistrations(projectId);
    } catch (e) {
      deps.onSaveFailure?.(e);
    }
  }
  await deps.registry.purgeMissing(projectId).catch(() => undefined);
  const records = await deps.registry.listExportsOrNothing(projectId);
  const entries: HistoryEntry[] = [];
  for (const r of records) {
    const formatId = String(r.formatId ?? "");
    const format = findFormat(formatId);
    if (!format) {
      console.warn(`[exports] skipped a record: Unknown format: ${formatId}`);
      continue;
    }
    const fileName = String(r.fileName ?? "");
    const relativePath = typeof r.relativePath === "string" ? r.relativePath : `exports/${fileName}`;
    const base = {
      ...r,
      id: String(r.id),
      clipIndex: num(r.clipIndex) ?? 0,
      formatId: format.id,
      platform: format.platform,
      label: format.label,
      fileName,
      relativePath,
      width: num(r.width) ?? 0,
      height: num(r.height) ?? 0,
      fileSize: num(r.fileSize) ?? 0,
      exportedAt: String(r.exportedAt ?? ""),
      clipStartSec: num(r.clipStartSec),
      clipEndSec: num(r.clipEndSec),
      renderSignature: typeof r.renderSignature === "string" ? r.renderSignature : undefined,
    };
    try {
      const filePath = await deps.invoke<string>("get_trovel_export_file_path", { projectId, fileName });
      entries.push({
        ...base,
        filePath,
        displayPath: filePath,
        file: makeNativeFile(filePath, fileName),
        previewUrl: await deps.previewUrl(filePath),
      });
    } catch (e) {
      console.warn(`[exports] file of export ${base.id} not found`, e);
      entries.push({ ...base, isMissing: true, previewUrl: "", displayPath: relativePath });
    }
  }
  // A registration still pending holds the newer word on its export.
  for (const p of deps.registry.pendingRegistrationResults(projectId)) {
    const at = entries.findIndex((e) => e.id === p.id);
    const entry = p as unknown as HistoryEntry;
    if (at >= 0) entries[at] = entry;
    else entries.push(entry);
  }
  return entries.sort(newestFirst);
}
