// The render queue: formats per clip, options and the Render button; then
// one progress row per output while a run is on or outputs remain; then the
// finished exports.
import { useEffect, useMemo, useRef, type ReactNode } from "react";
import { Box, Checkbox, FormControlLabel, Stack, Typography } from "@mui/material";
import { OUTPUT_FORMATS, type FormatId } from "../session/formats";
import { CtaButton, SecondaryButton } from "../theme/buttons";
import { headingStyle } from "../theme/headings";
import { useTheme } from "../theme/ThemeProvider";
import type { ThemeTokens } from "../theme/tokens";
import { OptionPills, ProgressRow } from "../widgets/controls";
import { PlatformBadge } from "../widgets/PlatformBadge";
import { formatDateTime } from "../widgets/text";
import { formatSpan } from "./clipBlocks";
import { MAIN_THUMB, smallThumbSize, type ThumbnailSlot } from "./queueThumbnails";
import {
  type ClipRenderStatus,
  type ExistingExports,
  outputStatus,
  outputStatusText,
  overallProgress,
  renderButtonLabel,
  renderKey,
  summariseSelection,
} from "./renderQueue";
import { videoStill } from "../shared/video";
import { releaseCanvas } from "../shared/drawing";
import { logWarn } from "../media/log";

export type Quality = "draft" | "standard" | "high";
export type ResolutionCap = "source" | "1080p" | "720p";
const QUALITIES: { value: Quality; label: string }[] = [
  { value: "draft", label: "Draft" },
  { value: "standard", label: "Standard" },
  { value: "high", label: "High" },
];
const CAPS: { value: ResolutionCap; label: string }[] = [
  { value: "source", label: "Source" },
  { value: "1080p", label: "1080p" },
  { value: "720p", label: "720p" },
];

export interface QueueClip {
  index: number;
  startSec: number;
  endSec: number;
  durationSec: number;
  words: readonly { text: string; deleted?: boolean }[];
  renderStatus?: ClipRenderStatus;
}

export interface ExportCard {
  id: string;
  clipIndex: number;
  formatId: string;
  platform: string;
  label: string;
  width: number;
  height: number;
  fileSize: number;
  exportedAt: string;
  previewUrl: string;
  isMissing?: boolean;
  registrationPending?: boolean;
}

export interface RenderQueueViewProps {
  clips: readonly QueueClip[];
  selection: ReadonlyMap<number, readonly FormatId[]>;
  existing: ExistingExports;
  skipExisting: boolean;
  onSkipExistingChange(on: boolean): void;
  quality: Quality;
  onQualityChange(q: Quality): void;
  resolutionCap: ResolutionCap;
  onResolutionCapChange(c: ResolutionCap): void;
  onToggleClipFormat(clipIndex: number, formatId: FormatId): void;
  onSetFormatForAllClips(formatId: FormatId, on: boolean): void;
  onSetAllFormatsForClip(clipIndex: number, on: boolean): void;
  onRender(): void;
  rendering: boolean;
  progress: Readonly<Record<string, number | null>>;
  stageMessage?: string;
  // The failure's own text under the heading of a failed run.
  errorText?: string | null;
  onStop(): void;
  onContinue(): void;
  onRenderFromScratch(): void;
  results: readonly ExportCard[];
  exportCount: number;
  onShowExports(): void;
  // Row thumbnails: rows are watched for visibility, canvases are drawn into.
  thumbnails?: {
    observe(clipIndex: number, row: HTMLElement | null): void;
    register(clipIndex: number, slot: ThumbnailSlot, canvas: HTMLCanvasElement | null): void;
  } | null;
}

const transcriptText = (c: QueueClip) =>
  c.words
    .filter((w) => !w.deleted)
    .map((w) => w.text)
    .join(" ")
    .trim();

function formatBytes(n: number): string {
  if (!(n > 0)) return "0 B";
  const units = ["B", "KB", "MB", "GB"];
  const i = Math.min(units.length - 1, Math.floor(Math.log(n) / Math.log(1024)));
  return `${(n / 1024 ** i).toFixed(i === 0 ? 0 : 1)} ${units[i]}`;
}

