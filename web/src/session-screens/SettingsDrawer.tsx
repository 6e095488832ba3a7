// The caption and branding drawer beside the preview: two tab buttons at the
// right edge, and a non-modal drawer with the panel of the active tab.
import { Box, Button, IconButton, Link, Slider, TextField, Typography } from "@mui/material";
import { Captions, Stamp, X } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { captionPresets, type CaptionPreset } from "../captions/presets";
import { drawCaptionGroups } from "../captions/renderer";
import { groupCaptionWords } from "../captions/words";
import { releaseCanvas } from "../shared/drawing";
import type { Settings } from "../session/settings";
import { useControlLook } from "../theme/buttons";
import { useTheme } from "../theme/ThemeProvider";

export type DrawerPanel = "captions" | "branding";
const PANELS: { id: DrawerPanel; label: string }[] = [
  { id: "captions", label: "Captions" },
  { id: "branding", label: "Branding" },
];

const TAB_SIZE = 52;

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
    // In memory, as the caption layers it copies are.
    const ctx = canvas?.getContext("2d", { willReadFrequently: true });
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
  // Its pixels go with it once it is out of the page.
  useEffect(() => {
    const canvas = ref.current;
    return () => queueMicrotask(() => canvas && !canvas.isConnected && releaseCanvas(canvas));
  }, []);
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

// A panel's section heading.
function Heading({ children }: { children: ReactNode }) {
  const { theme } = useTheme();
  return (
    <Typography component="h3" sx={{ fontSize: 14, fontWeight: 600, color: theme.text.primary, m: "16px 0 8px" }}>
      {children}
    </Typography>
  );
}

// A row of choices, the chosen one filled.
function Choices<T extends string | number>({
  label,
  options,
  value,
  onChange,
}: {
  label: string;
  options: readonly { id: T; content: ReactNode; name?: string }[];
  value: T;
  onChange(id: T): void;
}) {
  const { choice } = useControlLook();
  return (
    <Box role="group" aria-label={label} sx={{ display: "flex", gap: 0.75, flexWrap: "wrap" }}>
      {options.map((o) => (
        <Button
          key={o.id}
          variant="outlined"
          aria-pressed={value === o.id}
          aria-label={o.name}
          onClick={() => onChange(o.id)}
          sx={{ ...choice, minWidth: 44, flexDirection: "column", gap: 0.5, lineHeight: 1.2, px: 1.25, py: 0.75 }}
        >
          {o.content}
        </Button>
      ))}
    </Box>
  );
}

