// The session's screens bound to its controller: the transcript editing
// context, the preview workspace's player and clip panel, the manual clips
// section, the settings drawer, and the render queue, run and export
// history behind the queue's routes.
import {
  type ReactNode,
  useCallback,
  useEffect,
  useEffectEvent,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
} from "react";
import { useNavigate } from "react-router";
import { createPortal } from "react-dom";
import { IconButton } from "@mui/material";
import { X } from "lucide-react";
import { type CaptionGroup, groupCaptionWords } from "../captions/words";
import { TrovelDialog } from "../frame/TrovelDialog";
import { host, invoke } from "../host/host";
import { readVideoSize } from "../media/mediaInput";
import { registerMediaSource, registerPlaybackSource } from "../media/mediaSource";
import { openExternal } from "../host/shell-services";
import { exportRegistry } from "../project/registration";
import { collageRegions } from "../reframe/analysis";
import type { RenderSchema } from "../reframe/framing";
import type { Clip } from "../session/clips";
import { findFormat, OUTPUT_FORMATS, type FormatId } from "../session/formats";
import type { ClipSourceMode } from "../session/record";
import { RENDER_QUEUE_NAMESPACE, type Settings } from "../session/settings";
import type { SessionController, SessionSnapshot } from "../session-flow/controller";
import type { SessionView } from "../session-flow/pageModel";
import type { ClipSession, SessionState } from "../session-flow/state";
import { useTheme } from "../theme/ThemeProvider";
import { notify } from "../theme/toasts";
import { ClipList } from "./ClipList";
import { TranscriptEditingProvider } from "./editingContext";
import { type HistoryEntry, loadExportHistory } from "./exportHistory";
import { PreviewPlayer, type PreviewFrame } from "./PreviewPlayer";
import { QueueThumbnailer } from "./queueThumbnails";
import { createRenderFormat, fileStemOf } from "./renderFormat";
import {
  cleanStoredSelection,
  existingExports,
  LAST_FORMATS_KEY,
  lastQueueFormats,
  orderByCatalogue,
  renderSignature,
  selectionForStorage,
} from "./renderQueue";
import { type ExportCard, ExportsView, type Quality, RenderQueueView, type ResolutionCap } from "./RenderQueueView";
import { RenderRunner, type RunClip, type RunOptions, type RunState } from "./renderRun";
import { type DrawerPanel, SettingsDrawer } from "./SettingsDrawer";
import { buildStudioManifest, type HandoffPhase, PHASE_TEXT, runStudioHandoff } from "./studioHandoff";
import { saveRangeWordsTo, TranscriptEditor } from "./transcriptEdits";
import { releaseWhenRemoved } from "../shared/video";

// ---- transcript editing ----

export function SessionEditing({ ctl, children }: { ctl: SessionController; children: ReactNode }) {
  const editor = useMemo(
    () =>
      new TranscriptEditor({
        getSession: () => {
          const s = ctl.session;
          return s
            ? {
                rangeWords: s.rangeWords,
                words: s.words,
                clips: { "auto-parts": s.autoPartsClips, ai: s.aiClips, manual: s.manualClips },
                wordsPerGroup: ctl.wordsPerGroup(),
              }
            : null;
        },
        setSession: (next) => {
          if (!ctl.session) return;
          ctl.batch(() => {
            ctl.updateSession({
              rangeWords: next.rangeWords,
              ...(next.words ? { words: next.words } : {}),
              autoPartsClips: next.clips["auto-parts"],
              aiClips: next.clips.ai,
              manualClips: next.clips.manual,
            });
            ctl.setState({ rangeWords: next.rangeWords });
            ctl.showLists();
          });
        },
        saveRangeWords: saveRangeWordsTo(ctl.services.records, ctl.projectId),
      }),
    [ctl],
  );
  return <TranscriptEditingProvider editor={editor}>{children}</TranscriptEditingProvider>;
}

// ---- the frame context ----

const clipSegments = (clip: Clip) =>
  clip.segments?.length
    ? clip.segments.map((g) => ({ startSec: g.startSec, endSec: g.endSec }))
    : [{ startSec: clip.startSec, endSec: clip.endSec }];

// Caption groups of a clip, cached per clip object and words-per-group value.
const groupCache = new WeakMap<Clip, { per: number; groups: readonly CaptionGroup[] }>();
function captionGroupsOf(clip: Clip, per: number) {
  const hit = groupCache.get(clip);
  if (hit && hit.per === per) return hit.groups;
  const groups = clip.words.length ? groupCaptionWords(clip.words, per) : clip.captionGroups;
  groupCache.set(clip, { per, groups });
  return groups;
}