// A labelled check box of the interface; `mixed` shows the indeterminate
// mark and sets the box's own indeterminate state.
function FormatBox({
  state,
  label,
  onChange,
  danger = false,
  title,
  struck = false,
  tag,
}: {
  state: "on" | "off" | "mixed";
  label: string;
  onChange(on: boolean): void;
  danger?: boolean;
  title?: string;
  struck?: boolean;
  tag?: ReactNode;
}) {
  const { theme } = useTheme();
  const ref = useRef<HTMLLabelElement>(null);
  useEffect(() => {
    const input = ref.current?.querySelector("input");
    if (input) input.indeterminate = state === "mixed";
  }, [state]);
  return (
    <FormControlLabel
      ref={ref}
      title={title}
      sx={{
        mr: 1.5,
        ml: 0,
        whiteSpace: "nowrap",
        color: danger ? theme.status.danger : theme.text.primary,
        opacity: struck ? 0.6 : 1,
        "& .MuiFormControlLabel-label": { fontSize: 14, textDecoration: struck ? "line-through" : undefined },
      }}
      control={
        <Checkbox
          size="small"
          checked={state === "on"}
          indeterminate={state === "mixed"}
          onChange={(e) => onChange(e.target.checked)}
          sx={{ p: 0.5, color: danger ? theme.status.danger : theme.text.muted }}
        />
      }
      label={
        <>
          {label}
          {tag}
        </>
      }
    />
  );
}

// A card of the queue: the interface's card colour and border.
const cardSx = (theme: ThemeTokens) => ({
  background: theme.background.card,
  border: `1px solid ${theme.border.secondary}`,
  borderRadius: "12px",
  p: 1.5,
  mb: 1.25,
  color: theme.text.primary,
});

function Heading({ children }: { children: ReactNode }) {
  const { theme } = useTheme();
  return <h2 style={headingStyle("secondary", theme)}>{children}</h2>;
}

function Muted({ children, ...rest }: { children: ReactNode } & Record<string, unknown>) {
  const { theme } = useTheme();
  return (
    <Typography variant="body2" {...rest} sx={{ color: theme.text.muted, my: 0.5 }}>
      {children}
    </Typography>
  );
}

