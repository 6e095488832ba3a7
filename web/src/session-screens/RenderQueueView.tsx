// The render queue: formats per clip, options and the Render button; then
// one progress row per output while a run is on or outputs remain; then the
// finished exports.
import { useEffect, useMemo, useRef } from "react";
import { OUTPUT_FORMATS, type FormatId } from "../session/formats";
import { PlatformBadge } from "../widgets/PlatformBadge";
import { formatDate } from "../widgets/text";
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

export type Quality = "draft" | "standard" | "high";
export type ResolutionCap = "source" | "1080p" | "720p";
const QUALITIES: [Quality, string][] = [
  ["draft", "Draft"],
  ["standard", "Standard"],
  ["high", "High"],
];
const CAPS: [ResolutionCap, string][] = [
  ["source", "Source"],
  ["1080p", "1080p"],
  ["720p", "720p"],
];

export interface QueueClip {
  index: number;
  startSec: number;
  endSec: number;
  durationSec: number;
  words: { text: string; deleted?: boolean }[];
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

function TriStateBox({
  state,
  label,
  onChange,
  danger,
  title,
}: {
  state: "on" | "off" | "mixed";
  label: string;
  onChange(on: boolean): void;
  danger: boolean;
  title?: string;
}) {
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (ref.current) ref.current.indeterminate = state === "mixed";
  }, [state]);
  return (
    <label title={title} style={{ color: danger ? "#e5484d" : undefined, marginRight: 10, whiteSpace: "nowrap" }}>
      <input ref={ref} type="checkbox" checked={state === "on"} onChange={(e) => onChange(e.target.checked)} /> {label}
    </label>
  );
}

export function RenderQueueView(p: RenderQueueViewProps) {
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
    <section aria-label="Render queue" style={{ padding: 16 }}>
      <header style={{ display: "flex", alignItems: "center", gap: 12 }}>
        <div style={{ flex: 1 }}>
          <h2 style={{ margin: 0 }}>Render queue</h2>
          <p style={{ margin: "4px 0", opacity: 0.75 }}>Choose which formats to render for each clip.</p>
        </div>
        {(p.exportCount > 0 || p.rendering) && (
          <button type="button" onClick={p.onShowExports}>
            {p.exportCount > 0 ? `Your exports (${p.exportCount})` : "Your exports"}
          </button>
        )}
        <button type="button" disabled={button.disabled} onClick={p.onRender}>
          {button.text}
        </button>
      </header>
      <div
        role="group"
        aria-label="All clips"
        style={{ margin: "12px 0", display: "flex", flexWrap: "wrap", alignItems: "center", gap: 6 }}
      >
        <strong style={{ marginRight: 8 }}>All clips</strong>
        {OUTPUT_FORMATS.map((f) => {
          const s = summary.perFormat.get(f.id)!;
          return (
            <TriStateBox
              key={f.id}
              state={s.header}
              label={f.label}
              danger={s.exportedEverywhere}
              title={s.exportedEverywhere ? "Already exported for every selected clip" : undefined}
              onChange={(on) => p.onSetFormatForAllClips(f.id, on)}
            />
          );
        })}
      </div>
      <div style={{ display: "flex", gap: 24, flexWrap: "wrap", marginBottom: 12 }}>
        <label>
          <strong>Duplicates</strong>{" "}
          <input type="checkbox" checked={p.skipExisting} onChange={(e) => p.onSkipExistingChange(e.target.checked)} />{" "}
          Skip already exported
        </label>
        <Choice label="Quality" options={QUALITIES} value={p.quality} onChange={p.onQualityChange} />
        <Choice label="Resolution cap" options={CAPS} value={p.resolutionCap} onChange={p.onResolutionCapChange} />
      </div>
      {p.clips.map((c) => {
        const chosen = p.selection.get(c.index) ?? [];
        const text = transcriptText(c);
        const all = chosen.length === OUTPUT_FORMATS.length;
        return (
          <article
            key={c.index}
            data-clip-index={c.index}
            ref={(el) => p.thumbnails?.observe(c.index, el)}
            style={{ border: "1px solid rgba(128,128,128,0.35)", borderRadius: 12, padding: 12, marginBottom: 10 }}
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
            <div style={{ display: "flex", gap: 10, alignItems: "center" }}>
              <strong>Clip {c.index + 1}</strong>
              <span>{formatSpan(c.startSec, c.endSec)}</span>
              <span>{Math.round(c.durationSec)}s</span>
              {chosen.length === 0 && <span data-skipped="true">Skipped</span>}
              <span style={{ flex: 1 }} />
              <button type="button" disabled={all} onClick={() => p.onSetAllFormatsForClip(c.index, true)}>
                Select all
              </button>
              <button
                type="button"
                disabled={chosen.length === 0}
                onClick={() => p.onSetAllFormatsForClip(c.index, false)}
              >
                Deselect all
              </button>
            </div>
            <p
              style={{
                display: "-webkit-box",
                WebkitLineClamp: 4,
                WebkitBoxOrient: "vertical",
                overflow: "hidden",
                margin: "6px 0",
                opacity: 0.8,
              }}
            >
              {text || "No transcript for this clip."}
            </p>
            <div style={{ display: "flex", flexWrap: "wrap", gap: 8 }}>
              {OUTPUT_FORMATS.map((f) => {
                const at = p.existing.get(c.index)?.get(f.id);
                const on = chosen.includes(f.id);
                const skipped = at !== undefined && on && p.skipExisting;
                return (
                  <label
                    key={f.id}
                    title={
                      at ? `Exported ${new Date(at).toLocaleString()}${skipped ? " · will be skipped" : ""}` : undefined
                    }
                    style={{
                      color: at ? "#e5484d" : undefined,
                      textDecoration: skipped ? "line-through" : undefined,
                      opacity: skipped ? 0.6 : 1,
                    }}
                  >
                    <input type="checkbox" checked={on} onChange={() => p.onToggleClipFormat(c.index, f.id)} />{" "}
                    {f.label}
                    {at && (
                      <span
                        style={{
                          marginLeft: 4,
                          fontSize: 11,
                          border: "1px solid currentColor",
                          borderRadius: 6,
                          padding: "0 4px",
                        }}
                      >
                        Exported
                      </span>
                    )}
                  </label>
                );
              })}
            </div>
          </article>
        );
      })}
      {p.results.length > 0 && <ResultCards results={p.results} />}
    </section>
  );
}