type SessionInMemory = Readonly<ClipSession> | null;

export const analysisOf = (session: Pick<ClipSession, "smartCropAnalysis"> | null) =>
  (session?.smartCropAnalysis ?? null) as RenderSchema | null;

function clipsOfMode(s: SessionInMemory, mode: ClipSourceMode): readonly Clip[] {
  if (!s) return [];
  return mode === "ai" ? s.aiClips : mode === "manual" ? s.manualClips : s.autoPartsClips;
}

// ---- the branding logo ----

// The logo image of the branding settings, decoded once per image path; a
// path that cannot be read leaves no logo and says so. Only the last few
// paths are kept: each image chosen anew has a path of its own, and a
// render may still be drawing one just put out, so it goes with its last
// user rather than being closed here.
const logos = new Map<string, Promise<ImageBitmap | null>>();
const LOGOS_KEPT = 4;
async function decodeLogo(path: string): Promise<ImageBitmap | null> {
  const url = path.startsWith("blob:") ? path : await registerMediaSource(path);
  const response = await fetch(url);
  if (!response.ok) throw new Error(`logo read failed: ${response.status}`);
  return createImageBitmap(await response.blob());
}

export function useBrandingLogo(branding: { kind: string; imagePath: string | null }): {
  logo: ImageBitmap | null;
  missing: boolean;
} {
  const path = branding.kind === "logo" ? branding.imagePath : null;
  const [loaded, setLoaded] = useState<{ path: string; logo: ImageBitmap | null } | null>(null);
  useEffect(() => {
    if (!path) return;
    let live = true;
    let pending = logos.get(path);
    if (!pending) {
      pending = decodeLogo(path).catch((e) => (console.warn("[Trovel] branding logo could not be read", e), null));
      logos.set(path, pending);
      for (const old of logos.keys()) {
        if (logos.size <= LOGOS_KEPT) break;
        logos.delete(old);
      }
    }
    void pending.then((logo) => live && setLoaded({ path, logo }));
    return () => {
      live = false;
    };
  }, [path]);
  const logo = path && loaded?.path === path ? loaded.logo : null;
  return { logo, missing: !!path && loaded?.path === path && !logo };
}

// ---- the preview workspace ----

export function PreviewStage({
  state,
  active,
  pendingSeek,
  pauseSignal,
}: {
  state: SessionSnapshot;
  active: boolean;
  pendingSeek: number | null;
  pauseSignal?: number;
}) {
  const previews = state.clipPreviews;
  const clip = (previews.find((p) => p.clip.index === state.activeClipIndex) ?? previews[0])?.clip;
  const segments = useMemo(() => (clip ? clipSegments(clip) : [{ startSec: 0, endSec: 60 }]), [clip]);
  const settings = state.settings;
  const { logo } = useBrandingLogo(settings.branding);
  const disabled = state.session?.disabledCollageRegionIds;
  const analysis = analysisOf(state.session);
  const frame: PreviewFrame = useMemo(
    () => ({
      analysis,
      disabledRegionIds: new Set(disabled ?? []),
      captions: clip
        ? { settings: settings.captions, groups: captionGroupsOf(clip, settings.captions.wordsPerGroup), segments }
        : null,
      branding: { settings: settings.branding, logo },
    }),
    [analysis, clip, segments, settings, disabled, logo],
  );
  return (
    <PreviewPlayer
      src={state.rangeTrimmedVideoUrl}
      active={active}
      clipIndex={clip?.index ?? 0}
      segments={segments}
      frame={frame}
      sourceName={state.sourceFileName ?? undefined}
      pendingSeek={pendingSeek}
      pauseSignal={pauseSignal}
    />
  );
}

// Space kept under the clip panel inside the window: the page frame's and
// the workspace's bottom padding.
const PANEL_MARGIN_BELOW = 48;
const PANEL_MIN_HEIGHT = 240;

