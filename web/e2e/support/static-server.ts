// Serves a built page on 127.0.0.1 at a free port, the way the program's
// scheme does: files by path, extension-less paths (the interface's routes)
// get index.html, anything else missing is a 404.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import path from "node:path";
import type { AddressInfo } from "node:net";

const TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".json": "application/json",
  ".woff": "font/woff",
  ".woff2": "font/woff2",
};

export interface StaticServer {
  url: string; // "http://127.0.0.1:<port>"
  close(): Promise<void>;
}

export async function startStaticServer(root: string): Promise<StaticServer> {
  const server = createServer(async (req, res) => {
    const pathname = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    const file = path.join(root, path.normalize(pathname));
    const candidates = !file.startsWith(root)
      ? []
      : path.extname(pathname)
        ? [file]
        : [path.join(file, "index.html"), path.join(root, "index.html")];
    for (const candidate of candidates) {
      try {
        const body = await readFile(candidate);
        res.writeHead(200, { "Content-Type": TYPES[path.extname(candidate)] ?? "application/octet-stream" });
        res.end(body);
        return;
      } catch {
        // next candidate
      }
    }
    res.writeHead(404, { "Content-Type": "text/plain" });
    res.end(`Not found: ${pathname}`);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
