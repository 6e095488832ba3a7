// An export's file as the panels and the publish flow use it: its absolute
// path, a playable address, and a frame grabbed for thumbnails.
import { invoke } from "../../host/host";
import { makeNativeFile, registerPlaybackSource, type NativeFile } from "../../media/mediaSource";
import type { ExportItem } from "./model";
import { fitThumb } from "./model";
import { grabVideoFrame } from "../../shared/video";

export interface ExportResult {
  id: string;
  formatId: string;
  platform: string;
  label: string;
  width: number;
  height: number;
  fileSize: number;
  previewUrl: string;
  clipIndex: number;
  exportedAt: string;
  clipStartSec: number;
  clipEndSec: number;
  relativePath: string;
  displayPath: string;
  filePath: string | null;
  file: NativeFile | null;
  transcriptPlain: string;
  transcriptTimestamped: string;
  socialTitle: string;
  socialShortDescription: string;
  socialDescription: string;
  socialDescriptionTimestamped: string;
  socialHashtags: string;
  isMissing: boolean;
}

export interface ResolvedMedia {
  previewUrl: string;
  filePath: string | null;
  file: NativeFile | null;
}

export const MISSING_MEDIA: ResolvedMedia = { previewUrl: "", filePath: null, file: null };

export async function resolveExportMedia(item: Pick<ExportItem, "projectId" | "fileName">): Promise<ResolvedMedia> {
  try {
    const path = await invoke<string>("get_trovel_export_file_path", {
      projectId: item.projectId,
      fileName: item.fileName,
    });
    const previewUrl = await registerPlaybackSource(path);
    if (!previewUrl) return MISSING_MEDIA;
    return { previewUrl, filePath: path, file: makeNativeFile(path, item.fileName, "video/mp4") };
  } catch {
    return MISSING_MEDIA;
  }
}

export function buildResult(item: ExportItem, media: ResolvedMedia, platform?: string): ExportResult {
  return {
    id: item.id,
    formatId: item.formatId,
    platform: platform || "youtube",
    label: item.formatLabel,
    width: item.width,
    height: item.height,
    fileSize: item.fileSize,
    previewUrl: media.previewUrl,
    clipIndex: item.clipIndex,
    exportedAt: item.exportedAt,
    clipStartSec: item.clipStartSec,
    clipEndSec: item.clipEndSec,
    relativePath: item.relativePath,
    displayPath: media.filePath ?? item.relativePath,
    filePath: media.filePath,
    file: media.file,
    transcriptPlain: item.transcriptPlain ?? "",
    transcriptTimestamped: item.transcriptTimestamped ?? "",
    socialTitle: item.socialTitle ?? "",
    socialShortDescription: item.socialShortDescription ?? "",
    socialDescription: item.socialDescription ?? "",
    socialDescriptionTimestamped: item.socialDescriptionTimestamped ?? "",
    socialHashtags: item.socialHashtags ?? "",
    isMissing: !media.previewUrl,
  };
}

// A frame at 0.15 s, fitted into 84 px on black. A video without a picture
// gives nothing; a wait that timed out or failed rejects with its text, for
// the caller's log (the thumbnail then stays empty as well).
export function grabFrame(url: string): Promise<HTMLCanvasElement | null> {
  return grabVideoFrame(url, 0.15, fitThumb);
}
