// Speech set-up readiness: the three model objects, the cloud key views,
// whether transcription can run, and the automatic engine choice.
import { createStore, type StoreApi } from "zustand/vanilla";
import { apiKeys as defaultKeys, emptyKeyView, type ApiKeys, type ApiKeyView, type CloudProvider } from "./api-keys";
import { createModelStore, type ModelDeps, type ModelState, type ModelStore } from "./model-status";
import { loadHomeSettings, setTranscriptionEngine, type Engine } from "./settings";

export interface ReadinessState {
  keysLoaded: boolean;
  keysFetched: boolean;
  groq: ApiKeyView;
  openrouter: ApiKeyView;
  loaded: boolean;
  vocalsReady: boolean;
  asrReady: boolean;
  setupReady: boolean;
}

export interface Readiness {
  store: StoreApi<ReadinessState>;
  vocals: ModelStore;
  parakeet: ModelStore;
  whisper: ModelStore;
  refresh(): Promise<void>;
  downloadParakeetAndSelect(): Promise<void>;
  downloadWhisperAndSelect(): Promise<void>;
  saveApiKeyAndSelect(provider: CloudProvider, key: string): Promise<ApiKeyView>;
  setKeyView(view: ApiKeyView): void;
  dispose(): void;
}

export interface ReadinessDeps extends ModelDeps {
  keys?: ApiKeys;
  getEngine?: () => Engine;
  setEngine?: (engine: Engine) => void;
}

const hasStatusOrError = (s: ModelState) => s.modelStatus !== null || s.error !== null;
const ORDER: Engine[] = ["parakeet", "whisper", "groq", "openrouter"];

export function createReadiness(deps: ReadinessDeps = {}): Readiness {
  const keys = deps.keys ?? defaultKeys;
  const getEngine = deps.getEngine ?? (() => loadHomeSettings().engine);
  const setEngine = deps.setEngine ?? setTranscriptionEngine;
  const vocals = createModelStore("vocals", deps);
  const parakeet = createModelStore("parakeet", deps);
  const whisper = createModelStore("whisper", deps);
  let disposed = false;
  let lastAvailability = "";
  let checkToken = 0;

  const store = createStore<ReadinessState>(() => ({
    keysLoaded: false,
    keysFetched: false,
    groq: emptyKeyView("groq"),
    openrouter: emptyKeyView("openrouter"),
    loaded: false,
    vocalsReady: false,
    asrReady: false,
    setupReady: false,
  }));

  function recompute() {
    if (disposed) return;
    const s = store.getState();
    const v = vocals.getState();
    const p = parakeet.getState();
    const w = whisper.getState();
    const loaded = s.keysLoaded && hasStatusOrError(v) && hasStatusOrError(p) && hasStatusOrError(w);
    const vocalsReady = !!v.modelStatus?.installed;
    const available: Record<Engine, boolean> = {
      parakeet: !!p.modelStatus?.installed,
      whisper: !!w.modelStatus?.installed,
      groq: s.groq.isKeyConfigured,
      openrouter: s.openrouter.isKeyConfigured,
    };
    const asrReady = ORDER.some((e) => available[e]);
    const setupReady = loaded && vocalsReady && asrReady;
    if (s.loaded !== loaded || s.vocalsReady !== vocalsReady || s.asrReady !== asrReady || s.setupReady !== setupReady)
      store.setState({ loaded, vocalsReady, asrReady, setupReady });
    if (loaded && s.keysFetched) {
      const key = JSON.stringify(available);
      if (key !== lastAvailability) {
        lastAvailability = key;
        void chooseEngine(available, ++checkToken);
      }
    }
  }

  // Keeps the stored engine when it can run; otherwise moves to the first
  // engine that can. A cloud engine is given up only after its key view,
  // fetched again, still shows no key.
  async function chooseEngine(available: Record<Engine, boolean>, token: number) {
    const stored = getEngine();
    if (available[stored]) return;
    const first = ORDER.find((e) => available[e]);
    if (!first) return;
    if (stored !== "groq" && stored !== "openrouter") {
      setEngine(first);
      return;
    }
    let view: ApiKeyView;
    try {
      view = await keys.getPublic(stored);
    } catch {
      view = emptyKeyView(stored);
    }
    if (disposed || token !== checkToken) return;
    if (!view.isKeyConfigured && getEngine() === stored) setEngine(first);
  }

  async function fetchKeys() {
    try {
      const [groq, openrouter] = await Promise.all([keys.getPublic("groq"), keys.getPublic("openrouter")]);
      if (!disposed) store.setState({ groq, openrouter, keysFetched: true, keysLoaded: true });
    } catch {
      if (!disposed)
        store.setState({
          groq: emptyKeyView("groq"),
          openrouter: emptyKeyView("openrouter"),
          keysFetched: false,
          keysLoaded: true,
        });
    }
    recompute();
  }

  const unsubscribe = [vocals, parakeet, whisper].map((m) => m.subscribe(recompute));
  void fetchKeys();

  return {
    store,
    vocals,
    parakeet,
    whisper,
    async refresh() {
      await Promise.all([
        fetchKeys(),
        vocals.getState().refreshStatus(),
        parakeet.getState().refreshStatus(),
        whisper.getState().refreshStatus(),
      ]);
    },
    async downloadParakeetAndSelect() {
      const status = await parakeet.getState().handleDownload();
      if (status?.installed) setEngine("parakeet");
    },
    async downloadWhisperAndSelect() {
      const status = await whisper.getState().handleDownload();
      if (status?.installed) setEngine("whisper");
    },
    async saveApiKeyAndSelect(provider, key) {
      const view = await keys.set(provider, key);
      setEngine(provider);
      store.setState({ [provider]: view } as Partial<ReadinessState>);
      recompute();
      return view;
    },
    setKeyView(view) {
      store.setState({ [view.provider]: view } as Partial<ReadinessState>);
      recompute();
    },
    dispose() {
      disposed = true;
      unsubscribe.forEach((u) => u());
      [vocals, parakeet, whisper].forEach((m) => m.getState().dispose());
    },
  };
}
