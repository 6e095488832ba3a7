// The caption and branding drawer beside the preview: two tab buttons at the
// right edge, and a non-modal drawer with the panel of the active tab.
import { useEffect, useRef, useState } from "react";
import { captionPresets, type CaptionPreset } from "../captions/presets";
import { drawCaptionGroups } from "../captions/renderer";
import { groupCaptionWords } from "../captions/words";
import type { Settings } from "../session/settings";

export type DrawerPanel = "captions" | "branding";
const PANELS: { id: DrawerPanel; label: string }[] = [
  { id: "captions", label: "Captions" },
  { id: "branding", label: "Branding" },
];

export interface SettingsDrawerProps {
  panel: DrawerPanel | null;
  onPanelChange(panel: DrawerPanel | null): void;
  settings: Settings;
  updateSettings(patch: (s: Settings) => Settings): void;
  previewVisible: boolean;
  // The system dialog for one image in the desktop build; absent elsewhere.
  pickImagePath?: () => Promise<string | null>;
  logoMissing?: boolean;
  openExternal?: (url: string) => void;
}

export const SAMPLE_WORDS = ["This", "is", "a", "bold", "caption", "template."].map((text, i) => ({
  text,
  start: i * 0.58,
  end: (i + 1) * 0.58,
}));
const LOOP_SEC = 3.5;
const SAMPLE_FPS = 24;
export const stillTime = (p: CaptionPreset): number => (p.renderer === "podcast" ? 3.2 : 1.35);

function PresetSample({ preset, animate }: { preset: CaptionPreset; animate: boolean }) {
  const ref = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const canvas = ref.current;
    const ctx = canvas?.getContext("2d");
    if (!canvas || !ctx) return;
    const groups = groupCaptionWords(SAMPLE_WORDS, Math.min(6, preset.wordsPerGroup));
    const override = { anchorY: 0.5, fontSizeRatio: 0.46, lineHeightRatio: 1, maxWidthRatio: 0.94 };
    const draw = (t: number) => {
      ctx.clearRect(0, 0, canvas.width, canvas.height);
      drawCaptionGroups(ctx, groups, t, canvas.width, canvas.height, preset.id, override);
    };
    const still =
      !animate || (typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches);
    if (still) {
      draw(stillTime(preset));
      return;
    }
    const started = performance.now();
    const timer = setInterval(() => draw(((performance.now() - started) / 1000) % LOOP_SEC), 1000 / SAMPLE_FPS);
    return () => clearInterval(timer);
  }, [preset, animate]);
  return <canvas ref={ref} width={960} height={180} style={{ width: "100%", display: "block" }} />;
}

const POSITIONS: [Settings["captions"]["position"], string, number][] = [
  ["top", "Top", 23],
  ["center", "Center", 48],
  ["bottom", "Bottom", 73],
];
const SIZES: [Settings["captions"]["size"], string, number][] = [
  ["extra-small", "Extra small", 13],
  ["small", "Small", 18],
  ["medium", "Medium", 26],
  ["large", "Large", 36],
];