export function RenderQueueView(p: RenderQueueViewProps) {
  const { theme } = useTheme();
  const clipIndices = useMemo(() => p.clips.map((c) => c.index), [p.clips]);
  const summary = useMemo(
    () => summariseSelection(clipIndices, p.selection, p.existing, p.skipExisting),
    [clipIndices, p.selection, p.existing, p.skipExisting],
  );
  const button = renderButtonLabel(summary, p.skipExisting, p.rendering);
  const selectedKeys = p.clips.flatMap((c) =>
    OUTPUT_FORMATS.filter((f) => p.selection.get(c.index)?.includes(f.id)).map((f) => renderKey(c.index, f.id)),
  );
  const unfinished = selectedKeys.some((k) => k in p.progress && p.progress[k] !== 1);
  const showProgress = p.rendering || unfinished;

  if (showProgress) return <ProgressView {...p} keys={selectedKeys} />;
  return (
    <Box component="section" aria-label="Render queue" sx={{ p: 2, color: theme.text.primary }}>
      <Stack direction="row" spacing={1.5} sx={{ alignItems: "center" }}>
        <Box sx={{ flex: 1 }}>
          <Heading>Render queue</Heading>
          <Muted>Choose which formats to render for each clip.</Muted>
        </Box>
        {(p.exportCount > 0 || p.rendering) && (
          <SecondaryButton onClick={p.onShowExports}>
            {p.exportCount > 0 ? `Your exports (${p.exportCount})` : "Your exports"}
          </SecondaryButton>
        )}
        <CtaButton compact disabled={button.disabled} onClick={p.onRender}>
          {button.text}
        </CtaButton>
      </Stack>
      <Box
        role="group"
        aria-label="All clips"
        sx={{ my: 1.5, display: "flex", flexWrap: "wrap", alignItems: "center", gap: 0.5 }}
      >
        <Typography variant="subtitle2" component="strong" sx={{ mr: 1 }}>
          All clips
        </Typography>
        {OUTPUT_FORMATS.map((f) => {
          const s = summary.perFormat.get(f.id)!;
          return (
            <FormatBox
              key={f.id}
              state={s.header}
              label={f.label}
              danger={s.exportedEverywhere}
              title={s.exportedEverywhere ? "Already exported for every selected clip" : undefined}
              onChange={(on) => p.onSetFormatForAllClips(f.id, on)}
            />
          );
        })}
      </Box>
      <Stack direction="row" useFlexGap spacing={3} sx={{ flexWrap: "wrap", alignItems: "center", mb: 1.5 }}>
        <Stack direction="row" spacing={1} sx={{ alignItems: "center" }}>
          <Typography variant="subtitle2" component="strong">
            Duplicates
          </Typography>
          <FormatBox
            state={p.skipExisting ? "on" : "off"}
            label="Skip already exported"
            onChange={p.onSkipExistingChange}
          />
        </Stack>
        <Choice label="Quality" options={QUALITIES} value={p.quality} onChange={p.onQualityChange} />
        <Choice label="Resolution cap" options={CAPS} value={p.resolutionCap} onChange={p.onResolutionCapChange} />
      </Stack>
      {p.clips.map((c) => {
        const chosen = p.selection.get(c.index) ?? [];
        const text = transcriptText(c);
        const all = chosen.length === OUTPUT_FORMATS.length;
        return (
          <Box
            component="article"
            key={c.index}
            data-clip-index={c.index}
            ref={(el: HTMLElement | null) => p.thumbnails?.observe(c.index, el)}
            sx={cardSx(theme)}
          >
            {p.thumbnails && (
              <div data-thumbnails style={{ display: "flex", gap: 6, alignItems: "flex-end", marginBottom: 8 }}>
                {OUTPUT_FORMATS.some((f) => f.aspectId === "9-16" && chosen.includes(f.id)) && (
                  <canvas
                    data-thumb="main"
                    width={MAIN_THUMB.width * 2}
                    height={MAIN_THUMB.height * 2}
                    ref={(el) => p.thumbnails?.register(c.index, "main", el)}
                    style={{ width: MAIN_THUMB.width, height: MAIN_THUMB.height, borderRadius: 8, background: "#111" }}
                  />
                )}
                {OUTPUT_FORMATS.filter((f) => f.aspectId !== "9-16" && chosen.includes(f.id)).map((f) => {
                  const size = smallThumbSize(f.id);
                  return (
                    <canvas
                      key={f.id}
                      data-thumb={f.id}
                      width={size.width * 2}
                      height={size.height * 2}
                      ref={(el) => p.thumbnails?.register(c.index, f.id, el)}
                      style={{ width: size.width, height: size.height, borderRadius: 6, background: "#111" }}
                    />
                  );
                })}
              </div>
            )}
            <Stack direction="row" spacing={1.25} sx={{ alignItems: "center" }}>
              <Typography variant="subtitle2" component="strong">
                Clip {c.index + 1}
              </Typography>
              <Typography variant="body2" component="span" sx={{ color: theme.text.muted }}>
                {formatSpan(c.startSec, c.endSec)}
              </Typography>
              <Typography variant="body2" component="span" sx={{ color: theme.text.muted }}>
                {Math.round(c.durationSec)}s
              </Typography>
              {chosen.length === 0 && (
                <Typography variant="caption" component="span" data-skipped="true" sx={{ color: theme.status.warning }}>
                  Skipped
                </Typography>
              )}
              <span style={{ flex: 1 }} />
              <SecondaryButton disabled={all} onClick={() => p.onSetAllFormatsForClip(c.index, true)}>
                Select all
              </SecondaryButton>
              <SecondaryButton disabled={chosen.length === 0} onClick={() => p.onSetAllFormatsForClip(c.index, false)}>
                Deselect all
              </SecondaryButton>
            </Stack>
            <Typography
              variant="body2"
              sx={{
                display: "-webkit-box",
                WebkitLineClamp: 4,
                WebkitBoxOrient: "vertical",
                overflow: "hidden",
                my: 0.75,
                color: theme.text.secondary,
              }}
            >
              {text || "No transcript for this clip."}
            </Typography>
            <Box sx={{ display: "flex", flexWrap: "wrap", gap: 0.5 }}>
              {OUTPUT_FORMATS.map((f) => {
                const at = p.existing.get(c.index)?.get(f.id);
                const on = chosen.includes(f.id);
                const skipped = at !== undefined && on && p.skipExisting;
                return (
                  <FormatBox
                    key={f.id}
                    state={on ? "on" : "off"}
                    label={f.label}
                    danger={!!at}
                    struck={skipped}
                    title={at ? `Exported ${formatDateTime(at)}${skipped ? " · will be skipped" : ""}` : undefined}
                    onChange={() => p.onToggleClipFormat(c.index, f.id)}
                    tag={
                      at && (
                        <Box
                          component="span"
                          sx={{
                            ml: 0.5,
                            fontSize: 11,
                            border: "1px solid currentColor",
                            borderRadius: "6px",
                            px: 0.5,
                          }}
                        >
                          Exported
                        </Box>
                      )
                    }
                  />
                );
              })}
            </Box>
          </Box>
        );
      })}
      {p.results.length > 0 && <ResultCards results={p.results} />}
    </Box>
  );
}