function Choice<T extends string>({
  label,
  options,
  value,
  onChange,
}: {
  label: string;
  options: [T, string][];
  value: T;
  onChange(v: T): void;
}) {
  return (
    <div role="radiogroup" aria-label={label} style={{ display: "flex", gap: 4, alignItems: "center" }}>
      <strong style={{ marginRight: 4 }}>{label}</strong>
      {options.map(([id, text]) => (
        <button
          key={id}
          type="button"
          role="radio"
          aria-checked={value === id}
          onClick={() => onChange(id)}
          style={{ fontWeight: value === id ? 700 : 400 }}
        >
          {text}
        </button>
      ))}
    </div>
  );
}

function Ring({ value }: { value: number }) {
  const r = (20 - 2.5) / 2;
  const c = 2 * Math.PI * r;
  return (
    <svg width={20} height={20} viewBox="0 0 20 20" aria-hidden="true">
      <circle cx={10} cy={10} r={r} fill="none" stroke="rgba(128,128,128,0.3)" strokeWidth={2.5} />
      <circle
        cx={10}
        cy={10}
        r={r}
        fill="none"
        stroke="#4a8cff"
        strokeWidth={2.5}
        strokeDasharray={`${c * value} ${c}`}
        transform="rotate(-90 10 10)"
      />
    </svg>
  );
}

