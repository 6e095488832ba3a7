// The auto-parts clip length control: the preset lengths, a custom length
// chosen in a dialog, and a round button that cuts the clips anew.
import Button from "@mui/material/Button";
import IconButton from "@mui/material/IconButton";
import Slider from "@mui/material/Slider";
import TextField from "@mui/material/TextField";
import { RotateCcw } from "lucide-react";
import { useState } from "react";
import { TrovelDialog, TrovelDialogFooter } from "../frame/TrovelDialog";
import {
  DURATION_PRESETS,
  durationPresetLabel,
  isDurationPreset,
  MAX_SEGMENT_LENGTH,
  MIN_SEGMENT_LENGTH,
  normaliseSegmentLength,
} from "../session/record";
import { useTheme } from "../theme/ThemeProvider";
import { useControlLook } from "../theme/buttons";

export interface ClipLengthControlProps {
  lengthSec: number;
  busy: boolean;
  onChoose(lengthSec: number, options?: { force?: boolean }): void;
}

export function ClipLengthControl({ lengthSec, busy, onChoose }: ClipLengthControlProps) {
  const { theme } = useTheme();
  const look = useControlLook();
  const [customOpen, setCustomOpen] = useState(false);
  const custom = !isDurationPreset(lengthSec);
  // Outlined, the chosen length filled (its `aria-pressed`).
  const pill = {
    minWidth: 0,
    height: 28,
    px: "10px",
    borderRadius: "14px",
    fontSize: 13,
    fontWeight: 600,
    border: "1px solid",
    ...look.choice,
    "&.Mui-disabled": { color: theme.text.muted },
  };
  return (
    <div
      data-testid="clip-length"
      role="group"
      aria-label="Clip length"
      aria-disabled={busy || undefined}
      style={{
        display: "flex",
        flexWrap: "wrap",
        alignItems: "center",
        gap: 6,
        padding: "6px 8px 6px 14px",
        borderRadius: 22,
        background: theme.background.tertiary,
        border: `1px solid ${theme.border.secondary}`,
        boxShadow: "0 6px 20px rgba(0,0,0,0.25)",
        color: theme.text.primary,
      }}
    >
      <span style={{ fontSize: 13, color: theme.text.secondary, marginRight: 4, whiteSpace: "nowrap" }}>
        Clip length
      </span>
      {DURATION_PRESETS.map((n) => (
        <Button key={n} aria-pressed={lengthSec === n} disabled={busy} onClick={() => onChoose(n)} sx={pill}>
          {durationPresetLabel(n)}
        </Button>
      ))}
      <Button aria-pressed={custom} disabled={busy} onClick={() => setCustomOpen(true)} sx={pill}>
        {custom ? durationPresetLabel(lengthSec) : "Custom"}
      </Button>
      <IconButton
        aria-label="Reset clips"
        title="Reset clips"
        disabled={busy}
        onClick={() => onChoose(lengthSec, { force: true })}
        sx={{
          width: 30,
          height: 30,
          ml: "auto",
          borderRadius: "50%",
          color: theme.text.primary,
          border: `1px solid ${look.outline}`,
        }}
      >
        <RotateCcw size={15} />
      </IconButton>
      {customOpen && (
        <CustomLengthDialog
          initial={lengthSec}
          onCancel={() => setCustomOpen(false)}
          onApply={(n) => {
            setCustomOpen(false);
            onChoose(n);
          }}
        />
      )}
    </div>
  );
}

function CustomLengthDialog({
  initial,
  onCancel,
  onApply,
}: {
  initial: number;
  onCancel(): void;
  onApply(lengthSec: number): void;
}) {
  const { theme } = useTheme();
  const [text, setText] = useState(String(initial));
  const typed = text.trim() === "" ? NaN : Number(text);
  const valid = Number.isFinite(typed);
  const apply = () => valid && onApply(normaliseSegmentLength(typed));
  return (
    <TrovelDialog
      isOpen
      onClose={onCancel}
      size="sm"
      title="Custom clip length"
      description="Set how long each auto-part clip should be. Shorter values create more clips."
      footer={<TrovelDialogFooter onCancel={onCancel} onSubmit={apply} submitText="Apply" submitDisabled={!valid} />}
    >
      <div style={{ display: "grid", gap: 12, padding: "8px 24px" }}>
        <div style={{ display: "flex", alignItems: "center", gap: 10 }}>
          <TextField
            type="number"
            size="small"
            value={text}
            autoFocus
            onChange={(e) => setText(e.target.value)}
            slotProps={{
              htmlInput: {
                "aria-label": "Clip length in seconds",
                min: MIN_SEGMENT_LENGTH,
                max: MAX_SEGMENT_LENGTH,
                step: 1,
              },
            }}
            sx={{ width: 110 }}
          />
          <span style={{ color: theme.text.secondary }}>seconds</span>
        </div>
        <Slider
          aria-label="Clip length"
          min={MIN_SEGMENT_LENGTH}
          max={MAX_SEGMENT_LENGTH}
          step={1}
          value={valid ? normaliseSegmentLength(typed) : initial}
          onChange={(_e, v) => setText(String(v))}
        />
        <div
          style={{ display: "flex", justifyContent: "space-between", fontSize: 12, color: theme.text.muted }}
          aria-hidden
        >
          <span>{durationPresetLabel(MIN_SEGMENT_LENGTH)}</span>
          <span>{durationPresetLabel(MAX_SEGMENT_LENGTH)}</span>
        </div>
      </div>
    </TrovelDialog>
  );
}
