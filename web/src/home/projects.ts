// The home screen's project service over the local store: paged lists with
// each clip project's pipeline summary, create, update and delete.
import { invoke as hostInvoke } from "../host/host";
import { projectWrites as pageProjectWrites, type ProjectWrites } from "../project/projectWrites";
import { localStore as defaultStore, WORKSPACE_OWNER_ID, type LocalStore, type Project } from "../store/local-store";

export const PAGE_SIZE = 10;
export const PIPELINE_STEPS = ["confirm_range", "transcribe", "analyze_faces", "analyze_subjects", "preview_ready"];

export interface PipelineSummary {
  completedSteps: number;
  totalSteps: number;
}

export type ListedProject = Project & { metadata?: unknown; trovelPipelineSummary?: PipelineSummary };

type Invoke = <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;

export function pipelineSummary(record: unknown): PipelineSummary {
  const steps = Array.isArray(record) ? record : [];
  const done = new Set(
    steps
      .filter((s) => s && typeof s === "object" && (s as { status?: unknown }).status === "completed")
      .map((s) => (s as { stepKey?: unknown }).stepKey),
  );
  return { completedSteps: PIPELINE_STEPS.filter((k) => done.has(k)).length, totalSteps: PIPELINE_STEPS.length };
}

export function createProjectService(
  store: LocalStore = defaultStore,
  invoke: Invoke = hostInvoke,
  now = () => new Date(),
  writes: () => Pick<ProjectWrites, "deleteProject"> = pageProjectWrites,
) {
  async function getById(id: string): Promise<ListedProject> {
    const project = await store.getProject(id, WORKSPACE_OWNER_ID);
    if (!project) throw new Error(`Local project ${id} was not found.`);
    return project;
  }
  return {
    async getAll(
      page = 1,
      limit = PAGE_SIZE,
      search = "",
      projectType?: string,
      sortBy: "updatedAt" | "createdAt" = "updatedAt",
    ) {
      const result = await store.listProjects({
        ownerId: WORKSPACE_OWNER_ID,
        page,
        limit,
        search,
        projectType,
        sortBy,
      });
      const data: ListedProject[] = await Promise.all(
        result.data.map(async (project) => {
          if (project.projectType !== "trovel") return project;
          let steps: unknown;
          try {
            steps = await store.getRecord("trovel-pipeline-steps", project.id);
          } catch {
            steps = null;
          }
          return { ...project, trovelPipelineSummary: pipelineSummary(steps) };
        }),
      );
      return { data, total: result.total };
    },
    getById,
    async create(input: { name: string; description?: string | null }): Promise<ListedProject> {
      const time = now().toISOString();
      const project = {
        id: crypto.randomUUID(),
        name: input.name,
        description: input.description || null,
        status: "draft",
        projectType: "trovel",
        metadata: null,
        createdAt: time,
        updatedAt: time,
        user: null,
        videos: [],
        storageLocation: "local",
        localDirectoryPath: null,
      };
      return store.putProject(WORKSPACE_OWNER_ID, project);
    },
    async update(id: string, patch: Partial<ListedProject>): Promise<ListedProject> {
      const project = await getById(id);
      return store.putProject(WORKSPACE_OWNER_ID, { ...project, ...patch, updatedAt: now().toISOString() });
    },
    // A clip project is deleted through its writers: its pending writes and
    // running tasks are stopped first, then its data folder (with its export
    // rows) goes and then its record; a failure lets the writes go on. Any
    // other project is only a record.
    async delete(project: Pick<Project, "id" | "projectType">): Promise<void> {
      if (project.projectType === "trovel") await writes().deleteProject(project.id);
      else await store.deleteProject(project.id, WORKSPACE_OWNER_ID);
    },
    async openProjectsFolder(): Promise<void> {
      await invoke("open_trovel_projects_dir");
    },
  };
}

export type ProjectService = ReturnType<typeof createProjectService>;
export const projectService: ProjectService = createProjectService();
