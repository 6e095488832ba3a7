import { expect, test } from "vitest";
import { createDeletionGuard } from "./deletionGuard";

test("deletion aborts running tasks, waits for them, and refuses new ones", async () => {
  const guard = createDeletionGuard();
  let settled = false;
  const running = guard.runProjectTask("p", undefined, (signal) =>
    new Promise((_, reject) => signal.addEventListener("abort", () => reject(signal.reason))).finally(
      () => (settled = true),
    ),
  );
  const outcome = running.catch((e: DOMException) => e.message);
  await guard.beginProjectDeletion("p");
  expect(settled).toBe(true);
  expect(await outcome).toBe("Project is being deleted.");
  await expect(guard.runProjectTask("p", undefined, async () => 1)).rejects.toMatchObject({
    name: "AbortError",
    message: "Project is being deleted.",
  });
  expect(await guard.runProjectTask("other", undefined, async () => 2)).toBe(2);
  guard.cancelProjectDeletion("p");
  expect(await guard.runProjectTask("p", undefined, async () => 3)).toBe(3);
  guard.markProjectDeleted("p");
  expect(guard.isProjectDeleted("p")).toBe(true);
  expect(() => guard.assertProjectWritable("p")).toThrow("Project is being deleted.");
});

test("a task whose caller's signal already fired fails without running", async () => {
  const guard = createDeletionGuard();
  let ran = false;
  await expect(
    guard.runProjectTask("p", AbortSignal.abort(new Error("stop")), async () => void (ran = true)),
  ).rejects.toThrow("stop");
  expect(ran).toBe(false);
});
