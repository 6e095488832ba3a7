// The shared buttons: the call to action (and its compact size) and the
// secondary button with its danger tone.
import Button, { type ButtonProps } from "@mui/material/Button";
import type { ReactNode } from "react";
import { accent } from "./tokens";
import { useTheme } from "./ThemeProvider";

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
          background: `linear-gradient(to right, ${accent.gradientFrom}, ${accent.gradientTo})`,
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
  const { theme } = useTheme();
  const danger = tone === "danger";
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
          color: danger ? theme.status.danger : theme.text.primary,
          background: danger
            ? theme.interactive.destructiveHover
            : active
              ? theme.background.secondary
              : theme.background.tertiary,
          borderColor: active ? theme.border.primary : theme.border.secondary,
          "&:hover": {
            background: theme.background.secondary,
            borderColor: danger ? theme.status.danger : theme.border.primary,
          },
        },
        ...(Array.isArray(sx) ? sx : [sx]),
      ]}
    />
  );
}
