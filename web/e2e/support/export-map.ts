// A large publish map in the real program: owners, clip projects and
// exports written by the program's own commands, from the page, several at
// a time. Every third export lacks its title (status "incomplete"), the
// others are ready.
import { writeFileSync } from "node:fs";
import path from "node:path";
import type { Session } from "./desktop";

export interface ExportMapSize {
  exports: number;
  projects: number;
  owners: number;
}

const WORKSPACE = "halvex-local-workspace-v1";

// Runs one of the program's commands from the page, as the page does.
export async function pageCommand<T = unknown>(app: Session, name: string, args: unknown): Promise<T> {
  const answer = await app.executeAsync<{ status: number; text: string }>(
    `const done = arguments[arguments.length - 1];
     fetch("ipc://localhost/" + arguments[0], { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(arguments[1]) })
       .then(async (r) => done({ status: r.status, text: await r.text() }), (e) => done({ status: 0, text: String(e) }));`,
    name,
    args,
  );
  if (answer.status !== 200) throw new Error(`${name} failed (${answer.status}): ${answer.text}`);
  return (answer.text ? JSON.parse(answer.text) : null) as T;
}

// Export `big-<i>` lies in project i / (exports / projects); its status
// colour is red when i % 3 is 0, else yellow.
export const incompleteExport = (i: number) => i % 3 === 0;

// Seeds the map; the page should not be on the publish tab, whose
// refreshes each change notice would start.
export async function seedExportMap(app: Session, size: ExportMapSize): Promise<void> {
  const perProject = size.exports / size.projects;
  const projectIds = Array.from(
    { length: size.projects },
    (_, p) => `6e1f7b63-0d2a-4b5c-8e9f-${String(p).padStart(12, "0")}`,
  );
  for (let o = 0; o < size.owners; o++)
    await pageCommand(app, "trovel_owner_upsert", { owner: { id: `big-owner-${o}`, name: `Owner ${o}` } });
  const stamp = "2026-03-01T10:00:00.000Z";
  for (const [p, id] of projectIds.entries()) {
    await pageCommand(app, "local_project_put", {
      ownerId: WORKSPACE,
      project: { id, name: `Big project ${p}`, projectType: "trovel", createdAt: stamp, updatedAt: stamp },
    });
    await pageCommand(app, "trovel_project_set_owner", { projectId: id, ownerId: `big-owner-${p % size.owners}` });
    // A placeholder file where the program keeps each export, so the map's
    // clean-up of exports missing on disk keeps the rows.
    const folder = await pageCommand<string>(app, "ensure_trovel_project_exports_dir", { projectId: id });
    for (let c = 0; c < perProject; c++) writeFileSync(path.join(folder, `big-${c}.mp4`), "placeholder");
  }
  const rows = Array.from({ length: size.exports }, (_, i) => {
    const c = i % perProject;
    return {
      projectId: projectIds[Math.floor(i / perProject)],
      export: {
        id: `big-${i}`,
        clipIndex: c,
        formatId: "vertical-short",
        fileName: `big-${c}.mp4`,
        relativePath: `data/exports/big-${c}.mp4`,
        width: 1080,
        height: 1920,
        fileSize: 11,
        exportedAt: stamp,
        socialTitle: incompleteExport(i) ? "" : `Title ${i}`,
        socialDescription: "A description",
        socialHashtags: "#tag",
      },
    };
  });
  // In batches that each end within the driver's script time-out.
  for (let from = 0; from < rows.length; from += 250) {
    const failed = await app.executeAsync<string | null>(
      `const [rows, done] = arguments;
       let next = 0, failure = null;
       const one = async () => {
         while (next < rows.length && !failure) {
           const r = await fetch("ipc://localhost/trovel_export_upsert", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(rows[next++]) });
           if (r.status !== 200) failure = await r.text();
         }
       };
       Promise.all([one(), one(), one(), one()]).then(() => done(failure), (e) => done(String(e)));`,
      rows.slice(from, from + 250),
    );
    if (failed) throw new Error(`trovel_export_upsert failed: ${failed}`);
  }
}
