// One status object per speech model: the native status, download progress
// from `model-download` events (whoever started the download), errors, and
// the download and delete actions.
import { createStore, type StoreApi } from "zustand/vanilla";
import { invoke as hostInvoke, listen as hostListen } from "../host/host";
import { insideDesktop } from "../host/shell-services";
import type { CommandName } from "../host/commands";

export type ModelId = "parakeet" | "whisper" | "vocals";

export interface ModelStatus {
  installed: boolean;
  loaded?: boolean | null;
  path?: string | null;
  provider?: string | null;
  source?: string | null;
  manifestValid?: boolean | null;
}

export interface ModelDownloadEvent {
  path: string;
  received?: number | null;
  total?: number | null;
  done?: boolean;
  error?: string | null;
}

export interface ModelState {
  modelStatus: ModelStatus | null;
  downloading: boolean;
  downloadProgress: number | null;
  downloadReceived: number | null;
  downloadTotal: number | null;
  error: string | null;
}

interface Tracking {
  lastTotal: number | null;
  inFlight: boolean;
}

export interface ModelDefinition {
  id: ModelId;
  commands: { status: CommandName; download: CommandName; delete: CommandName };
  paths: string[];
  outside: ModelStatus | null;
}

export const MODELS: Record<ModelId, ModelDefinition> = {
  parakeet: {
    id: "parakeet",
    commands: {
      status: "get_parakeet_model_status",
      download: "download_parakeet_model",
      delete: "delete_parakeet_model",
    },
    paths: ["nemo-parakeet", "parakeet"],
    outside: { installed: false, loaded: false, path: null, provider: null, source: null, manifestValid: null },
  },
  whisper: {
    id: "whisper",
    commands: {
      status: "get_whisper_model_status",
      download: "download_whisper_model",
      delete: "delete_whisper_model",
    },
    paths: ["whisper-large-v3-turbo-dml"],
    outside: null,
  },
  vocals: {
    id: "vocals",
    commands: {
      status: "get_vocals_isolate_model_status",
      download: "download_vocals_isolate_model",
      delete: "delete_vocals_isolate_model",
    },
    paths: ["uvr-mdx-net-voc-ft"],
    outside: null,
  },
};

export const initialModelState = (): ModelState => ({
  modelStatus: null,
  downloading: false,
  downloadProgress: null,
  downloadReceived: null,
  downloadTotal: null,
  error: null,
});

export type ProgressStep = { state: ModelState; tracking: Tracking; refresh: boolean };

// Applies one `model-download` event of this model. A smaller file after a
// larger one (a side file of the same download) does not move the bar; the
// bar never drops within a file; a clearly larger file restarts it.
export function applyDownloadEvent(
  model: ModelId,
  state: ModelState,
  tracking: Tracking,
  event: ModelDownloadEvent,
): ProgressStep | null {
  if (event.error) {
    return {
      state: {
        ...state,
        error: event.error,
        downloading: false,
        downloadProgress: null,
        downloadReceived: null,
        downloadTotal: null,
      },
      tracking: { inFlight: false, lastTotal: null },
      refresh: false,
    };
  }
  const total = typeof event.total === "number" && event.total > 0 ? event.total : null;
  if (tracking.lastTotal !== null && total !== null && total < 0.9 * tracking.lastTotal) return null;
  if (model === "parakeet" && event.done && (total === null || total <= 1024)) return null;
  let next: ModelState = { ...state, downloading: true };
  if (total === null) return { state: next, tracking, refresh: false };
  const received = Math.max(0, event.received ?? 0);
  const ratio = Math.min(1, received / total);
  const newFile = tracking.lastTotal === null || total > 1.1 * tracking.lastTotal;
  const nextTracking = { ...tracking, lastTotal: total };
  next = { ...next, downloadTotal: total, downloadReceived: received };
  if (event.done) {
    next.downloadProgress = 1;
    if (!tracking.inFlight) {
      next.downloading = false;
      return { state: next, tracking: nextTracking, refresh: true };
    }
    return { state: next, tracking: nextTracking, refresh: false };
  }
  next.downloadProgress = newFile ? ratio : Math.max(state.downloadProgress ?? 0, ratio);
  return { state: next, tracking: nextTracking, refresh: false };
}

export const messageOf = (error: unknown, fallback = "Unknown error"): string => {
  if (typeof error === "string") return error || fallback;
  if (error instanceof Error) return error.message || fallback;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string")
    return (error as { message: string }).message;
  return fallback;
};

