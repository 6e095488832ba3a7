// A render's output file in the project's exports folder. The render writes
// a temporary name beside the final one ("<name>.partial"), which is moved to
// the final name only when the file is complete: an export name never holds
// a cut-off video, and the program removes partial files left by a render
// that never finished when it next starts.
import { invoke as hostInvoke } from "../host/host";
import { makeNativeFile, registerPlaybackSource, type NativeFile } from "../media/mediaSource";
import type { CommandName } from "../host/commands";

export interface ExportSinkHost {
  invoke<T = unknown>(command: CommandName, args?: Record<string, unknown>): Promise<T>;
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
  projectId: string;
  relativePath: string;
  fileName: string;
  // The name the render writes until the file is complete.
  partialFileName: string;
  finalize(): Promise<FinalizedExport>;
  abort(): Promise<void>;
}

export const PARTIAL_EXPORT_SUFFIX = ".partial";
export const partialExportName = (fileName: string) => `${fileName}${PARTIAL_EXPORT_SUFFIX}`;

const defaultHost: ExportSinkHost = {
  invoke: hostInvoke,
  previewUrl: (p) => registerPlaybackSource(p),
};

export async function createExportFileSink(
  projectId: string,
  fileName: string,
  host: ExportSinkHost = defaultHost,
): Promise<ExportFileSink> {
  await host.invoke("ensure_trovel_project_exports_dir", { projectId });
  const partialFileName = partialExportName(fileName);
  let finalized = false;
  return {
    projectId,
    relativePath: `exports/${fileName}`,
    fileName,
    partialFileName,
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
