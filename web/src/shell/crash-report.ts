// Crash reporting. The program's log is the report's destination: every
// report becomes one error line through `frontend_startup_log` with its tags
// and extra values as details.
import { invoke } from "../host/host";

export interface CrashReport {
  level?: "error" | "warning" | "info";
  tags?: Record<string, string>;
  extra?: Record<string, unknown>;
}

function errorText(error: unknown): string {
  if (error instanceof Error) return `${error.name}: ${error.message}`;
  return typeof error === "string" ? error : (JSON.stringify(error) ?? String(error));
}

function send(message: string, report: CrashReport): void {
  const level = report.level === "warning" ? "warn" : (report.level ?? "error");
  let details: string | null;
  try {
    details = JSON.stringify({ tags: report.tags ?? {}, extra: report.extra ?? {} });
  } catch {
    details = null;
  }
  invoke("frontend_startup_log", { level, message, details }).catch(() => {});
}

export function captureMessage(message: string, report: CrashReport = {}): void {
  send(message, report);
}

export function captureException(error: unknown, report: CrashReport = {}): void {
  const extra = { ...report.extra, stack: error instanceof Error ? (error.stack ?? "") : "" };
  send(errorText(error), { ...report, extra });
}

export const CRASH_MARKER_KEY = "hx_webview_crash";

// Reports a render process that ended under the previous page, as marked in
// session storage by the host's reload, and removes the mark.
export function reportPreviousRenderCrash(storage: Storage | undefined = globalThis.sessionStorage): void {
  try {
    const raw = storage?.getItem(CRASH_MARKER_KEY);
    if (raw == null) return;
    storage!.removeItem(CRASH_MARKER_KEY);
    let marker: Record<string, unknown> = {};
    try {
      const parsed: unknown = JSON.parse(raw);
      if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) marker = parsed as Record<string, unknown>;
    } catch {
      // An unreadable marker is reported with its raw text.
    }
    const kind = typeof marker.kind === "string" && marker.kind ? marker.kind : "render-process-exited";
    captureMessage("WebView2 render process exited", {
      level: "error",
      tags: { webview_crash: "true", kind },
      extra: { at: marker.at, raw },
    });
  } catch {
    // Reporting never breaks the start.
  }
}