// The clip panel's height: 65 % of the window (at most 720 px), but no more
// than reaches the window's bottom edge from where the panel starts, so what
// the panel holds under its list stays in view; never under 240 px.
function useFittedPanelHeight() {
  const ref = useRef<HTMLDivElement>(null);
  const [height, setHeight] = useState<number | null>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const update = () => {
      const scroller = el.closest(".trovel-frame-content");
      const top = el.getBoundingClientRect().top + (scroller?.scrollTop ?? 0);
      const h = window.innerHeight;
      const next = Math.round(Math.max(PANEL_MIN_HEIGHT, Math.min(0.65 * h, 720, h - top - PANEL_MARGIN_BELOW)));
      setHeight((old) => (old === next ? old : next));
    };
    update();
    window.addEventListener("resize", update);
    return () => window.removeEventListener("resize", update);
  }, []);
  return [ref, height] as const;
}

// The clip panel's list over the shown mode, with the mode's own actions,
// and under it what the mode shows beneath its list (the add button, the
// agent footer, the clip length control), never over the list's cards.
export function SessionClipList({
  ctl,
  state,
  onEdit,
  onSeek,
  studio,
  bottomInset,
  footer,
  onEmptied,
}: {
  ctl: SessionController;
  state: SessionSnapshot;
  onEdit?(index: number): void;
  onSeek(clipIndex: number, rangeSeconds: number): void;
  studio?: StudioHandoff;
  bottomInset?: number;
  footer?: ReactNode;
  onEmptied?(): void;
}) {
  const [panelRef, panelHeight] = useFittedPanelHeight();
  const mode = state.clipSourceMode;
  // The split-screen regions of the analysis, each shown in the clips it
  // overlaps as a toggle inside their text.
  const analysis = analysisOf(state.session);
  const clips = useMemo(() => {
    const regions = analysis
      ? collageRegions(analysis).map((r) => ({ id: r.id, startSec: r.start, endSec: r.end }))
      : [];
    return state.clipPreviews.map((p) => ({
      ...p.clip,
      renderStatus: p.renderStatus === "idle" ? undefined : p.renderStatus,
      regions: regions.filter((r) => p.clip.segments.some((s) => r.endSec > s.startSec && r.startSec < s.endSec)),
    }));
  }, [state.clipPreviews, analysis]);
  const onDelete =
    mode === "ai"
      ? (i: number) => ctl.deleteAiClip(i)
      : mode === "manual"
        ? (i: number) => ctl.deleteManualClip(i)
        : (i: number) => ctl.deleteAutoPartsClip(i);
  return (
    <div
      ref={panelRef}
      data-testid="clip-list-panel"
      style={{
        height: panelHeight ?? "min(65vh, 720px)",
        display: "flex",
        flexDirection: "column",
        gap: 10,
      }}
    >
      <div style={{ flex: "1 1 0", minHeight: 0 }}>
        <ClipList
          clips={clips}
          activeClipIndex={state.activeClipIndex}
          onSelect={(i) => ctl.setActiveClipIndex(i)}
          onDelete={onDelete}
          onEdit={onEdit}
          onOpenInStudio={studio?.available ? (i) => studio.open(i) : undefined}
          openingStudioIndex={studio?.openingIndex ?? null}
          rangeWords={state.rangeWords}
          disabledRegionIds={state.session?.disabledCollageRegionIds}
          onToggleRegion={(id) => ctl.toggleCollageRegion(id)}
          onSeek={onSeek}
          bottomInset={bottomInset}
          onEmptied={onEmptied}
        />
      </div>
      {footer}
    </div>
  );
}

export function SessionSettingsDrawer({
  ctl,
  state,
  previewVisible,
}: {
  ctl: SessionController;
  state: SessionSnapshot;
  previewVisible: boolean;
}) {
  const [panel, setPanel] = useState<DrawerPanel | null>(null);
  const { missing } = useBrandingLogo(state.settings.branding);
  return (
    <SettingsDrawer
      panel={panel}
      onPanelChange={setPanel}
      settings={state.settings}
      updateSettings={(f) => ctl.updateSettings(f)}
      previewVisible={previewVisible}
      logoMissing={missing}
      pickImagePath={async () => {
        const picked = await invoke<string | string[] | null>("plugin:dialog|open", {
          multiple: false,
          filters: [{ name: "Image", extensions: ["png", "jpg", "jpeg", "webp"] }],
        });
        return (Array.isArray(picked) ? picked[0] : picked) ?? null;
      }}
    />
  );
}

// ---- render queue, run and export history ----

