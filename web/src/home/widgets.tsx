// Small pieces shared by the home tabs: the tab title, the model download
// control and card facts over a model status object.
import LinearProgress from "@mui/material/LinearProgress";
import Button from "@mui/material/Button";
import type { CSSProperties, ReactNode } from "react";
import { useStore } from "zustand";
import { headingStyle } from "../theme/headings";
import { useTheme } from "../theme/ThemeProvider";
import { formatBytesOf } from "./format";
import { modelView, type ModelStore } from "./model-status";

// Every tab's title, in the shared heading style.
export function TabTitle({ children, style }: { children: ReactNode; style?: CSSProperties }) {
  const { theme } = useTheme();
  return <h1 style={{ ...headingStyle("secondary", theme), ...style }}>{children}</h1>;
}

export function percent(progress: number | null): string {
  return progress === null ? "…" : `${Math.round(progress * 100)}%`;
}

export function DownloadControl({
  name,
  model,
  onDownload,
  disabled = false,
  label,
  installedLabel,
}: {
  name: string;
  model: ModelStore;
  onDownload: () => void;
  disabled?: boolean;
  label?: string;
  installedLabel?: string;
}) {
  const { theme } = useTheme();
  const state = useStore(model);
  const view = modelView(state);
  const bytes = formatBytesOf(state.downloadReceived, state.downloadTotal);
  return (
    <div data-testid={`download-${name}`} style={{ display: "flex", flexDirection: "column", gap: 6 }}>
      {state.downloading ? (
        <div>
          <div style={{ display: "flex", justifyContent: "space-between", fontSize: 13 }}>
            <span>Downloading {name}</span>
            <span data-testid="download-percent">{percent(state.downloadProgress)}</span>
          </div>
          <LinearProgress
            variant={state.downloadProgress === null ? "indeterminate" : "determinate"}
            value={(state.downloadProgress ?? 0) * 100}
            aria-label={`Downloading ${name}`}
          />
          {bytes && <div style={{ fontSize: 12, color: theme.text.muted }}>{bytes}</div>}
        </div>
      ) : state.modelStatus?.installed ? (
        <span style={{ color: theme.status.success, fontSize: 13, fontWeight: 600 }}>
          {installedLabel ?? `${name} installed`}
        </span>
      ) : view.showDownload ? (
        <Button variant="outlined" size="small" disabled={disabled} onClick={onDownload}>
          {label ?? `Download ${name}`}
        </Button>
      ) : null}
      {state.error && <span style={{ color: theme.status.danger, fontSize: 12 }}>{state.error}</span>}
    </div>
  );
}