function CaptionsPanel({ settings, updateSettings }: Pick<SettingsDrawerProps, "settings" | "updateSettings">) {
  const c = settings.captions;
  const [hovered, setHovered] = useState<string | null>(null);
  const setCaptions = (patch: Partial<Settings["captions"]>) =>
    updateSettings((s) => ({ ...s, captions: { ...s.captions, ...patch } }));
  return (
    <div>
      <h3>Presets</h3>
      <div role="listbox" aria-label="Presets" style={{ maxHeight: 360, overflowY: "auto", display: "grid", gap: 8 }}>
        <button
          type="button"
          role="option"
          aria-selected={!c.enabled}
          aria-label="Disable captions"
          onClick={() => setCaptions({ enabled: false })}
        >
          None
        </button>
        {captionPresets.map((p) => {
          const chosen = c.enabled && c.presetId === p.id;
          return (
            <button
              key={p.id}
              type="button"
              role="option"
              aria-selected={chosen}
              aria-label={`Use ${p.label} caption preset`}
              onClick={() => setCaptions({ enabled: true, presetId: p.id })}
              onMouseEnter={() => setHovered(p.id)}
              onMouseLeave={() => setHovered((h) => (h === p.id ? null : h))}
              style={{
                padding: 0,
                background: "#111",
                border: chosen ? "2px solid #4a8cff" : "1px solid #333",
                borderRadius: 10,
              }}
            >
              <PresetSample preset={p} animate={chosen || hovered === p.id} />
            </button>
          );
        })}
      </div>
      <h3>Position</h3>
      <div role="group" aria-label="Position" style={{ display: "flex", gap: 6 }}>
        {POSITIONS.map(([id, label, y]) => (
          <button key={id} type="button" aria-pressed={c.position === id} onClick={() => setCaptions({ position: id })}>
            <svg width={24} height={40} viewBox="0 0 54 96" aria-hidden="true">
              <rect x={1} y={1} width={52} height={94} rx={8} fill="none" stroke="currentColor" />
              <rect x={8} y={y} width={38} height={8} rx={3} fill="currentColor" />
            </svg>
            <div>{label}</div>
          </button>
        ))}
      </div>
      <h3>Size</h3>
      <div role="group" aria-label="Size" style={{ display: "flex", gap: 6 }}>
        {SIZES.map(([id, label, px]) => (
          <button key={id} type="button" aria-pressed={c.size === id} onClick={() => setCaptions({ size: id })}>
            <div style={{ fontSize: px, lineHeight: 1.1 }}>Aa</div>
            <div>{label}</div>
          </button>
        ))}
      </div>
      <h3>Word amount</h3>
      <div role="group" aria-label="Word amount" style={{ display: "flex", gap: 6 }}>
        {[1, 2, 3, 4, 5].map((n) => (
          <button
            key={n}
            type="button"
            aria-pressed={c.wordsPerGroup === n}
            aria-label={n === 1 ? "1 word per caption" : `${n} words per caption`}
            onClick={() => setCaptions({ wordsPerGroup: n })}
          >
            {n}
          </button>
        ))}
      </div>
    </div>
  );
}

const pct = (v: number) => Math.round(v * 100);

function BrandingPanel({
  settings,
  updateSettings,
  pickImagePath,
  logoMissing,
  openExternal,
}: Omit<SettingsDrawerProps, "panel" | "onPanelChange" | "previewVisible">) {
  const b = settings.branding;
  const set = (patch: Partial<Settings["branding"]>) =>
    updateSettings((s) => ({ ...s, branding: { ...s.branding, ...patch } }));
  const fileInput = useRef<HTMLInputElement>(null);
  const choose = async () => {
    if (pickImagePath) {
      const path = await pickImagePath();
      if (path) set({ imagePath: path });
    } else fileInput.current?.click();
  };
  const remove = () => {
    if (b.imagePath?.startsWith("blob:")) URL.revokeObjectURL(b.imagePath);
    set({ imagePath: null });
  };
  const slider = (label: string, key: "offsetX" | "offsetY" | "logoWidthRatio" | "opacity", min = 0, max = 1) => (
    <label style={{ display: "block", margin: "6px 0" }}>
      {label} {pct(b[key])}%
      <input
        type="range"
        aria-label={label}
        min={pct(min)}
        max={pct(max)}
        step={1}
        value={pct(b[key])}
        onChange={(e) => set({ [key]: Number(e.target.value) / 100 })}
        style={{ width: "100%" }}
      />
    </label>
  );
  const link = (text: string, url: string) => (
    <a
      href={url}
      onClick={(e) => {
        e.preventDefault();
        (openExternal ?? ((u) => window.open(u, "_blank", "noopener,noreferrer")))(url);
      }}
    >
      {text}
    </a>
  );
  return (
    <div>
      <h3>Type</h3>
      <div role="group" aria-label="Branding type" style={{ display: "flex", gap: 6 }}>
        {(
          [
            ["logo", "Logo"],
            ["text", "Text"],
            ["off", "Off"],
          ] as const
        ).map(([id, label]) => (
          <button key={id} type="button" aria-pressed={b.kind === id} onClick={() => set({ kind: id })}>
            {label}
          </button>
        ))}
      </div>
      {b.kind === "off" && <p>Branding is turned off. Exported clips will not include a logo or text overlay.</p>}
      {b.kind === "logo" && (
        <div>
          <h3>Logo</h3>
          <button type="button" onClick={() => void choose()}>
            Choose image
          </button>{" "}
          {b.imagePath && (
            <button type="button" onClick={remove}>
              Remove
            </button>
          )}
          <input
            ref={fileInput}
            type="file"
            accept="image/png,image/jpeg,image/webp"
            hidden
            onChange={(e) => {
              const f = e.target.files?.[0];
              if (f) set({ imagePath: URL.createObjectURL(f) });
              e.target.value = "";
            }}
          />
          <p data-logo-line>
            {logoMissing
              ? "Logo missing: pick the image again."
              : b.imagePath
                ? (b.imagePath.split(/[\\/]/).pop() ?? b.imagePath)
                : "No logo selected"}
          </p>
          <p style={{ fontSize: 12, opacity: 0.75 }}>
            PNG, JPG, or WebP. PNG and WebP keep transparency. Ask {link("ChatGPT", "https://chatgpt.com/")} to make a
            transparent PNG, or use an {link("online background remover", "https://www.remove.bg/")}.
          </p>
        </div>
      )}
      {b.kind === "text" && (
        <label style={{ display: "block" }}>
          <h3>Text</h3>
          <input
            type="text"
            placeholder="White overlay text"
            value={b.text}
            onChange={(e) => set({ text: e.target.value })}
          />
        </label>
      )}
      {b.kind !== "off" && (
        <>
          {slider("Horizontal", "offsetX")}
          {slider("Vertical", "offsetY")}
          {slider("Size", "logoWidthRatio", 0.1, 0.4)}
          {slider("Opacity", "opacity")}
        </>
      )}
    </div>
  );
}