export interface RenderSession {
  history: HistoryEntry[];
  run: RunState | null;
  rendering: boolean;
  // When the last run started, for the outputs of its batch.
  startedAt: string | null;
  selection: Map<number, FormatId[]>;
  skipExisting: boolean;
  setSkipExisting(on: boolean): void;
  setSelection(next: (m: Map<number, FormatId[]>) => Map<number, FormatId[]>): void;
  start(options: RunOptions, onFailed?: () => void): void;
  stop(): void;
  refreshHistory(): Promise<void>;
}

const playable = (path: string) => registerPlaybackSource(path);

export function useRenderSession(ctl: SessionController, state: SessionSnapshot): RenderSession {
  const [run, setRun] = useState<RunState | null>(null);
  const [rendering, setRendering] = useState(false);
  const [startedAt, setStartedAt] = useState<string | null>(null);
  const [skipExisting, setSkipExistingState] = useState(state.settings.formats.skipExisting);
  const clipIndices = useMemo(() => state.clipPreviews.map((p) => p.clip.index), [state.clipPreviews]);
  const [stored, setStored] = useState<Map<number, FormatId[]>>(() =>
    cleanStoredSelection(ctl.loaded.renderQueueFormats),
  );
  // Clips without a stored choice take the formats the settings enable.
  const enabledFormatIds = state.settings.formats.enabledFormatIds;
  const selection = useMemo(() => {
    const enabled = orderByCatalogue(enabledFormatIds);
    return new Map(clipIndices.map((i) => [i, stored.get(i) ?? enabled]));
  }, [clipIndices, stored, enabledFormatIds]);
  const { logo } = useBrandingLogo(state.settings.branding);
  // What a run reads as it starts an output: the choice and logo of the last
  // render, kept once it is committed.
  const latest = useRef({ selection, logo });
  useLayoutEffect(() => {
    latest.current = { selection, logo };
  }, [selection, logo]);

  // The runner is made on first use, from an effect or an event, and holds
  // the project's export history: the list read back from disk, merged with
  // each run's outputs. The screens draw from its state as it reports it.
  const runnerRef = useRef<{ ctl: SessionController; runner: RenderRunner } | null>(null);
  const runnerOf = useCallback((): RenderRunner => {
    if (runnerRef.current?.ctl === ctl) return runnerRef.current.runner;
    const shown = () => clipsOfMode(ctl.session, ctl.session?.clipSourceMode ?? "auto-parts");
    const clipOf = (index: number) => {
      const clip = shown().find((c) => c.index === index);
      if (!clip) throw new Error(`Clip ${index} not found.`);
      return clip;
    };
    // Clip render marks and progress go into the session state the lists read.
    const onState = (s: RunState) => {
      setRun(s);
      const mark = (p: SessionState["clipPreviews"][number]) => {
        const status = s.clipStatus[p.clip.index];
        return status && status !== "waiting" ? { ...p, renderStatus: status } : p;
      };
      ctl.setState({ renderProgress: s.progress, clipPreviews: ctl.state.clipPreviews.map(mark) });
    };
    const runner = new RenderRunner({
      clips: () =>
        shown().map((c): RunClip => ({
          index: c.index,
          startSec: c.startSec,
          endSec: c.endSec,
          signature: renderSignatureOf(ctl.settings, ctl.session, c),
        })),
      formatsFor: (i) => latest.current.selection.get(i) ?? ctl.settings.formats.enabledFormatIds,
      saveStage: (stage) => void ctl.persistMetadata({}, stage).catch((e) => ctl.services.reportSaveFailure(e)),
      onState,
      renderFormat: (job) => {
        const source = ctl.session?.rangeTrimmedFile;
        if (!source) throw new Error("Range video is not ready, cannot render.");
        return createRenderFormat({
          projectId: ctl.projectId,
          projectName: fileStemOf(ctl.state.sourceFileName ?? ""),
          source,
          settings: () => ctl.settings,
          clipInput: (index) => {
            const clip = clipOf(index);
            return {
              segments: clipSegments(clip),
              frame: {
                captionGroups: captionGroupsOf(clip, ctl.wordsPerGroup()),
                analysis: analysisOf(ctl.session),
                disabledCollageRegions: new Set(ctl.session?.disabledCollageRegionIds ?? []),
                logo: latest.current.logo,
              },
              transcript: {
                words: clip.words,
                captionGroups: clip.captionGroups,
                segmentTranscripts: clip.segmentTranscripts,
              },
            };
          },
          registry: exportRegistry,
          sinkHost: { invoke: host.invoke, previewUrl: playable },
          onFailure: (error, detail) => console.error("[Trovel] render failed", detail, error),
        })(job);
      },
    });
    runnerRef.current = { ctl, runner };
    return runner;
  }, [ctl]);

  const refreshHistory = useCallback(async () => {
    const list = await loadExportHistory(ctl.projectId, {
      registry: exportRegistry,
      invoke: host.invoke,
      previewUrl: playable,
      onSaveFailure: (e) => ctl.services.reportSaveFailure(e),
    });
    if (list.length > 0) runnerOf().showHistory(list);
  }, [ctl, runnerOf]);

  // A run still going when the page leaves the project is stopped.
  const running = useRef(false);
  useEffect(() => {
    void refreshHistory().catch((e) => console.warn("[Trovel] export history failed to load", e));
    return () => {
      if (running.current) runnerOf().stop();
    };
  }, [refreshHistory, runnerOf]);

  const setSelection = (next: (m: Map<number, FormatId[]>) => Map<number, FormatId[]>) => {
    const chosen = next(selection);
    setStored(chosen);
    ctl.services.records
      .putRecord(RENDER_QUEUE_NAMESPACE, ctl.projectId, ctl.projectId, selectionForStorage(chosen, clipIndices))
      .catch((e) => ctl.services.reportSaveFailure(e));
    try {
      localStorage.setItem(LAST_FORMATS_KEY, JSON.stringify(lastQueueFormats(chosen, clipIndices)));
    } catch {
      // Storage may be unavailable; the choice still holds for this session.
    }
  };
  const setSkipExisting = (on: boolean) => {
    setSkipExistingState(on);
    ctl.updateSettings((s) => ({ ...s, formats: { ...s.formats, skipExisting: on } }));
  };
  const start = (options: RunOptions, onFailed?: () => void) => {
    if (!state.rangeTrimmedVideoUrl || !ctl.session?.rangeTrimmedFile) {
      notify.error("Render failed", "Source video is not ready. Return to preview and try again.");
      onFailed?.();
      return;
    }
    setRendering(true);
    setStartedAt(new Date().toISOString());
    running.current = true;
    const runner = runnerOf();
    void runner
      .run(options)
      .then((result) => {
        if (result !== "failed") return;
        notify.error("Render failed, adjust preview and try again", runner.state.error ?? undefined);
        onFailed?.();
      })
      .finally(() => {
        running.current = false;
        setRendering(false);
      });
  };
  return {
    history: (run?.history ?? []) as HistoryEntry[],
    run,
    rendering,
    startedAt,
    selection,
    skipExisting,
    setSkipExisting,
    setSelection,
    start,
    stop: () => runnerOf().stop(),
    refreshHistory,
  };
}

