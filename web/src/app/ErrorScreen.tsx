// The error boundary of the whole interface and its error screen.
import Button from "@mui/material/Button";
import { Component, type ErrorInfo, type ReactNode } from "react";
import { captureException } from "../shell/crash-report";

function ErrorScreen({ error, onReset }: { error: unknown; onReset: () => void }) {
  const text = error instanceof Error ? `${error.name}: ${error.message}` : String(error);
  return (
    <div style={{ minHeight: "100%", display: "flex", alignItems: "center", justifyContent: "center", padding: 24 }}>
      <div
        role="alert"
        style={{
          maxWidth: 672,
          width: "100%",
          padding: 24,
          borderRadius: 16,
          background: "#0D1117",
          border: "1px solid rgba(255, 255, 255, 0.1)",
          color: "#ffffff",
        }}
      >
        <h2 style={{ margin: "0 0 8px" }}>Application Error</h2>
        <p style={{ margin: "0 0 16px", color: "#9198A1" }}>
          Something went wrong. The error has been reported. You can try again or restart the app.
        </p>
        <pre
          style={{
            maxHeight: "40vh",
            overflow: "auto",
            fontFamily: "monospace",
            fontSize: 12,
            padding: 12,
            background: "rgba(255, 255, 255, 0.04)",
            borderRadius: 8,
            whiteSpace: "pre-wrap",
          }}
        >
          {text}
        </pre>
        <Button variant="contained" onClick={onReset}>
          Try again
        </Button>
      </div>
    </div>
  );
}

interface State {
  error: unknown;
  failed: boolean;
}

export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null, failed: false };

  static getDerivedStateFromError(error: unknown): State {
    return { error, failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    captureException(error, { extra: { componentStack: info.componentStack ?? "" } });
  }

  render() {
    if (this.state.failed)
      return <ErrorScreen error={this.state.error} onReset={() => this.setState({ error: null, failed: false })} />;
    return this.props.children;
  }
}
