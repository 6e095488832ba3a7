// A project's data folder: the commands that read and write the files the
// session keeps there (named in src/shared/project-files.ts).
import { invoke as hostInvoke, invokeRaw as hostInvokeRaw } from "../host/host";
import { makeNativeFile, playbackUrlFor } from "../media/mediaSource";
import { TRIM_METADATA, TRIMMED_CLIP } from "../shared/project-files";
import type { CommandName } from "../host/commands";

// The trimmed range video at its path in the data folder.
export const trimmedClipFile = (path: string) => makeNativeFile(path, TRIMMED_CLIP, "video/mp4");
const RANGE_TOLERANCE = 0.05;

export interface ProjectDataHost {
  invoke: <T = unknown>(command: CommandName, args?: Record<string, unknown>) => Promise<T>;
  invokeRaw: <T = unknown>(command: CommandName, body: Uint8Array, headers?: Record<string, string>) => Promise<T>;
}
const defaultHost: ProjectDataHost = { invoke: hostInvoke, invokeRaw: hostInvokeRaw };

export interface TrimmedClip {
  file: File;
  videoUrl: string;
}

export function createProjectData(host: ProjectDataHost = defaultHost) {
  const filePath = (projectId: string, fileName: string) =>
    host.invoke<string>("get_trovel_project_data_file_path", { projectId, fileName });
  const readText = async (projectId: string, fileName: string): Promise<string | null> => {
    try {
      const v = await host.invoke<unknown>("read_trovel_project_data_file", { projectId, fileName });
      return typeof v === "string" ? v : null;
    } catch {
      return null;
    }
  };
  return {
    filePath,
    readText,
    async readJson(projectId: string, fileName: string): Promise<unknown> {
      const text = await readText(projectId, fileName);
      if (text === null) return null;
      try {
        return JSON.parse(text);
      } catch {
        return null;
      }
    },
    writeText: (projectId: string, fileName: string, contents: string) =>
      host.invoke("write_trovel_project_data_file", { projectId, fileName, contents }),
    async writeBytes(projectId: string, fileName: string, bytes: Uint8Array): Promise<string> {
      await host.invoke("ensure_trovel_project_data_dir", { projectId });
      await host.invokeRaw("write_trovel_project_data_raw", bytes, {
        "x-trovel-project-id": projectId,
        "x-trovel-file-name": fileName,
      });
      return filePath(projectId, fileName);
    },
    snapToKeyframe: async (filePath: string, time: number): Promise<number> =>
      time <= 0 ? 0 : Number(await host.invoke<number>("snap_trovel_to_keyframe", { filePath, startTime: time })),
    async extractToProjectData(projectId: string, path: string, start: number, end: number): Promise<TrimmedClip> {
      const clipPath = await host.invoke<string>("extract_trovel_segment_to_project_data", {
        projectId,
        filePath: path,
        startTime: start,
        endTime: end,
      });
      const file = trimmedClipFile(clipPath);
      return { file, videoUrl: await playbackUrlFor(file) };
    },
    // The stored trimmed clip when its record matches the range; never fails.
    async loadTrimmedClip(projectId: string, start: number, end: number): Promise<TrimmedClip | null> {
      try {
        const text = await readText(projectId, TRIM_METADATA);
        await new Promise((r) => setTimeout(r, 0));
        if (!text) return null;
        const meta = JSON.parse(text) as { clipStart?: unknown; clipEnd?: unknown };
        if (typeof meta.clipStart !== "number" || typeof meta.clipEnd !== "number") return null;
        if (Math.abs(meta.clipStart - start) >= RANGE_TOLERANCE || Math.abs(meta.clipEnd - end) >= RANGE_TOLERANCE)
          return null;
        const file = trimmedClipFile(await filePath(projectId, TRIMMED_CLIP));
        return { file, videoUrl: await playbackUrlFor(file) };
      } catch {
        return null;
      }
    },
  };
}
export type ProjectData = ReturnType<typeof createProjectData>;