function cardOf(e: HistoryEntry): ExportCard {
  const f = findFormat(e.formatId);
  return {
    id: e.id,
    clipIndex: e.clipIndex,
    formatId: e.formatId,
    platform: e.platform ?? f?.platform ?? "",
    label: e.label ?? f?.label ?? e.formatId,
    width: e.width,
    height: e.height,
    fileSize: e.fileSize,
    exportedAt: e.exportedAt,
    previewUrl: e.previewUrl,
    isMissing: e.isMissing,
    registrationPending: e.registrationPending,
  };
}

// The full-window player of a result card: dark backdrop, close button,
// Escape closes, the page does not scroll while it is open.
export function ExportPlayer({ url, onClose }: { url: string; onClose(): void }) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    const overflow = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    window.addEventListener("keydown", onKey);
    return () => {
      document.body.style.overflow = overflow;
      window.removeEventListener("keydown", onKey);
    };
  }, [onClose]);
  return createPortal(
    <div
      role="dialog"
      aria-label="Export player"
      style={{
        position: "fixed",
        inset: 0,
        zIndex: 1400,
        background: "rgba(0,0,0,0.88)",
        display: "flex",
        alignItems: "center",
        justifyContent: "center",
      }}
      onClick={onClose}
    >
      {/* A dark disc with a white cross and ring, readable over the dimmed page. */}
      <IconButton
        aria-label="Close"
        onClick={onClose}
        sx={{
          position: "absolute",
          top: 16,
          right: 16,
          width: 40,
          height: 40,
          color: "#fff",
          background: "rgba(0, 0, 0, 0.6)",
          border: "2px solid rgba(255, 255, 255, 0.85)",
          "&:hover": { background: "rgba(0, 0, 0, 0.75)" },
        }}
      >
        <X size={20} aria-hidden />
      </IconButton>
      <video
        ref={releaseWhenRemoved}
        src={url}
        autoPlay
        controls
        onClick={(e) => e.stopPropagation()}
        style={{ maxWidth: "92vw", maxHeight: "88vh" }}
      />
    </div>,
    document.body,
  );
}

