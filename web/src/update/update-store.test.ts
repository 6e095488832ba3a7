import { beforeEach, describe, expect, test } from "vitest";
import { useToasts } from "../theme/toasts";
import { createUpdateStore } from "./update-store";

type Handler = (e: { payload: unknown }) => void;

function harness(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const listeners = new Map<string, Handler>();
  const calls: string[] = [];
  const store = createUpdateStore(
    async <T>(command: string, args: Record<string, unknown> = {}) => {
      calls.push(command);
      const answer = answers[command];
      if (!answer) throw `Command ${command} not found`;
      return (await answer(args)) as T;
    },
    (event, handler) => {
      listeners.set(event, handler);
      return () => listeners.delete(event);
    },
  );
  return { store, listeners, calls };
}

const info = { get_app_name: () => "Halvex", get_app_version: () => "26.11.1" };
const update = { version: "26.12.0", currentVersion: "26.11.1", date: null, body: "notes" };

beforeEach(() => useToasts.setState({ toasts: [] }));

describe("update store", () => {
  test("a second check while one is running does nothing", async () => {
    let release!: (v: unknown) => void;
    const { store, calls } = harness({ ...info, check_for_app_update: () => new Promise((r) => (release = r)) });
    const first = store.getState().checkForUpdates(false);
    await store.getState().checkForUpdates(false);
    release(null);
    await first;
    expect(calls.filter((c) => c === "check_for_app_update")).toHaveLength(1);
    expect(store.getState().status).toBe("upToDate");
  });

  test("installing without a found update warns and changes nothing", async () => {
    const { store, calls } = harness(info);
    await store.getState().installUpdate();
    expect(calls).toEqual([]);
    expect(store.getState().status).toBe("idle");
    expect(useToasts.getState().toasts.map((t) => t.title)).toEqual(["No pending update"]);
  });

  test("progress of 100, 200 and 50 bytes after a start of 1000 shows 350 of 1000", async () => {
    const seen: [number, number | null, string][] = [];
    const { store, listeners } = harness({
      ...info,
      check_for_app_update: () => update,
      install_app_update: (args) => {
        const send = listeners.get(`channel:${args.onEvent as string}`)!;
        send({ payload: { event: "Started", data: { contentLength: 1000 } } });
        for (const n of [100, 200, 50]) send({ payload: { event: "Progress", data: { chunkLength: n } } });
        const s = store.getState();
        seen.push([s.downloadedBytes, s.contentLength, s.status]);
        send({ payload: { event: "Finished" } });
        seen.push([store.getState().downloadedBytes, store.getState().contentLength, store.getState().status]);
        return null;
      },
    });
    await store.getState().initialize();
    expect(store.getState().status).toBe("available");
    await store.getState().installUpdate();
    expect(seen).toEqual([
      [350, 1000, "downloading"],
      [350, 1000, "installing"],
    ]);
    expect(store.getState()).toMatchObject({ status: "upToDate", availableUpdate: null, downloadedBytes: 0 });
    expect(listeners.size).toBe(0);
  });

  test("the updater's not-configured answer disables the flow without a toast even when notifying", async () => {
    const { store } = harness({
      ...info,
      check_for_app_update: () => Promise.reject("The updater is not configured in this build"),
    });
    await store.getState().checkForUpdates(true);
    expect(store.getState()).toMatchObject({ status: "disabled", availableUpdate: null });
    expect(store.getState().lastCheckedAt).not.toBeNull();
    expect(useToasts.getState().toasts).toEqual([]);
  });

  test("other failures show the error toast when notifying", async () => {
    const { store } = harness({ ...info, check_for_app_update: () => Promise.reject("network down") });
    await store.getState().checkForUpdates(true);
    expect(store.getState()).toMatchObject({ status: "error", error: "network down" });
    expect(useToasts.getState().toasts.map((t) => [t.title, t.description])).toEqual([
      ["Update check failed", "network down"],
    ]);
  });

  test("initialize runs once and a failed program info leaves the store in error", async () => {
    const { store, calls } = harness({ get_app_name: () => Promise.reject("no"), get_app_version: () => "1" });
    await Promise.all([store.getState().initialize(), store.getState().initialize()]);
    await store.getState().initialize();
    expect(calls.filter((c) => c === "get_app_name")).toHaveLength(1);
    expect(store.getState()).toMatchObject({ hasInitialized: true, status: "error", error: "no" });
  });
});