export function SettingsDrawer(props: SettingsDrawerProps) {
  const { panel, onPanelChange, previewVisible } = props;
  // Closing the drawer gives the focus back to the tab of its panel.
  const tabs = useRef(new Map<DrawerPanel, HTMLButtonElement>());
  // Leaving the preview closes the drawer; it stays closed on return.
  useEffect(() => {
    if (!previewVisible && panel !== null) onPanelChange(null);
  }, [previewVisible, panel, onPanelChange]);
  if (!previewVisible) return null;
  const title = PANELS.find((p) => p.id === panel)?.label ?? "Captions";
  return (
    <>
      <div
        style={{
          position: "fixed",
          right: 0,
          top: "50%",
          transform: "translateY(-50%)",
          display: "flex",
          flexDirection: "column",
          gap: 6,
          zIndex: 11,
        }}
      >
        {PANELS.map((p) => (
          <button
            key={p.id}
            ref={(el) => void (el ? tabs.current.set(p.id, el) : tabs.current.delete(p.id))}
            type="button"
            aria-label={p.label}
            aria-pressed={panel === p.id}
            onClick={() => onPanelChange(p.id)}
            style={{ width: 52, height: 52 }}
          >
            {p.id === "captions" ? "CC" : "◎"}
          </button>
        ))}
      </div>
      {panel && (
        <aside
          id="trovel-settings-drawer"
          aria-label={title}
          style={{
            position: "fixed",
            top: 0,
            bottom: 0,
            left: "42%",
            right: 0,
            overflowY: "auto",
            background: "var(--hx-surface, #15171b)",
            padding: 16,
            zIndex: 10,
            boxShadow: "-8px 0 24px rgba(0,0,0,0.4)",
          }}
        >
          <header style={{ display: "flex", alignItems: "center" }}>
            <h2 style={{ flex: 1, margin: 0 }}>{title}</h2>
            <button
              type="button"
              aria-label={panel === "branding" ? "Close branding settings" : "Close captions settings"}
              onClick={() => {
                onPanelChange(null);
                tabs.current.get(panel)?.focus();
              }}
            >
              ×
            </button>
          </header>
          {panel === "captions" ? <CaptionsPanel {...props} /> : <BrandingPanel {...props} />}
        </aside>
      )}
    </>
  );
}