export interface ModelActions {
  refreshStatus(): Promise<ModelStatus | null>;
  handleDownload(): Promise<ModelStatus | null>;
  handleDelete(): Promise<void>;
  dispose(): void;
}

export type ModelStore = StoreApi<ModelState & ModelActions>;

type Invoke = <T = unknown>(command: CommandName, args?: Record<string, unknown>) => Promise<T>;
type Listen = (event: string, handler: (e: { payload: unknown }) => void) => () => void;

export interface ModelDeps {
  invoke?: Invoke;
  listen?: Listen;
  desktop?: boolean;
}

export function createModelStore(id: ModelId, deps: ModelDeps = {}): ModelStore {
  const def = MODELS[id];
  const invoke = deps.invoke ?? hostInvoke;
  const desktop = deps.desktop ?? insideDesktop();
  const tracking: Tracking = { lastTotal: null, inFlight: false };
  let disposed = false;
  let stopListening: () => void = () => {};

  const store = createStore<ModelState & ModelActions>((set, get) => ({
    ...initialModelState(),
    async refreshStatus() {
      if (!desktop) {
        if (!disposed) set({ modelStatus: def.outside });
        return def.outside;
      }
      try {
        const status = await invoke<ModelStatus>(def.commands.status);
        if (disposed) return status;
        set({ modelStatus: status });
        if (id === "parakeet" && !status?.installed)
          console.warn("settings/transcription: parakeet model not found", status?.source ?? "missing");
        return status;
      } catch (error) {
        if (!disposed) set({ error: messageOf(error) });
        return null;
      }
    },
    async handleDownload() {
      set({ error: null, downloading: true, downloadProgress: 0, downloadReceived: 0, downloadTotal: null });
      tracking.inFlight = true;
      tracking.lastTotal = null;
      let result: ModelStatus | null;
      try {
        await invoke(def.commands.download);
        if (!disposed) set({ downloadProgress: 1 });
        result = await get().refreshStatus();
      } catch (error) {
        if (!disposed) set({ error: messageOf(error) });
        result = null;
      } finally {
        tracking.inFlight = false;
        if (!disposed) set({ downloading: false, downloadProgress: null, downloadReceived: null, downloadTotal: null });
      }
      return result;
    },
    async handleDelete() {
      set({ error: null });
      try {
        await invoke(def.commands.delete);
      } catch (error) {
        if (!disposed) set({ error: messageOf(error) });
        throw error;
      }
      await get().refreshStatus();
    },
    dispose() {
      disposed = true;
      stopListening();
    },
  }));

  if (desktop) {
    const listen = deps.listen ?? hostListen;
    stopListening = listen("model-download", ({ payload }) => {
      const event = payload as ModelDownloadEvent;
      if (disposed || !event || typeof event.path !== "string") return;
      if (!def.paths.some((p) => event.path.includes(p))) return;
      const step = applyDownloadEvent(id, store.getState(), tracking, event);
      if (!step) return;
      tracking.lastTotal = step.tracking.lastTotal;
      tracking.inFlight = step.tracking.inFlight;
      const { modelStatus, downloading, downloadProgress, downloadReceived, downloadTotal, error } = step.state;
      store.setState({ modelStatus, downloading, downloadProgress, downloadReceived, downloadTotal, error });
      if (step.refresh) void store.getState().refreshStatus();
    });
  }
  void store.getState().refreshStatus();
  return store;
}

export type Badge = "downloading" | "installed" | "not-installed";
export const BADGE_TEXT: Record<Badge, string> = {
  downloading: "Downloading",
  installed: "Installed",
  "not-installed": "Not installed",
};

export function badgeOf(state: ModelState): Badge {
  if (state.downloading) return "downloading";
  return state.modelStatus?.installed ? "installed" : "not-installed";
}

export function providerLabel(provider: string | null | undefined): string | null {
  if (!provider) return null;
  if (provider === "directml") return "GPU (DirectML)";
  if (provider === "cpu") return "CPU";
  return provider;
}

export function modelView(state: ModelState, desktop = insideDesktop()) {
  const installed = !!state.modelStatus?.installed;
  return {
    badge: badgeOf(state),
    activeProvider: providerLabel(state.modelStatus?.provider),
    showDownload: desktop && !installed && !state.downloading,
    showDelete: desktop && installed && !state.downloading,
  };
}
