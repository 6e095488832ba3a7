// The shared buttons: the call to action (and its compact size) and the
// secondary button with its danger tone.
import Button, { type ButtonProps } from "@mui/material/Button";
import type { ReactNode } from "react";
import { useTheme } from "./ThemeProvider";

// The call to action's fill: the accent gradient taken a little darker, so
// its white label reads at 4.5:1 and its edge stands out at 3:1 from the
// pages of both colour modes. Its lighter end is the brand blue for small
// white labels elsewhere (the title bar's "Log in" pill).
export const CTA_BLUE = "#0070E0";
export const CTA_FILL = `linear-gradient(to right, ${CTA_BLUE}, #0066CC)`;

export interface CtaButtonProps extends Omit<ButtonProps, "size"> {
  compact?: boolean;
}

export function CtaButton({ compact = false, sx, ...props }: CtaButtonProps) {
  return (
    <Button
      variant="contained"
      {...props}
      sx={[
        {
          height: compact ? 36 : 50,
          px: compact ? "16px" : "32px",
          borderRadius: "16px",
          fontSize: compact ? 14 : 20,
          fontWeight: 700,
          color: "#fff",
          textTransform: "none",
          background: CTA_FILL,
          transition: "all 0.2s",
          "&:hover": { transform: "translateY(-1px)", filter: "brightness(1.1)" },
          "&.Mui-disabled": { transform: "none" },
        },
        ...(Array.isArray(sx) ? sx : [sx]),
      ]}
    />
  );
}

export interface SecondaryButtonProps extends Omit<ButtonProps, "startIcon"> {
  icon?: ReactNode;
  active?: boolean;
  tone?: "default" | "danger";
}

export function SecondaryButton({ icon, active = false, tone = "default", sx, ...props }: SecondaryButtonProps) {
  const { theme, mode } = useTheme();
  const danger = tone === "danger";
  // The danger text on its tinted background: the light mode's red a shade
  // darker there, to read at 4.5:1.
  const dangerText = mode === "light" ? "#A93226" : theme.status.danger;
  return (
    <Button
      variant="outlined"
      startIcon={icon}
      {...props}
      sx={[
        {
          height: 36,
          px: "16px",
          fontSize: 14,
          fontWeight: 500,
          textTransform: "none",
          color: danger ? dangerText : theme.text.primary,
          background: danger
            ? theme.interactive.destructiveHover
            : active
              ? theme.background.secondary
              : theme.background.tertiary,
          // An outline that stands out from the page at 3:1.
          borderColor: danger ? theme.status.danger : active ? theme.text.primary : theme.text.muted,
          "&:hover": {
            background: theme.background.secondary,
            borderColor: danger ? theme.status.danger : theme.text.primary,
          },
        },
        ...(Array.isArray(sx) ? sx : [sx]),
      ]}
    />
  );
}

// The look of the session's small controls: an outline that stands out from
// the panel behind it, and the chosen one of a group filled with the brand
// colour (a darker one on the light theme's pale panels, a lighter one on
// the dark theme's), its label in the colour that reads on it.
export function useControlLook() {
  const { theme, mode } = useTheme();
  const fill = mode === "light" ? theme.brand.purpleDark : theme.brand.purpleLight;
  const onFill = mode === "light" ? "#ffffff" : theme.background.primary;
  const outline = theme.text.muted;
  const chosen = {
    background: fill,
    borderColor: fill,
    color: onFill,
    "&:hover": { background: fill, borderColor: fill, filter: "brightness(1.08)" },
  };
  // A choice of a group: outlined when not chosen, filled when chosen
  // (`aria-pressed`, `aria-checked` or `aria-selected`, or MUI's selected).
  const choice = {
    textTransform: "none",
    color: theme.text.primary,
    borderColor: outline,
    background: "transparent",
    "&:hover": { background: theme.surface.hover, borderColor: theme.text.primary },
    "&.Mui-selected, &[aria-pressed='true'], &[aria-checked='true'], &[aria-selected='true']": chosen,
    "&.Mui-selected:hover": chosen["&:hover"],
  } as const;
  return { fill, onFill, outline, chosen, choice };
}
