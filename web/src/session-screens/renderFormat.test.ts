import { describe, expect, test } from "vitest";
import { createDeletionGuard } from "../project/deletionGuard";
import { createExportRegistry } from "../project/registration";
import type { ExportSinkHost } from "../render/exportSink";
import type { RenderRequest, RenderResult } from "../render/renderClip";
import { defaultSettings } from "../session/settings";
import { createRenderFormat, fileStemOf, NOT_SAVED } from "./renderFormat";

const clip = { index: 0, startSec: 1, endSec: 3, signature: "s" };

function setup(render: (req: RenderRequest) => Promise<RenderResult>) {
  const calls: string[] = [];
  const files = new Map<string, number>();
  // The names present whenever the render wrote a chunk.
  const seenWhileWriting: string[][] = [];
  const sinkHost: ExportSinkHost = {
    async invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
      calls.push(command);
      const name = String(args?.fileName);
      if (command === "remove_trovel_export_file") files.delete(name);
      if (command === "finish_trovel_export_file") {
        const partial = String(args?.partialFileName);
        if (!files.has(partial) || files.has(name)) throw new Error("cannot finish");
        files.set(name, files.get(partial)!);
        files.delete(partial);
        return null as T;
      }
      if (command === "stat_trovel_export_file") return (files.get(name) ?? 0) as T;
      if (command === "trovel_export_upsert") return (args!.export ?? null) as T;
      return `/x/${name}` as T;
    },
  };
  // What the native render does to the sink's file: bytes written at a
  // position of the name it was given.
  const write = (req: RenderRequest, position: number, bytes: number) => {
    const name = req.sink.partialFileName;
    files.set(name, Math.max(files.get(name) ?? 0, position + bytes));
    seenWhileWriting.push([...files.keys()]);
  };
  const failures: Record<string, unknown>[] = [];
  const renderFormat = createRenderFormat({
    projectId: "p",
    projectName: "talk",
    source: "/s.mp4",
    settings: defaultSettings,
    clipInput: () => ({ segments: [{ startSec: 1, endSec: 3 }], frame: { captionGroups: [] }, transcript: {} }),
    registry: createExportRegistry(sinkHost.invoke, createDeletionGuard()),
    sinkHost,
    onFailure: (_e, d) => failures.push(d),
    render,
  });
  return { renderFormat, calls, files, failures, seenWhileWriting, write };
}

describe("rendering one output of a run", () => {
  test.each([
    {
      name: "a render that fails",
      render: async () => Promise.reject(new Error("encoder broke")),
      error: "encoder broke",
      reported: 1,
    },
    {
      name: "a render kept in memory",
      render: async () => ({ kind: "memory", blob: new Blob() }) as unknown as RenderResult,
      error: NOT_SAVED,
      reported: 1,
    },
    {
      name: "an aborted render",
      render: async () => Promise.reject(new DOMException("Conversion aborted", "AbortError")),
      error: "Conversion aborted",
      reported: 0,
    },
  ])("$name removes its partial file and registers nothing", async ({ render, error, reported }) => {
    const h = setup(async (req) => {
      h.write(req, 0, 8);
      return render();
    });
    await expect(
      h.renderFormat({ clip, formatId: "instagram", signal: new AbortController().signal, onProgress: () => {} }),
    ).rejects.toThrow(error);
    expect(h.calls).toContain("remove_trovel_export_file");
    expect(h.files.size).toBe(0);
    expect(h.calls).not.toContain("trovel_export_upsert");
    expect(h.failures).toHaveLength(reported);
  });

  test("the video is written under a partial name and takes its export name only when finished", async () => {
    const h = setup(async (req) => {
      h.write(req, 0, 1000);
      h.write(req, 1000, 24);
      return { kind: "disk-encoded" };
    });
    const entry = await h.renderFormat({
      clip,
      formatId: "instagram",
      signal: new AbortController().signal,
      onProgress: () => {},
    });
    expect(h.seenWhileWriting.flat().every((n) => n === `${entry.fileName}.partial`)).toBe(true);
    expect([...h.files.entries()]).toEqual([[entry.fileName, 1024]]);
    expect(entry.fileSize).toBe(1024);
    expect(h.calls.indexOf("finish_trovel_export_file")).toBeLessThan(h.calls.indexOf("trovel_export_upsert"));
  });

  test("two outputs of one clip and format in the same second get different files", async () => {
    const h = setup(async (req) => {
      h.write(req, 0, 2000);
      return { kind: "disk-encoded" };
    });
    const job = { clip, formatId: "instagram" as const, signal: new AbortController().signal, onProgress: () => {} };
    const [a, b] = await Promise.all([h.renderFormat(job), h.renderFormat(job)]);
    expect(a.fileName).not.toBe(b.fileName);
    expect(h.files.size).toBe(2);
  });

  test.each([
    ["talk.final.mp4", "talk.final"],
    ["C:\\v\\clip.mov", "clip"],
    [".mp4", "clip"],
    ["", "clip"],
  ])("file stem of %j is %j", (name, stem) => expect(fileStemOf(name)).toBe(stem));
});
