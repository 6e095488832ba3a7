// The full-window status of a sign-in or connection callback.
import CircularProgress from "@mui/material/CircularProgress";
import { useTheme } from "../theme/ThemeProvider";

export type CallbackStatus = "connecting" | "verifying" | "success" | "error";

export function CallbackStatusScreen({
  status,
  error,
  name,
}: {
  status: CallbackStatus;
  error?: string | null;
  name?: string;
}) {
  const { theme } = useTheme();
  const success =
    name === "YouTube"
      ? "Your YouTube channel has been linked to your account."
      : `Your ${name ?? ""} account has been linked.`;
  return (
    <div
      data-testid="callback-status"
      data-status={status}
      style={{
        minHeight: "100vh",
        background: theme.background.primary,
        display: "flex",
        alignItems: "center",
        justifyContent: "center",
      }}
    >
      <div
        style={{
          display: "flex",
          flexDirection: "column",
          alignItems: "center",
          gap: 12,
          textAlign: "center",
          padding: 24,
        }}
      >
        {(status === "connecting" || status === "verifying") && <CircularProgress size={36} aria-label="Connecting" />}
        {status === "success" && name && (
          <>
            <h2 style={{ margin: 0, color: theme.status.success }}>Successfully connected!</h2>
            <p style={{ margin: 0, color: theme.status.success }}>{success}</p>
          </>
        )}
        {status === "error" && (
          <>
            <h2 style={{ margin: 0, color: theme.status.error }}>Connection failed</h2>
            <p style={{ margin: 0, color: theme.status.error }}>{error || "An error occurred during connection."}</p>
          </>
        )}
      </div>
    </div>
  );
}