// The queue rows' thumbnails, from one hidden video of the range.
function useQueueThumbnails(
  url: string | null,
  clips: readonly { index: number; startSec: number; durationSec: number }[],
) {
  const clipsRef = useRef(clips);
  useLayoutEffect(() => {
    clipsRef.current = clips;
  }, [clips]);
  // The hidden video, the thumbnailer and the row observer are made when the
  // first row or canvas arrives and let go when the range video changes.
  type Parts = { url: string; video: HTMLVideoElement; thumbnailer: QueueThumbnailer; observer: IntersectionObserver };
  const partsRef = useRef<Parts | null>(null);
  const available = !!url && typeof IntersectionObserver !== "undefined";
  const partsOf = useCallback((): Parts | null => {
    if (!url || typeof IntersectionObserver === "undefined") return null;
    if (partsRef.current?.url === url) return partsRef.current;
    const video = document.createElement("video");
    video.muted = true;
    video.playsInline = true;
    video.preload = "auto";
    video.src = url;
    const thumbnailer = new QueueThumbnailer(video, {
      clip: (i) => clipsRef.current.find((c) => c.index === i),
      idle: (fn) =>
        typeof requestIdleCallback === "function" ? requestIdleCallback(fn, { timeout: 200 }) : setTimeout(fn, 0),
      tick: (fn) => setTimeout(fn, 0),
    });
    const observer = new IntersectionObserver(
      (entries) => {
        for (const e of entries)
          thumbnailer.setVisible(Number((e.target as HTMLElement).dataset.clipIndex), e.isIntersecting);
      },
      { rootMargin: "120px 0px", threshold: 0.01 },
    );
    partsRef.current = { url, video, thumbnailer, observer };
    return partsRef.current;
  }, [url]);
  useEffect(
    () => () => {
      const parts = partsRef.current;
      if (!parts || parts.url !== url) return;
      partsRef.current = null;
      parts.observer.disconnect();
      parts.thumbnailer.dispose();
      parts.video.removeAttribute("src");
      parts.video.load();
    },
    [url],
  );
  return useMemo(
    () =>
      available
        ? {
            observe: (_i: number, row: HTMLElement | null) => row && partsOf()?.observer.observe(row),
            register: (i: number, slot: string, canvas: HTMLCanvasElement | null) =>
              (canvas ? partsOf() : partsRef.current)?.thumbnailer.register(i, slot, canvas),
          }
        : null,
    [available, partsOf],
  );
}