function Choice<T extends string>({
  label,
  options,
  value,
  onChange,
}: {
  label: string;
  options: { value: T; label: string }[];
  value: T;
  onChange(v: T): void;
}) {
  return (
    <Stack direction="row" spacing={1} role="group" aria-label={label} sx={{ alignItems: "center" }}>
      <Typography variant="subtitle2" component="strong">
        {label}
      </Typography>
      <OptionPills options={options} value={value} onChange={onChange} />
    </Stack>
  );
}

function Ring({ value }: { value: number }) {
  const { theme } = useTheme();
  const r = (20 - 2.5) / 2;
  const c = 2 * Math.PI * r;
  return (
    <svg width={20} height={20} viewBox="0 0 20 20" aria-hidden="true">
      <circle cx={10} cy={10} r={r} fill="none" stroke={theme.border.primary} strokeWidth={2.5} />
      <circle
        cx={10}
        cy={10}
        r={r}
        fill="none"
        stroke={theme.purple.medium}
        strokeWidth={2.5}
        strokeDasharray={`${c * value} ${c}`}
        transform="rotate(-90 10 10)"
      />
    </svg>
  );
}

function ProgressView(p: RenderQueueViewProps & { keys: string[] }) {
  const { theme } = useTheme();
  const done = p.keys.filter((k) => p.progress[k] === 1).length;
  const overall = overallProgress(p.keys, p.progress);
  const remaining = done < p.keys.length;
  return (
    <Box component="section" aria-label="Render progress" sx={{ p: 2, color: theme.text.primary }}>
      <Heading>{p.stageMessage || "Rendering…"}</Heading>
      {!p.rendering && p.errorText && (
        <Typography variant="body2" data-error sx={{ color: theme.status.danger, mt: 0.5 }}>
          {p.errorText}
        </Typography>
      )}
      <Muted>
        {done} of {p.keys.length} {p.keys.length === 1 ? "export" : "exports"} complete
      </Muted>
      <Stack direction="row" spacing={1} sx={{ my: 1 }}>
        {p.rendering ? (
          <SecondaryButton tone="danger" onClick={p.onStop}>
            Stop
          </SecondaryButton>
        ) : (
          remaining && (
            <>
              <CtaButton compact onClick={p.onContinue}>
                Continue
              </CtaButton>
              <SecondaryButton onClick={p.onRenderFromScratch}>Render from scratch</SecondaryButton>
            </>
          )
        )}
      </Stack>
      <Box sx={{ my: 1.5 }}>
        <ProgressRow label="Overall progress" value={overall} />
      </Box>
      {p.clips.map((c) => {
        const own = OUTPUT_FORMATS.filter((f) => p.selection.get(c.index)?.includes(f.id));
        if (own.length === 0) return null;
        const results = p.results.filter((r) => r.clipIndex === c.index);
        if (c.renderStatus === "done" && results.length > 0) return <ResultCards key={c.index} results={results} />;
        return own.map((f) => {
          const v = p.progress[renderKey(c.index, f.id)];
          const status = outputStatus(c.renderStatus, v);
          return (
            <Stack
              key={f.id}
              direction="row"
              spacing={1}
              data-output={renderKey(c.index, f.id)}
              data-status={status}
              sx={{ alignItems: "center", py: 0.75, borderBottom: `1px solid ${theme.border.secondary}` }}
            >
              {status === "rendering" ? (
                <Ring value={v ?? 0} />
              ) : (
                <Box
                  component="span"
                  sx={{
                    width: 20,
                    textAlign: "center",
                    color:
                      status === "done" ? theme.status.success : status === "error" ? theme.status.danger : undefined,
                  }}
                >
                  {status === "done" ? "✓" : status === "error" ? "!" : "•"}
                </Box>
              )}
              <PlatformBadge platform={f.platform} size={24} />
              <Typography variant="subtitle2" component="strong">
                {f.label}
              </Typography>
              <Typography variant="body2" component="span" sx={{ color: theme.text.muted }}>
                Clip {c.index + 1} · {formatSpan(c.startSec, c.endSec)}
              </Typography>
              <Typography variant="body2" component="span" sx={{ ml: "auto !important" }}>
                {outputStatusText(status, v)}
              </Typography>
            </Stack>
          );
        });
      })}
    </Box>
  );
}

