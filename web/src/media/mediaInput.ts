// Readers of the media library over the page's sources: byte ranges of an
// address, or a file's own bytes (see ./mediaSource for the sources). Kept
// apart so that loading the library is left to the pages that read media.

import { ALL_FORMATS, BlobSource, Input, UrlSource, type UrlSourceOptions } from "mediabunny";
import {
  isAbsolutePath,
  isLocalMediaUrl,
  LocalMediaRangeError,
  mediaRetryDelay,
  mediaUrlFor,
  nativePathOf,
} from "./mediaSource";
import { logWarn } from "./log";

function anySignal(a: AbortSignal | null | undefined, b: AbortSignal): AbortSignal {
  if (!a) return b;
  const any = (AbortSignal as unknown as { any?: (s: AbortSignal[]) => AbortSignal }).any;
  if (typeof any === "function") return any([a, b]);
  const both = new AbortController();
  for (const s of [a, b]) {
    if (s.aborted) {
      both.abort(s.reason);
      break;
    }
    s.addEventListener("abort", () => both.abort(s.reason), { once: true });
  }
  return both.signal;
}

export interface RangeSource {
  source: UrlSource;
  // Aborts every outstanding request of the source.
  dispose(): void;
}

export interface RangeSourceOptions extends UrlSourceOptions {
  pageOrigin?: string;
}

export const LOCAL_CACHE_BYTES = 8 * 1024 * 1024;

export function createRangeSource(url: string, options: RangeSourceOptions = {}): RangeSource {
  const local = isLocalMediaUrl(url);
  const { pageOrigin, ...rest } = options;
  const owner = new AbortController();
  const baseFetch: typeof fetch = rest.fetchFn ?? ((input, init) => globalThis.fetch(input, init));
  const fetchFn = (async (input: RequestInfo | URL, init?: RequestInit) => {
    const response = await baseFetch(input, { ...init, signal: anySignal(init?.signal, owner.signal) });
    if (local && response.status === 200) {
      // A whole file instead of a part: the reader would fetch all of it.
      await response.body?.cancel().catch(() => {});
      throw new LocalMediaRangeError();
    }
    return response;
  }) as typeof fetch;
  const source = new UrlSource(url, {
    getRetryDelay: (attempt, error, u) => mediaRetryDelay(attempt, error, u, pageOrigin),
    ...(local ? { maxCacheSize: LOCAL_CACHE_BYTES, parallelism: 1 } : {}),
    // A read-ahead that fails while no read waits on it is dropped quietly.
    handleUnhandledError: (e: unknown) => logWarn("range read-ahead failed", e),
    ...rest,
    fetchFn,
  });
  return { source, dispose: () => owner.abort() };
}

// An input of the media library over a file: byte ranges of its native path,
// or the file's own bytes.
export async function openMediaInput(file: File): Promise<Input> {
  const path = nativePathOf(file);
  if (path && isAbsolutePath(path)) return openUrlInput(await mediaUrlFor(file));
  return new Input({ source: new BlobSource(file), formats: ALL_FORMATS });
}

// An input over byte ranges of an address; disposing it ends its requests.
export function openUrlInput(url: string): Input {
  const range = createRangeSource(url);
  const input = new Input({ source: range.source, formats: ALL_FORMATS });
  const dispose = input.dispose.bind(input);
  input.dispose = () => {
    range.dispose();
    dispose();
  };
  return input;
}

export async function readVideoSize(file: File): Promise<{ width: number; height: number }> {
  const input = await openMediaInput(file);
  try {
    const track = await input.getPrimaryVideoTrack();
    if (!track) throw new Error("This file has no video track.");
    return { width: track.displayWidth, height: track.displayHeight };
  } finally {
    input.dispose();
  }
}
