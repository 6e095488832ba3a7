// Draws the toasts at the bottom left. Timers pause while the page is hidden.
import { AnimatePresence, motion } from "motion/react";
import { CircleAlert, CircleCheck, Info, TriangleAlert, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTheme } from "./ThemeProvider";
import { useToasts, type Toast } from "./toasts";
import "./toaster.css";

function usePageVisible(): boolean {
  const [visible, setVisible] = useState(() => document.visibilityState !== "hidden");
  useEffect(() => {
    const update = () => setVisible(document.visibilityState !== "hidden");
    document.addEventListener("visibilitychange", update);
    return () => document.removeEventListener("visibilitychange", update);
  }, []);
  return visible;
}

// Closes the toast after its duration of visible time; a new toast value
// (an update) starts the count again from its own duration.
function useToastTimer(toast: Toast, running: boolean, dismiss: () => void) {
  const remaining = useRef(toast.duration);
  useEffect(() => {
    remaining.current = toast.duration;
  }, [toast]);
  useEffect(() => {
    const left = remaining.current;
    if (left === undefined || !running) return;
    const started = Date.now();
    const timer = setTimeout(dismiss, left);
    return () => {
      clearTimeout(timer);
      remaining.current = Math.max(0, left - (Date.now() - started));
    };
  }, [toast, running, dismiss]);
}

function LoadingDots({ dark }: { dark: boolean }) {
  return (
    <span style={{ display: "inline-flex", gap: 4 }} aria-label="Loading">
      {[0, 1, 2].map((i) => (
        <span
          key={i}
          className="toast-dot"
          style={{
            animationDelay: `${i * 0.16}s`,
            background: dark ? "rgba(255,255,255,0.9)" : "rgba(0,0,0,0.4)",
          }}
        />
      ))}
    </span>
  );
}

function ToastCard({ toast, running }: { toast: Toast; running: boolean }) {
  const { mode, theme } = useTheme();
  const dismiss = useToasts((s) => s.dismiss);
  const [close] = useState(() => () => dismiss(toast.id));
  useToastTimer(toast, running, close);
  const dark = mode === "dark";
  const icons = {
    success: <CircleCheck size={16} color={theme.status.success} aria-label="success" />,
    error: <CircleAlert size={16} color={theme.status.danger} aria-label="error" />,
    warning: <TriangleAlert size={16} color={theme.status.warning} aria-label="warning" />,
    info: <Info size={16} color={theme.brand.purpleLight} aria-label="info" />,
  };
  return (
    <motion.div
      layout
      role="status"
      data-toast-type={toast.type}
      initial={{ opacity: 0, scale: 0.95, y: 4 }}
      animate={{ opacity: 1, scale: 1, y: 0, transition: { duration: 0.25, ease: "easeOut" } }}
      exit={{ opacity: 0, scale: 0.95, y: 4, transition: { duration: 0.15, ease: "easeIn" } }}
      onMouseDown={(e) => {
        if (e.button === 1) close();
      }}
      style={{
        transformOrigin: "bottom left",
        width: "min(20rem, calc(100vw - 32px))",
        maxWidth: "24rem",
        borderRadius: 16,
        backdropFilter: "blur(12px)",
        userSelect: "none",
        cursor: "default",
        padding: "10px 12px",
        display: "flex",
        alignItems: "center",
        gap: 10,
        background: dark ? "rgba(24, 24, 27, 0.92)" : "rgba(255, 255, 255, 0.92)",
        color: dark ? "#ffffff" : "#1A202C",
        boxShadow: dark
          ? "0 8px 32px rgba(0,0,0,0.45), 0 0 0 1px rgba(255,255,255,0.06)"
          : "0 8px 32px rgba(0,0,0,0.15), 0 0 0 1px rgba(0,0,0,0.06)",
        border: `1px solid ${dark ? "rgba(255,255,255,0.06)" : "rgba(0,0,0,0.06)"}`,
      }}
    >
      {toast.type === "loading" ? <LoadingDots dark={dark} /> : icons[toast.type]}
      <div style={{ flex: 1, minWidth: 0 }}>
        <div style={{ fontSize: 12, fontWeight: 700, letterSpacing: "0.01em", lineHeight: 1.3 }}>{toast.title}</div>
        {toast.description && <div style={{ fontSize: 11, lineHeight: 1.4, opacity: 0.7 }}>{toast.description}</div>}
      </div>
      {toast.action && (
        <button
          type="button"
          onClick={toast.action.onClick}
          style={{
            height: 28,
            borderRadius: 14,
            padding: "0 10px",
            // An outline that stands out from the toast at 3:1.
            border: `1px solid ${theme.text.muted}`,
            background: theme.background.tertiary,
            color: "inherit",
            fontSize: 12,
            cursor: "pointer",
          }}
        >
          {toast.action.label}
        </button>
      )}
      {toast.closable && (
        <button
          type="button"
          aria-label="Close"
          onClick={close}
          style={{ background: "none", border: 0, color: "inherit", cursor: "pointer", padding: 2, display: "flex" }}
        >
          <X size={14} />
        </button>
      )}
    </motion.div>
  );
}

export function Toaster() {
  const toasts = useToasts((s) => s.toasts);
  const visible = usePageVisible();
  return (
    <div
      style={{
        position: "fixed",
        left: 16,
        bottom: 16,
        zIndex: 10000,
        display: "flex",
        flexDirection: "column",
        gap: 8,
        pointerEvents: toasts.length ? "auto" : "none",
      }}
    >
      <AnimatePresence initial={false}>
        {toasts.map((t) => (
          <ToastCard key={t.id} toast={t} running={visible} />
        ))}
      </AnimatePresence>
    </div>
  );
}
