// Chunk writes in the real program: an export and a project data file of
// several 8 MiB chunks written through the page's host over the window's
// ipc scheme, each file on disk compared with the page's bytes byte for
// byte; a raw body sent to no command is refused and the writes go on.
import { readFileSync } from "node:fs";
import path from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import { bundleFixture } from "./support/browserBundle";
import {
  desktopUnavailable,
  projectDataDir,
  runBundle,
  startDesktop,
  type Desktop,
  type Session,
} from "./support/desktop";
import { CHUNK_BYTES, patternBytes } from "./fixtures/chunkWrites";

const missing = desktopUnavailable();
if (missing) console.warn(`skipping the real-program chunk-write test: ${missing}`);

let desktop: Desktop;
let app: Session;

beforeAll(async () => {
  if (missing) return;
  desktop = await startDesktop();
  const bundle = await bundleFixture("chunkWrites.ts", "HxChunks");
  app = await desktop.startProgram();
  await desktop.output.waitFor(/frontend_ready received/);
  await app.command("POST", "/timeouts", { script: 60_000 });
  await runBundle(app, bundle, "HxChunks");
}, 120_000);
afterAll(async () => {
  await desktop?.stop();
});

const run = <T>(call: string) =>
  app
    .executeAsync<{ ok: T } | { error: string }>(
      `const done = arguments[arguments.length - 1]; Promise.resolve().then(() => ${call}).then((ok) => done({ ok }), (e) => done({ error: String(e) }));`,
    )
    .then((r) => {
      if ("error" in r) throw new Error(`${r.error}\n${desktop.output.text.slice(-4000)}`);
      return r.ok;
    });

// Two whole chunks and a short last one whose length is no multiple of a page.
const SIZE = 2 * CHUNK_BYTES + 3 * 1024 * 1024 + 5;

test.skipIf(missing)(
  "an export and a project data file written in 8 MiB chunks hold the page's bytes exactly",
  async () => {
    const projectId = crypto.randomUUID();
    const cases = [
      {
        command: "write_trovel_export_file_bytes_at",
        fileName: "clip-01.mp4.partial",
        file: path.join(projectDataDir(desktop, projectId), "exports", "clip-01.mp4.partial"),
      },
      {
        command: "write_trovel_project_data_bytes_at",
        fileName: "range.mp4",
        file: path.join(projectDataDir(desktop, projectId), "range.mp4"),
      },
    ];
    for (const c of cases) {
      const chunks = await run<number>(
        `window.HxChunks.writeInChunks(${JSON.stringify(c.command)}, ${JSON.stringify(projectId)}, ${JSON.stringify(c.fileName)}, ${SIZE})`,
      );
      expect(chunks, c.command).toBe(3);
      const written = readFileSync(c.file);
      expect(written.byteLength, c.command).toBe(SIZE);
      // Compared whole, not through the test framework's diff of 19 MiB.
      expect(Buffer.compare(written, Buffer.from(patternBytes(0, SIZE))), c.command).toBe(0);
    }

    // A body that reaches no command is never read; the window goes on
    // serving writes after it.
    expect(await run<string>(`window.HxChunks.rawToUnknownCommand()`)).toBe("Command no_such_write_command not found");
    await run(
      `window.HxChunks.writeInChunks("write_trovel_export_file_bytes_at", ${JSON.stringify(projectId)}, "after.partial", ${CHUNK_BYTES + 1})`,
    );
    expect(
      Buffer.compare(
        readFileSync(path.join(projectDataDir(desktop, projectId), "exports", "after.partial")),
        Buffer.from(patternBytes(0, CHUNK_BYTES + 1)),
      ),
    ).toBe(0);
  },
  120_000,
);
