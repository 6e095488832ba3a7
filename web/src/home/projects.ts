// The home screen's projects: ten a page from the workspace's project
// service, and deleting one.
import { projectWrites as pageProjectWrites, type ProjectWrites } from "../project/projectWrites";
import { projectService, type ProjectRecord } from "../session-flow/projects";

export const PAGE_SIZE = 10;

export type ListedProject = ProjectRecord;

// A clip project is deleted through the page's project writers: its pending
// writes and running tasks are stopped first, then its data folder (with its
// export rows) goes and then its record; a failure lets the writes go on.
// Any other project is only a record.
export async function deleteProject(
  project: Pick<ProjectRecord, "id" | "projectType">,
  writes: () => Pick<ProjectWrites, "deleteProject"> = pageProjectWrites,
): Promise<void> {
  if (project.projectType === "trovel") await writes().deleteProject(project.id);
  else await projectService().delete(project.id);
}
