import { describe, expect, test } from "vitest";
import { createDeletionGuard } from "./deletionGuard";
import {
  checkExportFileSize,
  createExportRegistry,
  exportFileName,
  TrovelExportRegistrationError,
  transcriptTexts,
  type ExportInput,
} from "./registration";

describe("transcript texts", () => {
  test.each([
    {
      name: "words, deleted ones left out",
      source: {
        words: [
          { text: " Hi ", start: 0.4 },
          { text: "gone", start: 1, deleted: true },
          { text: "there", start: 61.6 },
        ],
      },
      plain: "Hi there",
      stamped: "[0:00] Hi\n[1:02] there",
    },
    {
      name: "every word deleted falls back to caption groups",
      source: {
        words: [{ text: "x", start: 0, deleted: true }],
        captionGroups: [
          { start: 3, words: [{ text: "one" }, { text: "two" }] },
          { start: 5, words: [{ text: " " }] },
        ],
      },
      plain: "one two",
      stamped: "[0:03] one two",
    },
    {
      name: "segments stamped by the running length before them",
      source: {
        segmentTranscripts: [
          { text: "first", startSec: 0, endSec: 12 },
          { text: "second", startSec: 30, endSec: 45 },
        ],
      },
      plain: "first second",
      stamped: "[0:00] first\n[0:12] second",
    },
  ])("$name", ({ source, plain, stamped }) => {
    expect(transcriptTexts(source)).toEqual({ transcriptPlain: plain, transcriptTimestamped: stamped });
  });
});

describe("export files", () => {
  test.each([
    { size: 1_920_000, expected: 2_000_000, error: null },
    {
      size: 1_890_000,
      expected: 2_000_000,
      error: "Export file size mismatch (1890000 bytes vs expected 2000000 bytes). Try re-exporting the clip.",
    },
    {
      size: 500,
      expected: 2_000_000,
      error: "Export file appears empty (500 bytes) but manifest expects 2000000 bytes. Try re-exporting the clip.",
    },
    { size: 10, expected: 900, error: null },
  ])("$size bytes against $expected", ({ size, expected, error }) => {
    if (error) expect(() => checkExportFileSize(size, expected)).toThrow(error);
    else expect(() => checkExportFileSize(size, expected)).not.toThrow();
  });

  test("file names", () => {
    expect(
      exportFileName({ displayPath: "C:\\x\\a.mp4", relativePath: "exports/b.mp4", formatId: "youtube", clipIndex: 0 }),
    ).toBe("a.mp4");
    expect(
      exportFileName({ displayPath: "/x/a", relativePath: "exports/b.mp4", formatId: "youtube", clipIndex: 0 }),
    ).toBe("b.mp4");
    expect(exportFileName({ formatId: "youtube", clipIndex: 2 })).toBe("youtube-clip-3.mp4");
  });
});

// A native side whose upsert can be made to fail and whose files have sizes.
function fakeNative() {
  const sizes = new Map<string, number>();
  const upserts: Record<string, unknown>[] = [];
  let failures = 0;
  const held: (() => void)[] = [];
  let hold = false;
  let started!: () => void;
  const upsertStarted = new Promise<void>((r) => (started = r));
  const invoke = async <T>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    if (command === "stat_trovel_export_file") {
      const size = sizes.get(String(args.fileName));
      if (size === undefined) throw new Error("No such file");
      return size as T;
    }
    if (command === "trovel_export_upsert") {
      if (hold) {
        const wait = new Promise<void>((r) => held.push(r));
        started();
        await wait;
      }
      if (failures > 0) {
        failures--;
        throw new Error("database or disk is full");
      }
      const record = { ...(args.export as Record<string, unknown>), socialTitle: "T" };
      upserts.push(record);
      return record as T;
    }
    throw new Error(`unexpected ${command}`);
  };
  return {
    invoke,
    sizes,
    upserts,
    upsertStarted,
    failNext: (n: number) => (failures = n),
    holdUpserts: (on: boolean) => (hold = on),
    release: () => held.splice(0).forEach((r) => r()),
  };
}