export function RenderScreens({
  ctl,
  state,
  view,
  render,
}: {
  ctl: SessionController;
  state: SessionSnapshot;
  view: SessionView;
  render: RenderSession;
}) {
  const navigate = useNavigate();
  const [playing, setPlaying] = useState<string | null>(null);
  const [quality, setQuality] = useState<Quality>(state.settings.formats.quality);
  const [cap, setCap] = useState<ResolutionCap>(state.settings.formats.resolutionCap);
  const base = `/trovel/${ctl.projectId}`;
  const clips = useMemo(
    () =>
      state.clipPreviews.map((p) => ({
        index: p.clip.index,
        startSec: p.clip.startSec,
        endSec: p.clip.endSec,
        durationSec: p.clip.durationSec,
        words: p.clip.words,
        renderStatus: render.run?.clipStatus[p.clip.index],
      })),
    [state.clipPreviews, render.run],
  );
  // The session's parts keep their identity from one snapshot to the next
  // until they change: the signatures are worked out again only then.
  const { settings } = state;
  const shownClips = clipsOfMode(state.session, state.clipSourceMode);
  const regions = state.session?.disabledCollageRegionIds;
  const analysis = state.session?.smartCropAnalysis;
  const existing = useMemo(() => {
    const parts = { disabledCollageRegionIds: regions ?? [], smartCropAnalysis: analysis };
    return existingExports(
      render.history.filter((e) => !e.isMissing),
      shownClips.map((c) => ({
        index: c.index,
        startSec: c.startSec,
        endSec: c.endSec,
        signature: renderSignatureOf(settings, parts, c),
      })),
    );
  }, [shownClips, regions, analysis, settings, render.history]);
  const cards = useMemo(() => render.history.map(cardOf), [render.history]);
  const thumbnails = useQueueThumbnails(state.rangeTrimmedVideoUrl, clips);
  // Once each time the exports view opens, not on every new render state.
  const refreshHistory = useEffectEvent(() => void render.refreshHistory().catch(() => undefined));
  useEffect(() => {
    if (view === "exports") refreshHistory();
  }, [view]);
  const openFolder = () =>
    void invoke("open_trovel_project_exports_dir", { projectId: ctl.projectId }).catch((e) =>
      notify.error("Could not open the exports folder", String((e as Error)?.message ?? e)),
    );
  const publish = () => navigate("/trovel?tab=publish");
  const onCardClick = (e: React.MouseEvent) => {
    const card = (e.target as HTMLElement).closest("[data-export-id]");
    if (!card || !(e.target as HTMLElement).closest("[data-export-still]")) return;
    const entry = render.history.find((h) => h.id === card.getAttribute("data-export-id"));
    if (entry && !entry.isMissing && entry.previewUrl) setPlaying(entry.previewUrl);
  };
  const player = playing && <ExportPlayer url={playing} onClose={() => setPlaying(null)} />;
  const sourceName = state.sourceFileName ?? undefined;

  if (view === "exports") {
    return (
      <div onClick={onCardClick}>
        <ExportsView results={cards} sourceName={sourceName} onOpenFolder={openFolder} onPublish={publish} />
        {player}
      </div>
    );
  }
  const keys = clips.flatMap((c) => (render.selection.get(c.index) ?? []).map((f) => `${c.index}:${f}`));
  const unfinished = keys.some((k) => k in (render.run?.progress ?? {}) && render.run?.progress[k] !== 1);
  if (view === "rendering" && !render.rendering && !unfinished && render.run && render.run.stage === "done") {
    const finished = render.history.filter(
      (h) => keys.includes(`${h.clipIndex}:${h.formatId}`) && (!render.startedAt || h.exportedAt >= render.startedAt),
    );
    return (
      <div onClick={onCardClick}>
        <ExportsView
          batch
          results={finished.map(cardOf)}
          sourceName={sourceName}
          onOpenFolder={openFolder}
          onPublish={publish}
        />
        {player}
      </div>
    );
  }
  const startRun = (o: RunOptions) => {
    navigate(`${base}/rendering`);
    render.start(o, () => navigate(`${base}/render`));
  };
  const setFormat = (quality: Quality, cap: ResolutionCap) =>
    ctl.updateSettings((s) => ({ ...s, formats: { ...s.formats, quality, resolutionCap: cap } }));
  return (
    <div onClick={onCardClick}>
      <RenderQueueView
        clips={clips}
        selection={render.selection}
        existing={existing}
        skipExisting={render.skipExisting}
        onSkipExistingChange={render.setSkipExisting}
        quality={quality}
        onQualityChange={(q) => (setQuality(q), setFormat(q, cap))}
        resolutionCap={cap}
        onResolutionCapChange={(c) => (setCap(c), setFormat(quality, c))}
        onToggleClipFormat={(i, f) =>
          render.setSelection((m) => {
            const cur = m.get(i) ?? [];
            return new Map(m).set(i, orderByCatalogue(cur.includes(f) ? cur.filter((x) => x !== f) : [...cur, f]));
          })
        }
        onSetFormatForAllClips={(f, on) =>
          render.setSelection(
            (m) =>
              new Map(
                clips.map((c) => [
                  c.index,
                  orderByCatalogue(
                    on ? [...new Set([...(m.get(c.index) ?? []), f])] : (m.get(c.index) ?? []).filter((x) => x !== f),
                  ),
                ]),
              ),
          )
        }
        onSetAllFormatsForClip={(i, on) =>
          render.setSelection((m) => new Map(m).set(i, on ? OUTPUT_FORMATS.map((f) => f.id) : []))
        }
        onRender={() => startRun({ skipExisting: render.skipExisting })}
        rendering={render.rendering}
        progress={render.run?.progress ?? {}}
        stageMessage={render.run?.message}
        errorText={render.run?.error}
        onStop={render.stop}
        onContinue={() => startRun({ skipCompleted: true, skipExisting: true })}
        onRenderFromScratch={() => startRun({})}
        results={cards}
        exportCount={render.history.length}
        onShowExports={() => navigate(`${base}/exports`)}
        thumbnails={thumbnails}
      />
      {player}
    </div>
  );
}