// A result card's picture: the export's frame at 0.1 s at the format's
// preview size, 144 pixels high and at most the card's width, drawn once
// into a canvas. A card holds no player: a list of them would keep a
// decoder and its buffers for every export, and the web view leaves the
// media pipelines of players mounted and dropped as the list updates.
const STILL_HEIGHT = 144;
const STILL_MAX_WIDTH = 204;
function ExportStill({ url, width, height }: { url: string; width: number; height: number }) {
  const ref = useRef<HTMLCanvasElement>(null);
  const aspect = width > 0 && height > 0 ? width / height : 16 / 9;
  const shown = {
    width: Math.round(Math.min(STILL_MAX_WIDTH, STILL_HEIGHT * aspect)),
    height: Math.round(Math.min(STILL_HEIGHT, STILL_MAX_WIDTH / aspect)),
  };
  useEffect(() => {
    const canvas = ref.current;
    if (!canvas || !url) return;
    let live = true;
    const scale = Math.min(2, Math.max(1, window.devicePixelRatio || 1));
    videoStill(url, 0.1, Math.round(shown.width * scale), Math.round(shown.height * scale)).then(
      (still) => {
        if (!live || !still || !still.width) return;
        canvas.width = still.width;
        canvas.height = still.height;
        canvas.getContext("2d")?.drawImage(still, 0, 0);
      },
      (error: unknown) => logWarn("result card picture failed", String(error)),
    );
    return () => {
      live = false;
      releaseCanvas(canvas);
    };
  }, [url, shown.width, shown.height]);
  return (
    <canvas
      ref={ref}
      data-export-still=""
      width={0}
      height={0}
      style={{ width: shown.width, height: shown.height, cursor: url ? "pointer" : undefined }}
    />
  );
}

export function ResultCards({ results }: { results: readonly ExportCard[] }) {
  const { theme } = useTheme();
  const sorted = [...results].sort((a, b) => (a.exportedAt < b.exportedAt ? 1 : -1));
  return (
    <Box sx={{ display: "flex", flexWrap: "wrap", gap: 1.5 }}>
      {sorted.map((r) => (
        <Box component="article" key={r.id} data-export-id={r.id} sx={{ ...cardSx(theme), p: 1, mb: 0, width: 220 }}>
          <div
            style={{
              height: 144,
              display: "flex",
              alignItems: "center",
              justifyContent: "center",
              background: "#111",
              color: "#ccc",
              borderRadius: 8,
            }}
          >
            {r.isMissing ? "Lost media" : <ExportStill url={r.previewUrl} width={r.width} height={r.height} />}
          </div>
          <Stack direction="row" spacing={0.75} sx={{ mt: 0.75, alignItems: "center" }}>
            <PlatformBadge platform={r.platform} size={24} />
            <Typography variant="subtitle2" component="strong">
              {r.label}
            </Typography>
          </Stack>
          <Typography variant="body2" sx={{ color: theme.text.secondary }}>
            Clip {r.clipIndex + 1}
            {r.isMissing ? " · Lost media" : ` · ${r.width}×${r.height} · ${formatBytes(r.fileSize)}`}
          </Typography>
          <Typography variant="caption" sx={{ color: theme.text.muted }}>
            Exported {formatDateTime(r.exportedAt)}
          </Typography>
          {r.registrationPending && (
            <Typography variant="caption" component="div" sx={{ color: theme.status.warning }}>
              Video saved. Export record pending; retry saving before closing.
            </Typography>
          )}
        </Box>
      ))}
    </Box>
  );
}

// The project's export history, or with `batch` the outputs of the run that
// just completed.
export function ExportsView({
  results,
  sourceName,
  onOpenFolder,
  onPublish,
  batch,
}: {
  results: readonly ExportCard[];
  sourceName?: string;
  onOpenFolder(): void;
  onPublish(): void;
  batch?: boolean;
}) {
  const { theme } = useTheme();
  const n = results.length;
  const title = batch ? "Render complete" : "Exports";
  const fallback = batch
    ? `${n} ${n === 1 ? "export" : "exports"} from this batch, saved to your project exports folder.`
    : "Rendered files are saved to your project exports folder.";
  return (
    <Box component="section" aria-label={title} sx={{ p: 2, color: theme.text.primary }}>
      <Heading>{title}</Heading>
      <Muted>
        {sourceName && n > 0
          ? `${n} ${n === 1 ? "file" : "files"} from ${sourceName}, saved to your project exports folder.`
          : fallback}
      </Muted>
      <Stack direction="row" spacing={1} sx={{ my: 1.5 }}>
        <SecondaryButton onClick={onOpenFolder}>Open folder</SecondaryButton>
        <CtaButton compact onClick={onPublish}>
          Publish
        </CtaButton>
      </Stack>
      <ResultCards results={results} />
    </Box>
  );
}
