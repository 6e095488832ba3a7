// Program updates from the page: the program's name and version, a silent
// check at start-up and checks on request, and installing a found update
// with download progress from the native command's channel.
import { create } from "zustand";
import { invoke as hostInvoke, listen as hostListen } from "../host/host";
import { notify } from "../theme/toasts";
import type { CommandName } from "../host/commands";

export interface AvailableUpdate {
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
}

export type UpdateStatus =
  "idle" | "checking" | "available" | "upToDate" | "downloading" | "installing" | "error" | "disabled";

export interface UpdateState {
  appName: string | null;
  currentVersion: string | null;
  availableUpdate: AvailableUpdate | null;
  status: UpdateStatus;
  error: string | null;
  lastCheckedAt: string | null;
  downloadedBytes: number;
  contentLength: number | null;
  hasInitialized: boolean;
  initialize(): Promise<void>;
  checkForUpdates(notify?: boolean): Promise<void>;
  installUpdate(): Promise<void>;
  dismissError(): void;
}

type Invoke = <T = unknown>(command: CommandName, args?: Record<string, unknown>) => Promise<T>;
type Listen = (event: string, handler: (e: { payload: unknown }) => void) => () => void;

type DownloadEvent =
  | { event: "Started"; data?: { contentLength?: number | null } }
  | { event: "Progress"; data?: { chunkLength?: number } }
  | { event: "Finished" };

function text(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

let channelCounter = 0;

export function createUpdateStore(
  invoke: Invoke = hostInvoke,
  listen: Listen = hostListen,
  now: () => Date = () => new Date(),
) {
  let initializing: Promise<void> | null = null;

  async function programInfo() {
    const [appName, currentVersion] = await Promise.all([
      invoke<string>("get_app_name"),
      invoke<string>("get_app_version"),
    ]);
    return { appName, currentVersion };
  }

  return create<UpdateState>((set, get) => ({
    appName: null,
    currentVersion: null,
    availableUpdate: null,
    status: "idle",
    error: null,
    lastCheckedAt: null,
    downloadedBytes: 0,
    contentLength: null,
    hasInitialized: false,

    initialize() {
      if (get().hasInitialized) return Promise.resolve();
      initializing ??= (async () => {
        try {
          const info = await programInfo();
          set({ ...info, hasInitialized: true });
        } catch (error) {
          set({ hasInitialized: true, status: "error", error: text(error) });
          return;
        }
        await get().checkForUpdates(false);
      })().finally(() => {
        initializing = null;
      });
      return initializing;
    },

    async checkForUpdates(show = true) {
      if (get().status === "checking") return;
      set({ status: "checking", error: null, downloadedBytes: 0, contentLength: null });
      try {
        const [update] = await Promise.all([
          invoke<AvailableUpdate | null>("check_for_app_update"),
          get().currentVersion
            ? Promise.resolve()
            : programInfo().then(
                (info) => set({ currentVersion: info.currentVersion, appName: get().appName ?? info.appName }),
                () => {},
              ),
        ]);
        const checkedAt = now().toISOString();
        if (update) {
          set({ availableUpdate: update, status: "available", error: null, lastCheckedAt: checkedAt });
          if (show)
            notify.info("Update available", `Version ${update.version} is ready to install.`, { duration: 3000 });
        } else {
          set({ availableUpdate: null, status: "upToDate", error: null, lastCheckedAt: checkedAt });
          if (show) notify.success("Up to date", "You already have the latest version.", { duration: 2500 });
        }
      } catch (error) {
        const message = text(error);
        const disabled = /updater is not configured/i.test(message);
        set({
          availableUpdate: null,
          status: disabled ? "disabled" : "error",
          error: message,
          lastCheckedAt: now().toISOString(),
        });
        if (show && !disabled) notify.error("Update check failed", message);
      }
    },

    async installUpdate() {
      if (!get().availableUpdate) {
        notify.warning("No pending update", "Check for updates again first.");
        return;
      }
      set({ status: "downloading", error: null, downloadedBytes: 0, contentLength: null });
      const channel = `update-${Date.now()}-${++channelCounter}`;
      const stop = listen(`channel:${channel}`, ({ payload }) => {
        const message = payload as DownloadEvent;
        if (message?.event === "Started")
          set({ status: "downloading", contentLength: message.data?.contentLength ?? null, downloadedBytes: 0 });
        else if (message?.event === "Progress")
          set((s) => ({ downloadedBytes: s.downloadedBytes + (message.data?.chunkLength ?? 0) }));
        else if (message?.event === "Finished") set({ status: "installing" });
      });
      try {
        await invoke("install_app_update", { onEvent: channel });
        set({ availableUpdate: null, status: "upToDate", error: null, downloadedBytes: 0, contentLength: null });
        notify.info("Update installed", "The application will restart or close to complete the update.");
      } catch (error) {
        const message = text(error);
        set({ status: "error", error: message });
        notify.error("Update failed", message);
      } finally {
        stop();
      }
    },

    dismissError() {
      set({ error: null });
    },
  }));
}

export const useAppUpdateStore = createUpdateStore();