function renderSignatureOf(
  s: Readonly<Settings>,
  session: Pick<ClipSession, "disabledCollageRegionIds" | "smartCropAnalysis"> | null,
  clip: Clip,
): string {
  return renderSignature({
    captions: s.captions,
    branding: s.branding,
    audio: s.audio,
    quality: s.formats.quality,
    resolutionCap: s.formats.resolutionCap,
    segments: clipSegments(clip),
    words: clip.words,
    captionGroups: clip.captionGroups,
    disabledRegionIds: session?.disabledCollageRegionIds ?? [],
    analysis: analysisOf(session) as never,
  });
}

// ---- the Studio hand-off ----

// The web editor's address is a build setting; without it there is no hand-off.
export const STUDIO_BASE = String(import.meta.env?.VITE_HALVEX_STUDIO_URL ?? "").replace(/\/+$/, "");

export interface StudioHandoff {
  available: boolean;
  openingIndex: number | null;
  open(clipIndex?: number): void;
  dialog: ReactNode;
}

function OpeningStudioDialog({ phase, overall }: { phase: HandoffPhase; overall: number }) {
  const { theme } = useTheme();
  // Busy until the hand-off ends, which closes it; the user cannot close it.
  return (
    <TrovelDialog isOpen onClose={() => {}} title="Opening Studio" isLoading closeOnOverlayClick={false} size="sm">
      <p style={{ margin: "0 0 12px", color: theme.text.secondary }}>{PHASE_TEXT[phase]}</p>
      <div
        role="progressbar"
        aria-label="Progress"
        aria-valuenow={Math.round(overall * 100)}
        aria-valuemin={0}
        aria-valuemax={100}
        style={{ height: 8, marginBottom: 16, background: theme.surface.muted, borderRadius: 4 }}
      >
        <div
          style={{ width: `${overall * 100}%`, height: "100%", background: theme.brand.purpleLight, borderRadius: 4 }}
        />
      </div>
    </TrovelDialog>
  );
}

export function useStudioHandoff(
  ctl: SessionController,
  state: SessionSnapshot,
  editorBase = STUDIO_BASE,
): StudioHandoff {
  const [progress, setProgress] = useState<{ index: number; phase: HandoffPhase; overall: number } | null>(null);
  const busy = useRef(false);
  const open = (clipIndex?: number) => {
    const previews = state.clipPreviews;
    const clip = (previews.find((p) => p.clip.index === (clipIndex ?? state.activeClipIndex)) ?? previews[0])?.clip;
    const file = ctl.session?.rangeTrimmedFile;
    if (!clip || busy.current) return;
    busy.current = true;
    setProgress({ index: clip.index, phase: "preparing", overall: 0 });
    void (async () => {
      try {
        const sourceSize = file
          ? await readVideoSize(file).catch(() => ({ width: 1920, height: 1080 }))
          : { width: 1920, height: 1080 };
        const manifest = buildStudioManifest({
          clip: {
            startSec: clip.startSec,
            endSec: clip.endSec,
            segments: clipSegments(clip),
            words: clip.words,
            captionGroups: clip.captionGroups,
          },
          settings: ctl.settings,
          analysis: analysisOf(ctl.session),
          disabledRegionIds: new Set(ctl.session?.disabledCollageRegionIds ?? []),
          sourceSize,
        });
        await runStudioHandoff(ctl.projectId, manifest, {
          invoke: (command, args) => host.invoke(command, args),
          open: openExternal,
          randomUUID: () => crypto.randomUUID(),
          editorBase,
          onProgress: (phase, overall) => setProgress({ index: clip.index, phase, overall }),
          warn: (message, error) => console.warn(`[Trovel] ${message}`, error),
        });
        notify.success("Opening Studio", "Import starts automatically while Halvex is running.");
      } catch (e) {
        notify.error("Could not open Studio", String((e as Error)?.message ?? e));
      } finally {
        busy.current = false;
        setProgress(null);
      }
    })();
  };
  return {
    available: editorBase !== "",
    openingIndex: progress?.index ?? null,
    open,
    dialog: progress && <OpeningStudioDialog phase={progress.phase} overall={progress.overall} />,
  };
}