const input = (id: string, fileSize = 5000): ExportInput => ({
  id,
  formatId: "vertical-short",
  clipIndex: 0,
  fileName: `${id}.mp4`,
  relativePath: `exports/${id}.mp4`,
  width: 1080,
  height: 1920,
  fileSize,
  clipStartSec: 0,
  clipEndSec: 3,
  exportedAt: "2026-01-02T03:04:05.000Z",
});

describe("export registration", () => {
  test("a failed upsert stays pending with its result and a retry lands it once", async () => {
    const native = fakeNative();
    const registry = createExportRegistry(native.invoke, createDeletionGuard());
    native.sizes.set("e1.mp4", 5000);
    native.failNext(1);
    const error = await registry
      .registerExport("p", { segmentTranscripts: [{ text: "hi", startSec: 0, endSec: 3 }] }, input("e1"), {
        kind: "disk-encoded",
      })
      .catch((e) => e);
    expect(error).toBeInstanceOf(TrovelExportRegistrationError);
    expect(error.name).toBe("TrovelExportRegistrationError");
    expect(error.cause.message).toBe("database or disk is full");
    expect(error.result).toMatchObject({ kind: "disk-encoded", registrationPending: true, transcriptPlain: "hi" });
    expect(registry.pendingRegistrationResults("p")).toHaveLength(1);

    const done = await registry.retryPendingRegistrations();
    expect(done).toEqual([
      expect.objectContaining({ registrationPending: false, socialTitle: "T", transcriptPlain: "hi" }),
    ]);
    expect(native.upserts).toHaveLength(1);
    expect(registry.pendingRegistrationResults("p")).toEqual([]);
    expect(await registry.retryPendingRegistrations()).toEqual([]);
  });

  test.each([
    { name: "a truncated file (within 5 %)", onDisk: 4900, registered: false },
    { name: "a longer file", onDisk: 5001, registered: false },
    { name: "the finalised size", onDisk: 5000, registered: true },
  ])("registers only at the finalised size: $name", async ({ onDisk, registered }) => {
    const native = fakeNative();
    const registry = createExportRegistry(native.invoke, createDeletionGuard());
    native.sizes.set("e1.mp4", onDisk);
    const outcome = await registry.registerExport("p", {}, input("e1", 5000), {}).then(
      () => "ok",
      (e: Error) => e.message,
    );
    expect(native.upserts.length).toBe(registered ? 1 : 0);
    if (!registered) {
      expect(outcome).toBe(`The export file is incomplete (${onDisk} bytes of 5000). Render the clip again.`);
      expect(registry.pendingRegistrationResults("p")).toEqual([]);
    }
  });

  test("registering the same id twice while the first fails keeps one entry, the second", async () => {
    const native = fakeNative();
    const registry = createExportRegistry(native.invoke, createDeletionGuard());
    native.sizes.set("e1.mp4", 5000);
    native.failNext(2);
    await registry.registerExport("p", {}, input("e1"), { attempt: 1 }).catch(() => {});
    await registry.registerExport("p", {}, input("e1"), { attempt: 2 }).catch(() => {});
    expect(registry.pendingRegistrationResults("p")).toEqual([expect.objectContaining({ attempt: 2 })]);
  });

  test("a retry while an upsert runs joins it", async () => {
    const native = fakeNative();
    const registry = createExportRegistry(native.invoke, createDeletionGuard());
    native.sizes.set("e1.mp4", 5000);
    native.holdUpserts(true);
    const first = registry.registerExport("p", {}, input("e1"), {});
    await native.upsertStarted;
    const retry = registry.retryPendingRegistrations("p");
    const waited = registry.waitForRegistrations("p");
    native.release();
    await Promise.all([first, retry, waited]);
    expect(native.upserts).toHaveLength(1);
  });

  test("a project under deletion refuses and stores nothing", async () => {
    const native = fakeNative();
    const guard = createDeletionGuard();
    const registry = createExportRegistry(native.invoke, guard);
    await guard.beginProjectDeletion("p");
    await expect(registry.registerExport("p", {}, input("e1"), {})).rejects.toMatchObject({
      name: "AbortError",
      message: "Project is being deleted.",
    });
    expect(registry.pendingRegistrationResults("p")).toEqual([]);
  });
});
