// A render's output file in the project's exports folder, written chunk by
// chunk at the positions the muxer gives, in order. The chunks go to a
// temporary name beside the final one ("<name>.partial"), which is moved to
// the final name only when the file is complete: an export name never holds
// a cut-off video, and the program removes partial files left by a render
// that never finished when it next starts.
import type { StreamTargetChunk } from "mediabunny";
import { invoke as hostInvoke, invokeRaw as hostInvokeRaw } from "../host/host";
import { makeNativeFile, registerPlaybackSource, type NativeFile } from "../media/mediaSource";

export interface ExportSinkHost {
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  invokeRaw<T = unknown>(command: string, body: Uint8Array | ArrayBuffer, headers?: Record<string, string>): Promise<T>;
  previewUrl?(path: string): Promise<string>;
}

export interface FinalizedExport {
  relativePath: string;
  displayPath: string;
  filePath: string;
  fileSize: number;
  file: NativeFile;
  previewUrl: string;
}

export interface ExportFileSink {
  writable: WritableStream<StreamTargetChunk>;
  relativePath: string;
  fileName: string;
  // Bytes handed to the native side so far (the furthest end written).
  readonly writtenEnd: number;
  // Milliseconds spent in positioned writes so far.
  readonly writeMs?: number;
  finalize(): Promise<FinalizedExport>;
  abort(): Promise<void>;
}

export const PARTIAL_EXPORT_SUFFIX = ".partial";
export const partialExportName = (fileName: string) => `${fileName}${PARTIAL_EXPORT_SUFFIX}`;

const defaultHost: ExportSinkHost = {
  invoke: hostInvoke,
  invokeRaw: hostInvokeRaw,
  previewUrl: (p) => registerPlaybackSource(p),
};

export async function createExportFileSink(
  projectId: string,
  fileName: string,
  host: ExportSinkHost = defaultHost,
): Promise<ExportFileSink> {
  await host.invoke("ensure_trovel_project_exports_dir", { projectId });
  const partialFileName = partialExportName(fileName);
  const headers = (position: number) => ({
    "x-trovel-project-id": encodeURIComponent(projectId),
    "x-trovel-file-name": encodeURIComponent(partialFileName),
    "x-trovel-position": String(position),
  });
  let writtenEnd = 0;
  let writeMs = 0;
  let finalized = false;
  const writable = new WritableStream<StreamTargetChunk>({
    async write(chunk) {
      if (!chunk.data.byteLength) return;
      const t0 = performance.now();
      await host.invokeRaw("write_trovel_export_file_bytes_at", chunk.data, headers(chunk.position));
      writeMs += performance.now() - t0;
      writtenEnd = Math.max(writtenEnd, chunk.position + chunk.data.byteLength);
    },
  });
  return {
    writable,
    relativePath: `exports/${fileName}`,
    fileName,
    get writtenEnd() {
      return writtenEnd;
    },
    get writeMs() {
      return writeMs;
    },
    async finalize() {
      await host.invoke("finish_trovel_export_file", { projectId, partialFileName, fileName });
      finalized = true;
      const filePath = await host.invoke<string>("get_trovel_export_file_path", { projectId, fileName });
      const fileSize = Number(await host.invoke<number>("stat_trovel_export_file", { projectId, fileName }));
      const previewUrl = host.previewUrl ? await host.previewUrl(filePath) : "";
      return {
        relativePath: `exports/${fileName}`,
        displayPath: filePath,
        filePath,
        fileSize,
        file: makeNativeFile(filePath, fileName, "video/mp4"),
        previewUrl,
      };
    },
    async abort() {
      if (finalized) return;
      await host.invoke("remove_trovel_export_file", { projectId, fileName: partialFileName });
    },
  };
}
