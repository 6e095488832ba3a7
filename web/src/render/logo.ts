// The branding logo: read whole (by ranges where the server answers parts),
// decoded to a bitmap, one image cached at a time. Any failure leaves the
// logo missing; renders and previews then draw none.
import { isAbsolutePath, registerMediaSource } from "../media/mediaSource";
import { logWarn } from "../media/log";

type Fetch = (url: string, init?: RequestInit) => Promise<Response>;

export async function readLogoBytes(
  url: string,
  fetchFn: Fetch = (u, i) => globalThis.fetch(u, i),
): Promise<Uint8Array> {
  const parts: Uint8Array[] = [];
  let offset = 0;
  let total: number | null = null;
  for (;;) {
    const response = await fetchFn(url, offset ? { headers: { Range: `bytes=${offset}-` } } : undefined);
    if (!response.ok) throw new Error(`Could not read logo (${response.status}).`);
    const body = new Uint8Array(await response.arrayBuffer());
    if (response.status !== 206) {
      if (offset === 0) return body;
      throw new Error("Logo response contains an inconsistent byte range.");
    }
    const m = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(response.headers.get("Content-Range") ?? "");
    const [first, last, size] = m ? [Number(m[1]), Number(m[2]), Number(m[3])] : [NaN, NaN, NaN];
    if (!m || first !== offset || last < first || last >= size || (total !== null && size !== total))
      throw new Error("Logo response contains an inconsistent byte range.");
    if (body.byteLength !== last - first + 1) throw new Error("Logo response is incomplete.");
    total = size;
    parts.push(body);
    offset = last + 1;
    if (offset >= size) break;
  }
  const out = new Uint8Array(offset);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.byteLength;
  }
  return out;
}

export interface LogoCacheDeps {
  fetchFn?: Fetch;
  decode?: (bytes: Uint8Array) => Promise<ImageBitmap>;
  resolveUrl?: (path: string) => Promise<string>;
}

export function createLogoCache(deps: LogoCacheDeps = {}) {
  const decode = deps.decode ?? ((b: Uint8Array) => createImageBitmap(new Blob([b as BlobPart])));
  const resolveUrl = deps.resolveUrl ?? ((p: string) => registerMediaSource(p));
  let current: { path: string; image: ImageBitmap | null } | null = null;
  let loading: { path: string; promise: Promise<ImageBitmap | null> } | null = null;
  const listeners = new Set<() => void>();

  return {
    get(path: string | null): ImageBitmap | null {
      return path && current?.path === path ? current.image : null;
    },
    load(path: string | null): Promise<ImageBitmap | null> {
      if (!path) return Promise.resolve(null);
      if (current?.path === path) return Promise.resolve(current.image);
      if (loading?.path === path) return loading.promise;
      const promise = (async () => {
        try {
          const url = isAbsolutePath(path) ? await resolveUrl(path) : path;
          return await decode(await readLogoBytes(url, deps.fetchFn));
        } catch (e) {
          logWarn("logo could not be loaded", e);
          return null;
        }
      })().then((image) => {
        if (loading?.promise !== promise) {
          image?.close();
          return null;
        }
        loading = null;
        const old = current?.image;
        current = { path, image };
        if (old && old !== image) old.close();
        for (const l of listeners) l();
        return image;
      });
      loading = { path, promise };
      return promise;
    },
    subscribe(listener: () => void): () => void {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export const logoCache = createLogoCache();
