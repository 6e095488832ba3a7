// The page frame: its header is the window's title bar (logo, back link,
// step, page actions, account chip, window buttons); the content scrolls below it.
import { ArrowLeft } from "lucide-react";
import type { ReactNode } from "react";
import { Link, useLocation } from "react-router";
import type { PageStep } from "../session-flow/pageModel";
import { useTheme } from "../theme/ThemeProvider";
import { AccountChip } from "./AccountChip";
import { useTitleBarDrag } from "./useTitleBarDrag";
import { WindowControls } from "./WindowControls";
import "./frame.css";

export interface BackLinkProps {
  label: string;
  to?: string;
  onClick?: () => void;
}

export interface TrovelLayoutProps {
  children?: ReactNode;
  step?: PageStep;
  backLink?: BackLinkProps;
  headerStartExtra?: ReactNode;
  headerActions?: ReactNode;
  flushContent?: boolean;
}

const HEADER_EXCLUDED = ["a", "button"];

export function isProjectPath(path: string): boolean {
  return /^\/trovel\/[^/]+/.test(path);
}

export function BackLink({ label, to, onClick }: BackLinkProps) {
  const { theme } = useTheme();
  const style = {
    display: "inline-flex",
    alignItems: "center",
    gap: 6,
    fontSize: 13,
    color: theme.text.muted,
    textDecoration: "none",
    background: "none",
    border: 0,
    padding: 0,
    cursor: "pointer",
  } as const;
  const content = (
    <>
      <ArrowLeft size={14} />
      {label}
    </>
  );
  return to !== undefined ? (
    <Link to={to} style={style}>
      {content}
    </Link>
  ) : (
    <button type="button" onClick={onClick} style={style}>
      {content}
    </button>
  );
}

export function stepCount(step: PageStep | undefined): string | null {
  if (!step || step.current === undefined || step.total === undefined || step.current >= step.total) return null;
  return `Step ${step.current} of ${step.total}`;
}

export function TrovelLayout({
  children,
  step,
  backLink,
  headerStartExtra,
  headerActions,
  flushContent = false,
}: TrovelLayoutProps) {
  const { theme } = useTheme();
  const { pathname } = useLocation();
  const drag = useTitleBarDrag({ excludeSelectors: HEADER_EXCLUDED });
  const back = backLink ? (
    <BackLink label={backLink.label} onClick={backLink.onClick} to={backLink.onClick ? undefined : backLink.to} />
  ) : isProjectPath(pathname) ? (
    <BackLink label="Back to trovel projects" to="/trovel" />
  ) : null;
  const count = stepCount(step);

  return (
    <div
      className="trovel-frame"
      style={{
        height: "100%",
        display: "flex",
        flexDirection: "column",
        overflow: "hidden",
        background: theme.dashboard.gradientMain,
        color: theme.text.primary,
        ["--scrollbar-track" as string]: theme.scrollbar.track,
        ["--scrollbar-thumb" as string]: theme.scrollbar.thumb,
      }}
    >
      <header
        data-testid="title-bar"
        className={drag.className}
        onMouseDown={drag.onMouseDown}
        onDoubleClick={drag.onDoubleClick}
        style={{
          ...drag.style,
          position: "relative",
          flexShrink: 0,
          height: 50,
          display: "flex",
          alignItems: "center",
          paddingLeft: 16,
          borderBottom: `1px solid ${theme.dashboard.border}`,
          background: theme.dashboard.glass,
          backdropFilter: "blur(12px)",
        }}
      >
        <div style={{ display: "flex", alignItems: "center", gap: 16, minWidth: 0 }}>
          <img src="/trovel/trovel-logo.png" alt="Halvex" style={{ height: 28 }} draggable={false} />
          {headerStartExtra}
          {back}
        </div>
        {step && (
          <div
            style={{
              position: "absolute",
              left: "50%",
              transform: "translateX(-50%)",
              pointerEvents: "none",
              maxWidth: "calc(100% - 280px)",
              display: "flex",
              alignItems: "center",
              gap: 10,
              whiteSpace: "nowrap",
            }}
          >
            {count && (
              <span
                style={{
                  fontSize: 12,
                  fontWeight: 700,
                  letterSpacing: "0.1em",
                  textTransform: "uppercase",
                  color: theme.text.distinct,
                }}
              >
                {count}
              </span>
            )}
            {step.title && (
              <span
                className="trovel-frame-step-title"
                style={{ color: theme.text.muted, overflow: "hidden", textOverflow: "ellipsis" }}
              >
                {step.title}
              </span>
            )}
          </div>
        )}
        <div style={{ marginLeft: "auto", display: "flex", alignItems: "stretch", gap: 4, height: "100%" }}>
          {headerActions}
          <AccountChip />
          <WindowControls textColor={theme.text.muted} btnHoverBg={theme.surface.hover} />
        </div>
      </header>
      <main className={`trovel-frame-content${flushContent ? " flush" : ""}`}>{children}</main>
    </div>
  );
}

export default TrovelLayout;
