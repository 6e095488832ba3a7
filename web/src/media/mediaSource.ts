// Source videos in the page. They stay where the user keeps them: a file
// with a native path is registered with the host, which answers two
// addresses, one of the media scheme for byte-range reads and one of the
// loopback media server for video elements (which cannot play from a private
// scheme). Files without a native path (chosen in a picker) carry their own
// bytes and are read through object URLs. Nothing here loads the media
// library: the readers over these sources are in ./mediaInput, so a page that
// only registers or lists sources (the home page) does not load it.

import { invoke } from "../host/host";
import { logWarn } from "./log";

export type NativeFile = File & { path: string };

export function makeNativeFile(path: string, name: string, type = "video/mp4"): NativeFile {
  const file = new File([], name, { type });
  Object.defineProperty(file, "path", { value: path, enumerable: true });
  return file as NativeFile;
}

export function nativePathOf(file: File | null | undefined): string | null {
  const path = (file as Partial<NativeFile> | null | undefined)?.path;
  return typeof path === "string" && path ? path : null;
}

export const hasNativePath = (file: File | null | undefined): file is NativeFile => nativePathOf(file) !== null;

export const isAbsolutePath = (path: string) => /^[A-Za-z]:[\\/]/.test(path) || path.startsWith("/");

// Addresses of local sources: the media scheme in its scheme and host forms,
// the host's file scheme, and the loopback media server.
export function isLocalMediaUrl(url: string): boolean {
  return (
    /^https?:\/\/(kelvra-media|asset)\.localhost(?=[/:?#]|$)/i.test(url) ||
    /^(kelvra-media|asset):/i.test(url) ||
    /^http:\/\/127\.0\.0\.1:\d+\//i.test(url)
  );
}

export class LocalMediaRangeError extends Error {
  constructor() {
    super(
      "Local video did not support byte-range reads. Reopen the source video and retry. Your project and clips are preserved.",
    );
    this.name = "LocalMediaRangeError";
  }
}

export const MISSING_SOURCE_MESSAGE =
  "Source video is missing or inaccessible. Restore the file to its original location, then reopen the project. Your prepared clips and transcript are preserved.";

interface Registered {
  url: string;
  playbackUrl?: string;
}

const registered = new Map<string, Registered>();
const objectUrls = new Set<string>();

async function register(path: string): Promise<Registered | null> {
  try {
    const answer = await invoke<Registered>("register_media_source", { path });
    registered.set(path, answer);
    return answer;
  } catch (e) {
    const text = String(e instanceof Error ? e.message : e);
    if (/Cannot resolve media path|Media path is not a file/i.test(text)) {
      throw new Error(MISSING_SOURCE_MESSAGE, { cause: e });
    }
    logWarn("media source registration failed; using the last address", text);
    return null;
  }
}

// The media scheme address of a native path. On a failure other than a
// missing file the last address of the path serves, else `fallback`, else "".
export async function registerMediaSource(path: string, fallback?: string): Promise<string> {
  if (!path || !isAbsolutePath(path)) return fallback ?? "";
  const answer = await register(path);
  return answer?.url ?? registered.get(path)?.url ?? fallback ?? "";
}

// The address a video element plays a native path from.
export async function registerPlaybackSource(path: string, fallback?: string): Promise<string> {
  if (!path || !isAbsolutePath(path)) return fallback ?? "";
  const answer = await register(path);
  return answer?.playbackUrl ?? registered.get(path)?.playbackUrl ?? fallback ?? "";
}

function objectUrl(file: File): string {
  const url = URL.createObjectURL(file);
  objectUrls.add(url);
  return url;
}

export async function mediaUrlFor(file: File): Promise<string> {
  const path = nativePathOf(file);
  return path ? registerMediaSource(path) : objectUrl(file);
}

export async function playbackUrlFor(file: File): Promise<string> {
  const path = nativePathOf(file);
  return path ? registerPlaybackSource(path) : objectUrl(file);
}

// Revokes only object URLs made here; registered addresses live as long as the host keeps them.
export function releaseMediaUrl(url: string): void {
  if (!objectUrls.delete(url)) return;
  URL.revokeObjectURL(url);
}

// Seconds to wait before the next try of a failed range read, or null to give up.
export function mediaRetryDelay(
  attempt: number,
  error: unknown,
  url: string | URL | Request,
  pageOrigin = globalThis.location?.origin,
): number | null {
  const text = typeof url === "string" ? url : url instanceof URL ? url.href : url.url;
  if (isLocalMediaUrl(text)) {
    if (error instanceof LocalMediaRangeError || attempt > 3) return null;
    return 0.05 * 2 ** (attempt - 1);
  }
  if (attempt > 4) return null;
  if (error instanceof TypeError) {
    try {
      const u = new URL(text);
      // Custom schemes have an opaque origin in URL; compare scheme and host.
      if (`${u.protocol}//${u.host}` !== pageOrigin) return null;
    } catch {
      return null;
    }
  }
  return Math.min(2 ** (attempt - 2), 16);
}

export async function readVideoDuration(file: File, url?: string): Promise<number> {
  const own = url ? null : objectUrl(file);
  const video = document.createElement("video");
  video.preload = "metadata";
  try {
    return await new Promise<number>((resolve, reject) => {
      video.onloadedmetadata = () => {
        const d = video.duration;
        if (Number.isFinite(d) && d > 0) resolve(d);
        else reject(new Error("Could not read video duration."));
      };
      video.onerror = () => reject(new Error("Could not read video metadata."));
      video.src = url ?? own!;
    });
  } finally {
    video.removeAttribute("src");
    video.load();
    if (own) releaseMediaUrl(own);
  }
}

export function hasWebCodecs(): boolean {
  const g = globalThis as Record<string, unknown>;
  return ["VideoDecoder", "AudioDecoder", "VideoEncoder", "AudioEncoder"].every(
    (name) => typeof g[name] === "function",
  );
}
