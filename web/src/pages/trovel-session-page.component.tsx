// The workspace of one clip project: opens the local project, loads what the
// session needs while listing the loading steps, then shows the screen of the
// session's stage.
import { LinearProgress } from "@mui/material";
import { lazy, Suspense, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { useLocation, useNavigate, useParams } from "react-router";
import { TrovelLayout } from "../frame/trovel-layout.component";
import { PendingPage } from "../frame/pending-page";
import { invoke } from "../host/host";
import { makeNativeFile } from "../media/mediaSource";
import { isRenderBusy } from "../session/record";
import { useTheme } from "../theme/ThemeProvider";
import { LoadingScreen } from "../theme/screens";
import { CtaButton, SecondaryButton } from "../theme/buttons";
import { aiFooterText, CLIP_MODES } from "../session-flow/clipModes";
import { SessionController, type LoadedSession, type SessionSnapshot } from "../session-flow/controller";
import { loadSession, NOT_A_SESSION } from "../session-flow/loader";
import {
  type LoadingStatus,
  loaderPercent,
  resumeLoadingStep,
  stepHeader,
  stepsAt,
  viewOf,
  visibility,
  visibleSteps,
} from "../session-flow/pageModel";
import { SessionPipeline } from "../session-flow/pipeline";
import type { ProjectRecord } from "../session-flow/projects";
import { sessionServices } from "../session-flow/services";
import { sessionWriteGate } from "../project/sessionWrites";
import { ClipLengthControl } from "../session-screens/ClipLengthControl";
import { DropZone, type PickedFile, ProcessingView, RangePicker } from "../session-screens/SourceViews";
import {
  PreviewStage,
  RenderScreens,
  SessionClipList,
  SessionEditing,
  SessionSettingsDrawer,
  useRenderSession,
  useStudioHandoff,
} from "../session-screens/SessionWorkspace";

// Modules of their own, loaded on first use.
const TrovelDesktopGate = lazy(() => import("../frame/trovel-desktop-gate.component"));
const TrovelManualClipsSection = lazy(() => import("../session-screens/trovel-manual-clips-section.component"));

function StatusView({ status }: { status: LoadingStatus }) {
  const { theme } = useTheme();
  const visible = status.steps ? visibleSteps(status.steps) : [];
  return (
    <div data-testid="loader-status" style={{ maxWidth: 520, margin: "48px auto", display: "grid", gap: 12 }}>
      <LinearProgress variant="determinate" value={loaderPercent(visible)} />
      {status.steps ? (
        <ol style={{ listStyle: "none", padding: 0, margin: 0, display: "grid", gap: 6 }}>
          {visible.map((s) => (
            <li
              key={s.id}
              data-status={s.status}
              style={{
                color: s.status === "pending" ? theme.text.muted : theme.text.primary,
                fontWeight: s.status === "active" ? 600 : 400,
              }}
            >
              {s.label}
            </li>
          ))}
        </ol>
      ) : (
        <div style={{ color: theme.text.secondary }}>{status.message}</div>
      )}
    </div>
  );
}

function Panel({ title, text, children }: { title: string; text?: string; children?: React.ReactNode }) {
  const { theme } = useTheme();
  return (
    <div
      role="alert"
      style={{ maxWidth: 560, margin: "48px auto", display: "grid", gap: 12, color: theme.text.primary }}
    >
      <h2 style={{ margin: 0 }}>{title}</h2>
      {text && <p style={{ margin: 0, color: theme.text.secondary }}>{text}</p>}
      <div>{children}</div>
    </div>
  );
}

async function pickSourceVideo(): Promise<File | null> {
  const picked = await invoke<string | string[] | null>("plugin:dialog|open", {
    multiple: false,
    filters: [{ name: "Video", extensions: ["mp4", "webm", "mov", "mkv", "avi", "m4v"] }],
  });
  const path = Array.isArray(picked) ? picked[0] : picked;
  if (!path) return null;
  return makeNativeFile(path, path.split(/[\\/]/).pop() ?? "source.mp4");
}

async function pickVideoPath(filter: { name: string; extensions: string[] }): Promise<string | null> {
  const picked = await invoke<string | string[] | null>("plugin:dialog|open", { multiple: false, filters: [filter] });
  return (Array.isArray(picked) ? picked[0] : picked) ?? null;
}

function UploadZone({ pipeline, alone }: { pipeline: SessionPipeline; alone?: boolean }) {
  const onFile = (f: PickedFile) => {
    const file = f.file ?? (f.path ? makeNativeFile(f.path, f.name, f.type) : null);
    if (file) void pipeline.selectFile(file);
  };
  return (
    <div
      data-testid="upload-zone"
      style={{
        maxWidth: 720,
        textAlign: "center",
        display: "flex",
        flexDirection: "column",
        gap: 12,
        // Alone it takes the page's height and the drop zone shrinks to
        // leave the heading and the button in view.
        ...(alone ? { height: "100%", margin: "0 auto" } : { margin: "24px auto" }),
      }}
    >
      <h2 style={{ margin: 0 }}>Add a source video</h2>
      <DropZone alone={!!alone} onFile={onFile} pickPath={pickVideoPath} />
      <CtaButton onClick={() => void pickSourceVideo().then((f) => f && pipeline.selectFile(f))}>
        Choose video
      </CtaButton>
    </div>
  );
}

function SourceRange({
  ctl,
  pipeline,
  state,
  sourceUrl,
}: {
  ctl: SessionController;
  pipeline: SessionPipeline;
  state: SessionSnapshot;
  sourceUrl: string;
}) {
  const end = state.clipEnd ?? undefined;
  const duration = state.sourceDuration ?? Math.max(60, end ?? 0);
  return (
    <div data-testid="range-picker" style={{ maxWidth: 720, margin: "0 auto" }}>
      <RangePicker
        videoUrl={sourceUrl}
        fileName={state.sourceFileName ?? ""}
        duration={duration}
        start={state.clipStart > 0 ? state.clipStart : 0}
        end={end}
        onContinue={(s, e) => void pipeline.confirmRange(s, e)}
        onChooseAnother={() => ctl.reset()}
      />
    </div>
  );
}

// The tab a key moves to in a tab list of `count` tabs from `at`: Left and
// Right step (wrapping round), Home and End go to the first and last; null
// for any other key.
export function tabKeyTarget(key: string, at: number, count: number): number | null {
  if (key === "ArrowRight") return (at + 1) % count;
  if (key === "ArrowLeft") return (at - 1 + count) % count;
  if (key === "Home") return 0;
  if (key === "End") return count - 1;
  return null;
}

// The chosen clip-mode tab, filled with the brand colour (a darker one on
// the light theme's pale buttons, a lighter one on the dark theme's), its
// label in the colour that reads on it.
function useChosenTabStyle() {
  const { theme, mode } = useTheme();
  const fill = mode === "light" ? theme.brand.purpleDark : theme.brand.purpleLight;
  const text = mode === "light" ? "#ffffff" : theme.background.primary;
  return {
    background: fill,
    borderColor: fill,
    color: text,
    fontWeight: 700,
    "&:hover": { background: fill, borderColor: fill, filter: "brightness(1.08)" },
  };
}

function PreviewWorkspace({
  ctl,
  state,
  projectId,
  hidden,
  rendering,
}: {
  ctl: SessionController;
  state: SessionSnapshot;
  projectId: string;
  hidden: boolean;
  rendering: boolean;
}) {
  const mode = state.clipSourceMode;
  const navigate = useNavigate();
  const chosenTab = useChosenTabStyle();
  const mcpFooter = (
    <div data-testid="mcp-footer" style={{ fontSize: 12, flex: "none" }}>
      <div>Controlled by MCP</div>
      <div>{aiFooterText(state.aiClipPreviews.length)}</div>
      <div>
        projectId: <code>{projectId}</code>
      </div>
      <a href="#/trovel?tab=mcp" onClick={(e) => e.preventDefault()}>
        Open MCP setup
      </a>
    </div>
  );
  const tabList = useRef<HTMLDivElement>(null);
  // With the shown mode's last clip deleted, the keyboard goes back to the
  // chosen mode's tab.
  const onEmptied = () => tabList.current?.querySelector<HTMLElement>('[role="tab"][aria-selected="true"]')?.focus();
  const [pendingSeek, setPendingSeek] = useState<number | null>(null);
  // Opening the manual clip editor pauses the preview.
  const [pauseSignal, setPauseSignal] = useState(0);
  const studio = useStudioHandoff(ctl, state);
  const activeShown = state.clipPreviews.some((p) => p.clip.index === state.activeClipIndex);
  const onSeek = (i: number, t: number) => {
    setPendingSeek(t);
    if (i !== state.activeClipIndex) ctl.setActiveClipIndex(i);
  };
  return (
    <div
      data-testid="preview"
      hidden={hidden}
      style={{
        display: hidden ? "none" : "grid",
        gridTemplateColumns: "minmax(0, 2fr) minmax(300px, 1fr)",
        gap: 16,
        padding: 16,
      }}
    >
      <div style={{ minWidth: 0 }}>
        <PreviewStage state={state} active={!hidden} pendingSeek={pendingSeek} pauseSignal={pauseSignal} />
      </div>
      <div style={{ display: "grid", gap: 10, alignContent: "start" }}>
        <div style={{ display: "flex", gap: 8 }}>
          <CtaButton disabled={state.clipPreviews.length === 0} onClick={() => navigate(`/trovel/${projectId}/render`)}>
            {rendering ? "Rendering…" : "Go to render queue"}
          </CtaButton>
          {studio.available && (
            <SecondaryButton
              disabled={state.clipPreviews.length === 0 || studio.openingIndex !== null}
              title={
                studio.openingIndex !== null
                  ? "Opening Studio…"
                  : state.clipPreviews.length
                    ? "Open active clip in Kelvra Studio"
                    : "Select a clip first"
              }
              onClick={() => studio.open(activeShown ? state.activeClipIndex : undefined)}
            >
              {studio.openingIndex !== null ? "Opening…" : "Open in Studio"}
            </SecondaryButton>
          )}
        </div>
        <div
          ref={tabList}
          role="tablist"
          aria-label="Clip mode"
          onKeyDown={(e) => {
            const next = tabKeyTarget(
              e.key,
              CLIP_MODES.findIndex((m) => m.mode === mode),
              CLIP_MODES.length,
            );
            if (next === null) return;
            e.preventDefault();
            ctl.setClipSourceMode(CLIP_MODES[next].mode);
            tabList.current?.querySelectorAll<HTMLElement>('[role="tab"]')[next]?.focus();
          }}
          style={{ display: "flex", gap: 6 }}
        >
          {CLIP_MODES.map((m) => (
            <SecondaryButton
              key={m.mode}
              role="tab"
              aria-selected={mode === m.mode}
              tabIndex={mode === m.mode ? 0 : -1}
              onClick={() => ctl.setClipSourceMode(m.mode)}
              sx={mode === m.mode ? chosenTab : undefined}
            >
              {m.label}
            </SecondaryButton>
          ))}
        </div>
        {mode === "auto-parts" && state.autoPartsClipPreviews.length > 0 && (
          <SessionClipList
            ctl={ctl}
            state={state}
            onSeek={onSeek}
            studio={studio}
            onEmptied={onEmptied}
            bottomInset={80}
            footer={
              <div data-testid="clip-length-bar" style={{ flex: "none", padding: "0 12px" }}>
                <ClipLengthControl
                  lengthSec={state.autoPartsSegmentLengthSec}
                  busy={state.autoPartsResegmenting}
                  onChoose={(n, options) => void ctl.resegmentAutoParts(n, options)}
                />
              </div>
            }
          />
        )}
        {mode === "ai" && (
          <>
            {state.aiClipPreviews.length ? (
              <SessionClipList
                ctl={ctl}
                state={state}
                onSeek={onSeek}
                studio={studio}
                onEmptied={onEmptied}
                footer={mcpFooter}
              />
            ) : (
              <>
                <div>
                  <strong>No AI clips yet</strong>
                  <p>
                    Generate clips from your MCP client (Cursor, etc.). This panel reacts within half a second. No chat,
                    no account.
                  </p>
                </div>
                {mcpFooter}
              </>
            )}
          </>
        )}
        {mode === "manual" && (
          <Suspense fallback={<LoadingScreen size="sm" />}>
            <TrovelManualClipsSection
              ctl={ctl}
              state={state}
              onSeek={onSeek}
              studio={studio}
              onEditorOpened={() => setPauseSignal((n) => n + 1)}
            />
          </Suspense>
        )}
        <div data-testid="stage-message" style={{ fontSize: 13 }}>
          {state.stageMessage}
        </div>
        <SessionSettingsDrawer ctl={ctl} state={state} previewVisible={!hidden} />
        {studio.dialog}
      </div>
    </div>
  );
}

function Workspace({ project, loaded }: { project: ProjectRecord; loaded: LoadedSession }) {
  const ctl = useMemo(
    () => new SessionController(project.id, loaded, sessionServices(sessionWriteGate())),
    [project.id, loaded],
  );
  const pipeline = useMemo(() => new SessionPipeline(ctl), [ctl]);
  const state = useSyncExternalStore(ctl.subscribe, ctl.getSnapshot);
  const location = useLocation();
  const navigate = useNavigate();
  useEffect(() => {
    ctl.runResume(pipeline.runResume);
    return () => void ctl.dispose();
  }, [ctl, pipeline]);
  useEffect(() => {
    const flush = () => void ctl.flushMetadata().catch(() => undefined);
    window.addEventListener("pagehide", flush);
    return () => window.removeEventListener("pagehide", flush);
  }, [ctl]);
  const view = viewOf(location.pathname, project.id);
  const render = useRenderSession(ctl, state);
  const rendering = render.rendering || isRenderBusy(state.clipPreviews, state.stage);
  const vis = visibility({
    stage: state.stage,
    view,
    exportCount: render.history.length,
    autoPartsCount: state.autoPartsClipPreviews.length,
    shownCount: state.clipPreviews.length,
    rangeVideoUrl: state.rangeTrimmedVideoUrl,
    target: state.resumePlan.target,
  });
  const restoreStatus: LoadingStatus = {
    message: state.stageMessage.trim() || "Restoring your clip session…",
    steps: stepsAt(resumeLoadingStep(state.stage, state.stageMessage)),
  };
  const backLink =
    vis.backLink === "Back to preview"
      ? { label: vis.backLink, onClick: () => navigate(`/trovel/${project.id}`) }
      : vis.backLink
        ? { label: vis.backLink, onClick: () => navigate(`/trovel/${project.id}/render`) }
        : undefined;
  return (
    <TrovelLayout
      step={vis.showRestoreLoader ? undefined : stepHeader(state.stage, view, rendering)}
      backLink={backLink}
    >
      <div data-testid="session-stage" data-stage={state.stage} hidden />
      <SessionEditing ctl={ctl}>
        {vis.showUpload && <UploadZone pipeline={pipeline} alone />}
        {state.stage === "trimming" && state.session?.sourceUrl && !state.rangeLocked && (
          <SourceRange ctl={ctl} pipeline={pipeline} state={state} sourceUrl={state.session.sourceUrl} />
        )}
        {vis.showRestoreLoader && <StatusView status={restoreStatus} />}
        {vis.showFreshProcessing && (
          <div data-testid="processing" style={{ maxWidth: 560, margin: "24px auto" }}>
            <div data-testid="stage-message" style={{ fontWeight: 600, padding: "0 16px" }}>
              {state.stageMessage}
            </div>
            <ProcessingView {...state} />
          </div>
        )}
        {vis.previewKeepAlive && (
          <PreviewWorkspace
            ctl={ctl}
            state={state}
            projectId={project.id}
            hidden={!vis.showPreview}
            rendering={rendering}
          />
        )}
        {(vis.showQueue || vis.showQueueProgress || vis.showExports) && (
          <RenderScreens ctl={ctl} state={state} view={view} render={render} />
        )}
      </SessionEditing>
      {state.stage === "error" && (
        <Panel title="Something went wrong" text={state.error ?? undefined}>
          {state.rangeLocked && (
            <CtaButton onClick={() => void ctl.retryResume(pipeline.runResume)}>Resume this step</CtaButton>
          )}
          <UploadZone pipeline={pipeline} />
        </Panel>
      )}
    </TrovelLayout>
  );
}

type PageState =
  | { kind: "loading"; status: LoadingStatus }
  | { kind: "error"; title?: string; message: string }
  | { kind: "ready"; project: ProjectRecord; loaded: LoadedSession };

export default function TrovelSessionPage() {
  const { projectId } = useParams();
  const navigate = useNavigate();
  const [page, setPage] = useState<PageState>({ kind: "loading", status: { message: "Opening local project" } });
  const generation = useRef(0);
  const shown = useRef<string | null>(null);

  useEffect(() => {
    if (!projectId) {
      navigate("/trovel", { replace: true });
      return;
    }
    if (shown.current === projectId) return;
    shown.current = projectId;
    const run = ++generation.current;
    const current = () => generation.current === run;
    setPage({ kind: "loading", status: { message: "Fetching project from server" } });
    const services = sessionServices(sessionWriteGate());
    void (async () => {
      let project: ProjectRecord;
      try {
        project = await services.projects.getById(projectId);
      } catch (e) {
        if (current()) setPage({ kind: "error", message: (e as Error)?.message || "Failed to load project." });
        return;
      }
      if (!current()) return;
      if (project.projectType !== "trovel") {
        setPage({ kind: "error", message: NOT_A_SESSION });
        return;
      }
      try {
        const loaded = await loadSession(
          project,
          services,
          (status) => current() && setPage({ kind: "loading", status }),
          current,
        );
        if (current()) setPage({ kind: "ready", project, loaded });
      } catch (e) {
        if (current())
          setPage({
            kind: "error",
            title: "Could not open this clip project",
            message: (e as Error)?.message || "Failed to load Trovel project.",
          });
      }
    })();
  }, [projectId, navigate]);

  if (!projectId) return null;
  return (
    <Suspense fallback={<PendingPage />}>
      <TrovelDesktopGate>
        {page.kind === "ready" ? (
          <Workspace project={page.project} loaded={page.loaded} />
        ) : (
          <TrovelLayout>
            {page.kind === "loading" ? (
              <StatusView status={page.status} />
            ) : (
              <Panel title={page.title ?? page.message} text={page.title ? page.message : undefined}>
                <SecondaryButton onClick={() => navigate("/trovel")}>Back to clips</SecondaryButton>
              </Panel>
            )}
          </TrovelLayout>
        )}
      </TrovelDesktopGate>
    </Suspense>
  );
}