function CaptionsPanel({ settings, updateSettings }: Pick<SettingsDrawerProps, "settings" | "updateSettings">) {
  const c = settings.captions;
  const { theme } = useTheme();
  const look = useControlLook();
  const [hovered, setHovered] = useState<string | null>(null);
  const setCaptions = (patch: Partial<Settings["captions"]>) =>
    updateSettings((s) => ({ ...s, captions: { ...s.captions, ...patch } }));
  // A preset tile: a dark card for the sample (captions are drawn for
  // video), its outline the chosen fill when chosen.
  const tile = (chosen: boolean) => ({
    p: 0,
    minHeight: 44,
    display: "block",
    background: "#111",
    color: "#fff",
    border: chosen ? `3px solid ${look.fill}` : `1px solid ${look.outline}`,
    borderRadius: "10px",
    textTransform: "none",
    "&:hover": { background: "#1b1b1b", borderColor: chosen ? look.fill : theme.text.primary },
  });
  return (
    <div>
      <Heading>Presets</Heading>
      <div role="listbox" aria-label="Presets" style={{ maxHeight: 360, overflowY: "auto", display: "grid", gap: 8 }}>
        <Button
          role="option"
          aria-selected={!c.enabled}
          aria-label="Disable captions"
          onClick={() => setCaptions({ enabled: false })}
          sx={{ ...look.choice, border: `1px solid ${look.outline}`, minHeight: 44 }}
        >
          None
        </Button>
        {captionPresets.map((p) => {
          const chosen = c.enabled && c.presetId === p.id;
          return (
            <Button
              key={p.id}
              role="option"
              aria-selected={chosen}
              aria-label={`Use ${p.label} caption preset`}
              onClick={() => setCaptions({ enabled: true, presetId: p.id })}
              onMouseEnter={() => setHovered(p.id)}
              onMouseLeave={() => setHovered((h) => (h === p.id ? null : h))}
              sx={tile(chosen)}
            >
              <PresetSample preset={p} animate={chosen || hovered === p.id} />
            </Button>
          );
        })}
      </div>
      <Heading>Position</Heading>
      <Choices
        label="Position"
        value={c.position}
        onChange={(position) => setCaptions({ position })}
        options={POSITIONS.map(([id, label, y]) => ({
          id,
          content: (
            <>
              <svg width={24} height={40} viewBox="0 0 54 96" aria-hidden="true">
                <rect x={1} y={1} width={52} height={94} rx={8} fill="none" stroke="currentColor" />
                <rect x={8} y={y} width={38} height={8} rx={3} fill="currentColor" />
              </svg>
              <span>{label}</span>
            </>
          ),
        }))}
      />
      <Heading>Size</Heading>
      <Choices
        label="Size"
        value={c.size}
        onChange={(size) => setCaptions({ size })}
        options={SIZES.map(([id, label, px]) => ({
          id,
          content: (
            <>
              <span style={{ fontSize: px, lineHeight: 1.1 }}>Aa</span>
              <span>{label}</span>
            </>
          ),
        }))}
      />
      <Heading>Word amount</Heading>
      <Choices
        label="Word amount"
        value={c.wordsPerGroup}
        onChange={(wordsPerGroup) => setCaptions({ wordsPerGroup })}
        options={[1, 2, 3, 4, 5].map((n) => ({
          id: n,
          content: n,
          name: n === 1 ? "1 word per caption" : `${n} words per caption`,
        }))}
      />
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
  const { theme } = useTheme();
  const look = useControlLook();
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
    <Box sx={{ my: 1 }}>
      <Box sx={{ display: "flex", justifyContent: "space-between", fontSize: 14, color: theme.text.primary }}>
        <span>{label}</span>
        <span>{pct(b[key])}%</span>
      </Box>
      <Slider
        size="small"
        aria-label={label}
        min={pct(min)}
        max={pct(max)}
        step={1}
        value={pct(b[key])}
        onChange={(_e, v) => set({ [key]: (v as number) / 100 })}
        sx={{ color: look.fill }}
      />
    </Box>
  );
  const link = (text: string, url: string) => (
    <Link
      href={url}
      underline="always"
      sx={{ color: theme.text.primary, fontWeight: 600 }}
      onClick={(e) => {
        e.preventDefault();
        (openExternal ?? ((u) => window.open(u, "_blank", "noopener,noreferrer")))(url);
      }}
    >
      {text}
    </Link>
  );
  const line = { fontSize: 14, color: theme.text.distinct, m: "8px 0" } as const;
  return (
    <div>
      <Heading>Type</Heading>
      <Choices
        label="Branding type"
        value={b.kind}
        onChange={(kind) => set({ kind })}
        options={(
          [
            ["logo", "Logo"],
            ["text", "Text"],
            ["off", "Off"],
          ] as const
        ).map(([id, label]) => ({ id, content: label }))}
      />
      {b.kind === "off" && (
        <Typography sx={line}>
          Branding is turned off. Exported clips will not include a logo or text overlay.
        </Typography>
      )}
      {b.kind === "logo" && (
        <div>
          <Heading>Logo</Heading>
          <Box sx={{ display: "flex", gap: 1 }}>
            <Button variant="outlined" sx={look.choice} onClick={() => void choose()}>
              Choose image
            </Button>
            {b.imagePath && (
              <Button variant="outlined" sx={look.choice} onClick={remove}>
                Remove
              </Button>
            )}
          </Box>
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
          <Typography data-logo-line sx={{ ...line, color: theme.text.primary }}>
            {logoMissing
              ? "Logo missing: pick the image again."
              : b.imagePath
                ? (b.imagePath.split(/[\\/]/).pop() ?? b.imagePath)
                : "No logo selected"}
          </Typography>
          <Typography sx={{ ...line, fontSize: 13 }}>
            PNG, JPG, or WebP. PNG and WebP keep transparency. Ask {link("ChatGPT", "https://chatgpt.com/")} to make a
            transparent PNG, or use an {link("online background remover", "https://www.remove.bg/")}.
          </Typography>
        </div>
      )}
      {b.kind === "text" && (
        <div>
          <Heading>Text</Heading>
          <TextField
            size="small"
            fullWidth
            placeholder="White overlay text"
            value={b.text}
            onChange={(e) => set({ text: e.target.value })}
            slotProps={{ htmlInput: { "aria-label": "Text" } }}
            sx={{ "& .MuiOutlinedInput-notchedOutline": { borderColor: look.outline } }}
          />
        </div>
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
  const { theme } = useTheme();
  const look = useControlLook();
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
          <Button
            key={p.id}
            ref={(el) => void (el ? tabs.current.set(p.id, el) : tabs.current.delete(p.id))}
            variant="outlined"
            aria-label={p.label}
            aria-pressed={panel === p.id}
            onClick={() => onPanelChange(p.id)}
            sx={{
              ...look.choice,
              width: TAB_SIZE,
              height: TAB_SIZE,
              minWidth: TAB_SIZE,
              p: 0,
              borderRadius: "12px 0 0 12px",
              background: theme.background.secondary,
              boxShadow: theme.shadow.panel,
            }}
          >
            {p.id === "captions" ? <Captions size={22} aria-hidden /> : <Stamp size={22} aria-hidden />}
          </Button>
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
            overflowX: "hidden",
            background: theme.background.secondary,
            color: theme.text.primary,
            borderLeft: `1px solid ${theme.border.primary}`,
            // The tab buttons stay over the drawer's right edge: its
            // content keeps clear of them.
            padding: `16px ${16 + TAB_SIZE + 8}px 16px 16px`,
            zIndex: 10,
            boxShadow: theme.shadow.dropdown,
          }}
        >
          <header style={{ display: "flex", alignItems: "center" }}>
            <Typography component="h2" sx={{ flex: 1, m: 0, fontSize: 20, fontWeight: 700, color: theme.text.primary }}>
              {title}
            </Typography>
            <IconButton
              aria-label={panel === "branding" ? "Close branding settings" : "Close captions settings"}
              onClick={() => {
                onPanelChange(null);
                tabs.current.get(panel)?.focus();
              }}
              sx={{ color: theme.text.primary, border: `1px solid ${look.outline}` }}
            >
              <X size={18} aria-hidden />
            </IconButton>
          </header>
          {panel === "captions" ? <CaptionsPanel {...props} /> : <BrandingPanel {...props} />}
        </aside>
      )}
    </>
  );
}