function ProgressView(p: RenderQueueViewProps & { keys: string[] }) {
  const done = p.keys.filter((k) => p.progress[k] === 1).length;
  const overall = overallProgress(p.keys, p.progress);
  const remaining = done < p.keys.length;
  return (
    <section aria-label="Render progress" style={{ padding: 16 }}>
      <h2 style={{ margin: 0 }}>{p.stageMessage || "Rendering…"}</h2>
      <p>
        {done} of {p.keys.length} {p.keys.length === 1 ? "export" : "exports"} complete
      </p>
      <div style={{ display: "flex", gap: 8 }}>
        {p.rendering ? (
          <button type="button" onClick={p.onStop}>
            Stop
          </button>
        ) : (
          remaining && (
            <>
              <button type="button" onClick={p.onContinue}>
                Continue
              </button>
              <button type="button" onClick={p.onRenderFromScratch}>
                Render from scratch
              </button>
            </>
          )
        )}
      </div>
      <div style={{ margin: "12px 0" }}>
        <div>Overall progress</div>
        <div
          role="progressbar"
          aria-label="Overall progress"
          aria-valuenow={Math.round(overall * 100)}
          aria-valuemin={0}
          aria-valuemax={100}
          style={{ height: 8, background: "rgba(128,128,128,0.25)", borderRadius: 4 }}
        >
          <div style={{ width: `${overall * 100}%`, height: "100%", background: "#4a8cff", borderRadius: 4 }} />
        </div>
      </div>
      {p.clips.map((c) => {
        const own = OUTPUT_FORMATS.filter((f) => p.selection.get(c.index)?.includes(f.id));
        if (own.length === 0) return null;
        const results = p.results.filter((r) => r.clipIndex === c.index);
        if (c.renderStatus === "done" && results.length > 0) return <ResultCards key={c.index} results={results} />;
        return own.map((f) => {
          const v = p.progress[renderKey(c.index, f.id)];
          const status = outputStatus(c.renderStatus, v);
          return (
            <div
              key={f.id}
              data-output={renderKey(c.index, f.id)}
              data-status={status}
              style={{ display: "flex", gap: 8, alignItems: "center", padding: "6px 0" }}
            >
              {status === "rendering" ? (
                <Ring value={v ?? 0} />
              ) : (
                <span style={{ width: 20, textAlign: "center" }}>
                  {status === "done" ? "✓" : status === "error" ? "!" : "•"}
                </span>
              )}
              <PlatformBadge platform={f.platform} size={24} />
              <strong>{f.label}</strong>
              <span>
                Clip {c.index + 1} · {formatSpan(c.startSec, c.endSec)}
              </span>
              <span style={{ marginLeft: "auto" }}>{outputStatusText(status, v)}</span>
            </div>
          );
        });
      })}
    </section>
  );
}

export function ResultCards({ results }: { results: readonly ExportCard[] }) {
  const sorted = [...results].sort((a, b) => (a.exportedAt < b.exportedAt ? 1 : -1));
  return (
    <div style={{ display: "flex", flexWrap: "wrap", gap: 12 }}>
      {sorted.map((r) => (
        <article
          key={r.id}
          data-export-id={r.id}
          style={{ border: "1px solid rgba(128,128,128,0.35)", borderRadius: 12, padding: 8, width: 220 }}
        >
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
            {r.isMissing ? (
              "Lost media"
            ) : (
              <video
                muted
                preload="metadata"
                src={r.previewUrl ? `${r.previewUrl}#t=0.1` : undefined}
                style={{ maxHeight: 144, maxWidth: "100%" }}
              />
            )}
          </div>
          <div style={{ marginTop: 6, display: "flex", gap: 6, alignItems: "center" }}>
            <PlatformBadge platform={r.platform} size={24} />
            <strong>{r.label}</strong>
          </div>
          <div>
            Clip {r.clipIndex + 1}
            {r.isMissing ? " · Lost media" : ` · ${r.width}×${r.height} · ${formatBytes(r.fileSize)}`}
          </div>
          <div>Exported {formatDate(r.exportedAt)}</div>
          {r.registrationPending && (
            <div style={{ color: "#e5a000" }}>Video saved. Export record pending; retry saving before closing.</div>
          )}
        </article>
      ))}
    </div>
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
  const n = results.length;
  const title = batch ? "Render complete" : "Exports";
  const fallback = batch
    ? `${n} ${n === 1 ? "export" : "exports"} from this batch, saved to your project exports folder.`
    : "Rendered files are saved to your project exports folder.";
  return (
    <section aria-label={title} style={{ padding: 16 }}>
      <h2 style={{ margin: 0 }}>{title}</h2>
      <p>
        {sourceName && n > 0
          ? `${n} ${n === 1 ? "file" : "files"} from ${sourceName}, saved to your project exports folder.`
          : fallback}
      </p>
      <div style={{ display: "flex", gap: 8, marginBottom: 12 }}>
        <button type="button" onClick={onOpenFolder}>
          Open folder
        </button>
        <button type="button" onClick={onPublish}>
          Publish
        </button>
      </div>
      <ResultCards results={results} />
    </section>
  );
}
