// Shared screens: the loading screen and the status screen.
import CircularProgress from "@mui/material/CircularProgress";
import { useTheme } from "./ThemeProvider";

const spinnerSizes = { xs: 16, sm: 24, md: 36, lg: 48, xl: 64 } as const;

export interface LoadingScreenProps {
  message?: string;
  fullScreen?: boolean;
  centered?: boolean;
  size?: keyof typeof spinnerSizes;
  borderWidth?: string;
}

export function LoadingScreen({
  message,
  fullScreen = false,
  centered = true,
  size = "md",
  borderWidth = "3px",
}: LoadingScreenProps) {
  const { theme } = useTheme();
  const px = spinnerSizes[size];
  return (
    <div
      data-testid="loading-screen"
      style={{
        display: "flex",
        flexDirection: "column",
        alignItems: "center",
        justifyContent: "center",
        gap: 12,
        ...(fullScreen ? { minHeight: "100vh", background: theme.background.primary } : {}),
        ...(centered ? { width: "100%", height: "100%", flex: 1 } : {}),
      }}
    >
      <CircularProgress
        size={px}
        thickness={(parseFloat(borderWidth) / px) * 44}
        sx={{ color: theme.brand.purpleLight }}
        aria-label={message ?? "Loading"}
      />
      {message && <div style={{ fontSize: 14, fontWeight: 600, color: theme.text.secondary }}>{message}</div>}
    </div>
  );
}
