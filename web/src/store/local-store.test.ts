import { beforeEach, expect, test, vi } from "vitest";

const captured: unknown[] = [];
vi.mock("../shell/crash-report", () => ({ captureException: (e: unknown) => captured.push(e) }));

import { useToasts } from "../theme/toasts";
import { createLocalStore, WORKSPACE_OWNER_ID } from "./local-store";

// A host whose answers the test releases by hand.
function deferredHost() {
  const sent: { command: string; args: unknown; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  const invoke = vi.fn(
    (command: string, args?: unknown) =>
      new Promise((resolve, reject) => {
        sent.push({ command, args, resolve, reject });
      }),
  );
  return { sent, invoke: invoke as never };
}

beforeEach(() => {
  captured.length = 0;
  useToasts.setState({ toasts: [] });
});

test("identical reads in flight share one command and its answer", async () => {
  const host = deferredHost();
  const store = createLocalStore(host.invoke);
  const reads = [1, 2, 3].map(() => store.getRecord("trovel-clips", "p1:ai"));
  expect(host.sent).toHaveLength(1);
  expect(host.sent[0]).toMatchObject({
    command: "local_record_get",
    args: { namespace: "trovel-clips", key: "p1:ai" },
  });
  host.sent[0].resolve({ clips: [1] });
  const answers = await Promise.all(reads);
  expect(answers).toEqual([{ clips: [1] }, { clips: [1] }, { clips: [1] }]);
  expect(answers[0]).toBe(answers[2]);

  // Answered reads are not kept: the next read is a new command.
  const again = store.getRecord("trovel-clips", "p1:ai");
  expect(host.sent).toHaveLength(2);
  host.sent[1].resolve(null);
  expect(await again).toBeNull();
});

test("a failed read fails every caller with the host's text, then is forgotten", async () => {
  const host = deferredHost();
  const store = createLocalStore(host.invoke);
  const a = store.getProject("p1", WORKSPACE_OWNER_ID);
  const b = store.getProject("p1", WORKSPACE_OWNER_ID);
  host.sent[0].reject("database is locked");
  await expect(a).rejects.toBe("database is locked");
  await expect(b).rejects.toBe("database is locked");
  void store.getProject("p1", WORKSPACE_OWNER_ID);
  expect(host.sent).toHaveLength(2);
});

test.each([
  ["without and with sortBy updatedAt", { sortBy: undefined }, { sortBy: "updatedAt" as const }, 1],
  ["without search and with an empty one", { search: undefined }, { search: "" }, 1],
  ["by different sort fields", { sortBy: "createdAt" as const }, { sortBy: "updatedAt" as const }, 2],
  ["of different pages", { page: 1 }, { page: 2 }, 2],
])("project lists %s: %i command(s)", async (_name, first, second, commands) => {
  const host = deferredHost();
  const store = createLocalStore(host.invoke);
  const base = { ownerId: WORKSPACE_OWNER_ID, page: 1, limit: 20 };
  const lists = [store.listProjects({ ...base, ...first }), store.listProjects({ ...base, ...second })];
  expect(host.sent).toHaveLength(commands);
  expect(host.sent[0].args).toEqual({ query: { ...base, ...first } });
  for (const s of host.sent) s.resolve({ data: [{ id: "p", name: "P" }], total: 1, page: 1, limit: 20 });
  for (const l of await Promise.all(lists)) expect(l.total).toBe(1);
});

test("the active profile is written profile first and read through the active state", async () => {
  const records = new Map<string, unknown>();
  const invoke = vi.fn(async (command: string, args: { namespace: string; key: string; payload?: unknown }) => {
    const id = `${args.namespace}/${args.key}`;
    if (command === "local_record_put") records.set(id, args.payload);
    if (command === "local_record_delete") records.delete(id);
    return command === "local_record_get" ? (records.get(id) ?? null) : (args.payload ?? null);
  });
  const store = createLocalStore(invoke as never);
  const user = { id: "u1", email: "a@b.c" };
  await store.saveActiveProfile(user);
  expect(invoke.mock.calls.map((c) => `${c[1].namespace}/${c[1].key}`)).toEqual([
    "auth-profile/u1",
    "auth-state/active",
  ]);
  expect(await store.loadActiveProfile()).toEqual(user);
  await store.clearActiveProfile();
  expect(await store.loadActiveProfile()).toBeNull();
  expect(records.has("auth-profile/u1")).toBe(true);
});

test("save failures show one notice per 10 s", () => {
  let now = 50_000;
  const store = createLocalStore(vi.fn() as never, () => now);
  store.reportSaveFailure(new Error("SQLITE_FULL: database or disk is full"));
  now += 3000;
  store.reportSaveFailure(new Error("again"));
  expect(useToasts.getState().toasts).toHaveLength(1);
  expect(captured).toHaveLength(1);
  expect(useToasts.getState().toasts[0]).toMatchObject({
    type: "error",
    title: "Could not save project",
    duration: 10_000,
    description:
      "Free disk space, then retry saving or closing the project. Keep the app open to preserve pending changes.",
  });
  now += 7000;
  store.reportSaveFailure("permission denied");
  expect(useToasts.getState().toasts).toHaveLength(2);
  expect(useToasts.getState().toasts[1].description).toBe(
    "Changes are still pending. Check storage access, then retry saving or closing the project.",
  );
});

test.each(["disk is full", "Database or disk is full", "sqlite_full", "QuotaExceededError: quota exceeded"])(
  "%s counts as a full disk",
  (message) => {
    createLocalStore(vi.fn() as never).reportSaveFailure(new Error(message));
    expect(useToasts.getState().toasts[0].description).toMatch(/^Free disk space/);
  },
);
