import { expect, test, vi } from "vitest";
vi.mock("../media/mediaSource", async (load) => ({
  ...(await load<typeof import("../media/mediaSource")>()),
  // Registration answers a playable address; reading one needs the page.
  playbackUrlFor: async (file: File & { path?: string }) =>
    `http://127.0.0.1/media/${encodeURIComponent(file.path ?? file.name)}`,
}));
import { type ProjectRecord, createProjectService, sanitiseRelativePath } from "./projects";

function memoryHost() {
  const records = new Map<string, unknown>();
  const projects = new Map<string, ProjectRecord>();
  const invoke = vi.fn(async (command: string, a: Record<string, unknown> = {}) => {
    const key = `${a.namespace}/${a.key}`;
    switch (command) {
      case "local_record_get":
        return records.get(key) ?? null;
      case "local_record_put":
        records.set(key, a.payload);
        return a.payload;
      case "local_project_get":
        return projects.get(a.id as string) ?? null;
      case "local_project_put":
        projects.set((a.project as ProjectRecord).id, a.project as ProjectRecord);
        return a.project;
      case "local_project_list":
        return { data: [...projects.values()], total: projects.size };
      default:
        throw new Error(`unknown command ${command}`);
    }
  });
  return { records, projects, invoke: invoke as never };
}

test.each([
  ["", ""],
  ["../../videos/talk.mp4", "videos/talk.mp4"],
  ["C:\\Users\\ana\\talk.mp4", "talk.mp4"],
  ["D:/clips/a.mov", "a.mov"],
  ["//abs/x.mp4", "abs/x.mp4"],
  ["plain.mp4", "plain.mp4"],
])("sanitising %j gives %j", (path, expected) => {
  expect(sanitiseRelativePath(path)).toBe(expected);
});

test("a project's source is found from its media list, with the picture size defaulted", async () => {
  const host = memoryHost();
  const service = createProjectService({
    invoke: host.invoke,
    nativePaths: { get: async () => null, put: async () => {} },
    pickFile: async () => null,
  });
  const project = await service.createTrovelProject({ name: "  Talk  ", description: " " });
  expect(project).toMatchObject({
    name: "Talk",
    description: "Kelvra Trovel project",
    projectType: "trovel",
    status: "draft",
    metadata: { version: 1, stage: "idle" },
  });
  await service.patchState(project.id, {
    mediaFiles: {
      add: [
        {
          id: "m1",
          name: "talk.mp4",
          relativePath: "talk.mp4",
          metadata: { sourceNativePath: "/videos/talk.mp4" },
        } as never,
      ],
    },
  });
  await service.patchState(project.id, {
    mediaFiles: {
      update: [
        { id: "m1", duration: 120 },
        { id: "ghost", duration: 1 },
      ],
    },
  });
  const found = await service.resolveProjectSource(project, "m1");
  expect(found?.mediaFile).toMatchObject({
    id: "m1",
    width: 1920,
    height: 1080,
    duration: 120,
    sourcePath: "/videos/talk.mp4",
  });
  expect(found?.sourceUrl).toBe("http://127.0.0.1/media/%2Fvideos%2Ftalk.mp4");
  expect((await service.loadState(project.id)).mediaFiles).toHaveLength(1);
});

test("an empty media list falls back to the project metadata; a cancelled pick finds nothing", async () => {
  const host = memoryHost();
  const phases: string[] = [];
  const pick = vi.fn(async () => null as string | null);
  const service = createProjectService({
    invoke: host.invoke,
    nativePaths: { get: async () => null, put: async () => {} },
    pickFile: pick,
  });
  const base = await service.create({
    name: "A",
    metadata: {
      version: 1,
      stage: "preview",
      sourceMediaFileId: "m9",
      sourceNativePath: "/v/a.mp4",
      sourceFileName: "a.mp4",
    },
  });
  const found = await service.resolveProjectSource(base, null, { onPhase: (_t, d) => phases.push(d) });
  expect(found?.mediaFile).toMatchObject({ id: "m9", name: "a.mp4", sourcePath: "/v/a.mp4" });
  expect(phases).toEqual([
    "Loading project sync state from server",
    "Reading project metadata",
    "Using saved native path from project metadata",
    "Registering playable media URL",
  ]);

  const lost = await service.update(base.id, { metadata: { version: 1, stage: "done", sourceMediaFileId: "m9" } });
  expect(await service.resolveProjectSource(lost, null)).toBeNull();
  expect(pick).toHaveBeenCalledTimes(1);
  await expect(service.getById("nope")).rejects.toThrow("Local project nope was not found.");
});

test("listed clip projects carry their pipeline summary", async () => {
  const host = memoryHost();
  const service = createProjectService({ invoke: host.invoke });
  const p = await service.create({ name: "B" });
  host.records.set(`trovel-pipeline-steps/${p.id}`, [
    { stepKey: "confirm_range", status: "completed" },
    { stepKey: "transcribe", status: "active" },
    { stepKey: "analyze_faces", status: "completed" },
  ]);
  const { data } = await service.getAll();
  expect(data[0].trovelPipelineSummary).toEqual({ completedSteps: 2, totalSteps: 5 });
});
