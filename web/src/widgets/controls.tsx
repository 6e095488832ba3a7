// Small styled controls shared by the session, the home screen and the
// manual clip editor. Plain MUI components that follow the active theme.
import { type ReactNode, useState } from "react";
import {
  Box,
  Button,
  ButtonBase,
  Collapse,
  IconButton,
  LinearProgress,
  Stack,
  TextField,
  type TextFieldProps,
  Typography,
} from "@mui/material";
import { alpha, type Theme } from "@mui/material/styles";
import { ChevronDown, Pause, Play } from "lucide-react";

const accentGradient = (theme: Theme) =>
  `linear-gradient(90deg, ${theme.palette.primary.main}, ${theme.palette.secondary.main})`;

export interface ProgressRowProps {
  label: ReactNode;
  value: number | null;
  caption?: ReactNode;
}

export function ProgressRow({ label, value, caption }: ProgressRowProps) {
  const percent = value === null ? null : Math.round(Math.min(1, Math.max(0, value)) * 100);
  return (
    <Box>
      <Stack direction="row" spacing={1} sx={{ justifyContent: "space-between", alignItems: "baseline" }}>
        <Typography variant="body2">{label}</Typography>
        <Typography variant="caption" sx={{ color: "text.secondary" }}>
          {caption}
          {caption !== undefined && percent !== null ? " " : ""}
          {percent !== null ? `${percent}%` : ""}
        </Typography>
      </Stack>
      <LinearProgress
        variant={percent === null ? "indeterminate" : "determinate"}
        value={percent ?? undefined}
        aria-label={typeof label === "string" ? label : undefined}
        sx={{
          mt: 0.5,
          height: 6,
          borderRadius: 3,
          "& .MuiLinearProgress-bar": { borderRadius: 3, backgroundImage: accentGradient },
        }}
      />
    </Box>
  );
}

export interface CollapsibleSectionProps {
  title: ReactNode;
  description?: ReactNode;
  defaultOpen?: boolean;
  onOpenChange?: (open: boolean) => void;
  children?: ReactNode;
}

export function CollapsibleSection({
  title,
  description,
  defaultOpen = false,
  onOpenChange,
  children,
}: CollapsibleSectionProps) {
  const [open, setOpen] = useState(defaultOpen);
  const toggle = () => {
    setOpen(!open);
    onOpenChange?.(!open);
  };
  return (
    <Box>
      <ButtonBase
        onClick={toggle}
        aria-expanded={open}
        sx={(theme) => ({
          width: "100%",
          justifyContent: "space-between",
          textAlign: "left",
          p: 1.5,
          borderRadius: 2,
          transition: "background-color 0.15s, color 0.15s",
          color: open ? theme.palette.primary.main : theme.palette.text.primary,
          "&:hover": { backgroundColor: alpha(theme.palette.primary.main, 0.06) },
        })}
      >
        <Box>
          <Typography variant="subtitle2">{title}</Typography>
          {description ? (
            <Typography variant="caption" sx={{ color: "text.secondary" }}>
              {description}
            </Typography>
          ) : null}
        </Box>
        <Box
          component="span"
          data-open={open}
          sx={{ display: "flex", transition: "transform 0.15s", transform: open ? "rotate(180deg)" : "none" }}
        >
          <ChevronDown size={18} aria-hidden />
        </Box>
      </ButtonBase>
      <Collapse in={open} unmountOnExit>
        <Box sx={{ px: 1.5, pb: 1.5 }}>{children}</Box>
      </Collapse>
    </Box>
  );
}

export interface OptionPillsProps<T extends string> {
  options: readonly { value: T; label: ReactNode }[];
  value: T;
  onChange: (value: T) => void;
  disabled?: boolean;
}

export function OptionPills<T extends string>({ options, value, onChange, disabled }: OptionPillsProps<T>) {
  return (
    <Stack direction="row" useFlexGap spacing={1} role="radiogroup" sx={{ flexWrap: "wrap" }}>
      {options.map((o) => {
        const selected = o.value === value;
        return (
          <Button
            key={o.value}
            role="radio"
            aria-checked={selected}
            disabled={disabled}
            onClick={() => onChange(o.value)}
            variant={selected ? "contained" : "outlined"}
            disableElevation
            size="small"
            sx={{
              minHeight: 32,
              borderRadius: 999,
              textTransform: "none",
              ...(selected ? {} : { color: "text.primary", borderColor: "text.secondary" }),
            }}
          >
            {o.label}
          </Button>
        );
      })}
    </Stack>
  );
}

const fieldSx = (theme: Theme) => ({
  "& .MuiOutlinedInput-root": {
    borderRadius: 3,
    "& .MuiOutlinedInput-notchedOutline": { borderColor: theme.palette.text.secondary },
    "&.Mui-focused .MuiOutlinedInput-notchedOutline": { borderWidth: 1, borderColor: theme.palette.primary.main },
  },
});

export function TextInput(props: TextFieldProps) {
  return (
    <TextField
      size="small"
      fullWidth
      {...props}
      sx={[fieldSx, ...(Array.isArray(props.sx) ? props.sx : props.sx ? [props.sx] : [])]}
    />
  );
}

export interface PlayToggleProps {
  playing: boolean;
  onToggle: () => void;
  // Diameter in CSS pixels.
  size: number;
  // Opacity while playing (the button stays clickable over the picture).
  playingOpacity?: number;
}

// The round play/pause button centred over a video or its canvas: a dark
// disc with a white icon, readable over any picture in either theme.
export function PlayToggle({ playing, onToggle, size, playingOpacity }: PlayToggleProps) {
  const icon = Math.round(size * 0.45);
  return (
    <IconButton
      aria-label={playing ? "Pause" : "Play"}
      onClick={onToggle}
      sx={{
        position: "absolute",
        left: "50%",
        top: "50%",
        transform: "translate(-50%, -50%)",
        width: size,
        height: size,
        color: "#fff",
        background: "rgba(0, 0, 0, 0.6)",
        border: "2px solid rgba(255, 255, 255, 0.85)",
        "&:hover": { background: "rgba(0, 0, 0, 0.75)" },
        ...(playingOpacity === undefined ? {} : { opacity: playing ? playingOpacity : 0.9 }),
      }}
    >
      {playing ? <Pause size={icon} aria-hidden /> : <Play size={icon} aria-hidden style={{ marginLeft: 3 }} />}
    </IconButton>
  );
}

// A native range input drawn in the theme's colours (a rounded rail and a
// round thumb), for sliders that follow playback through the element rather
// than through React state.
export function RangeInput({
  fill,
  rail,
  ref,
  ...props
}: React.ComponentProps<"input"> & { fill: string; rail: string }) {
  return (
    <Box
      component="input"
      type="range"
      ref={ref}
      {...props}
      sx={{
        appearance: "none",
        WebkitAppearance: "none",
        display: "block",
        width: "100%",
        height: 20,
        m: 0,
        background: "transparent",
        cursor: "pointer",
        "&::-webkit-slider-runnable-track": { height: 6, borderRadius: 3, background: rail },
        "&::-webkit-slider-thumb": {
          WebkitAppearance: "none",
          width: 16,
          height: 16,
          mt: "-5px",
          borderRadius: "50%",
          background: fill,
          border: "2px solid #fff",
        },
        "&::-moz-range-track": { height: 6, borderRadius: 3, background: rail },
        "&::-moz-range-thumb": {
          width: 14,
          height: 14,
          borderRadius: "50%",
          background: fill,
          border: "2px solid #fff",
        },
        "&:focus-visible": { outline: `2px solid ${fill}`, outlineOffset: 2 },
      }}
    />
  );
}
