// The page's short messages: one store of toasts and the `notify` calls.
import { create } from "zustand";

export type ToastType = "success" | "error" | "info" | "warning" | "loading";

export interface ToastAction {
  label: string;
  onClick: () => void;
}

export interface Toast {
  id: string;
  type: ToastType;
  title: string;
  description?: string;
  // Milliseconds until it closes by itself; absent for loading toasts.
  duration?: number;
  closable: boolean;
  action?: ToastAction;
}

export interface ToastOptions {
  duration?: number;
  closable?: boolean;
  action?: ToastAction;
}

export const DEFAULT_DURATIONS: Record<Exclude<ToastType, "loading">, number> = {
  success: 4000,
  error: 5000,
  info: 3000,
  warning: 3000,
};

interface ToastState {
  toasts: Toast[];
  add: (toast: Toast) => void;
  replace: (toast: Toast) => void;
  dismiss: (id: string) => void;
}

export const useToasts = create<ToastState>((set) => ({
  toasts: [],
  add: (toast) => set((s) => ({ toasts: [...s.toasts, toast] })),
  replace: (toast) => set((s) => ({ toasts: s.toasts.map((t) => (t.id === toast.id ? toast : t)) })),
  dismiss: (id) => set((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) })),
}));

let counter = 0;

function build(id: string, type: ToastType, title: string, description?: string, options: ToastOptions = {}): Toast {
  const loading = type === "loading";
  return {
    id,
    type,
    title,
    description,
    duration: options.duration ?? (loading ? undefined : DEFAULT_DURATIONS[type]),
    closable: options.closable ?? !loading,
    action: options.action,
  };
}

export interface ToastInput extends ToastOptions {
  type: ToastType;
  title: string;
  description?: string;
}

// Shows a toast described whole; answers its identifier.
export function showToast({ type, title, description, ...options }: ToastInput): string {
  const id = `toast-${++counter}`;
  useToasts.getState().add(build(id, type, title, description, options));
  return id;
}

const shower =
  (type: Exclude<ToastType, "loading">) =>
  (title: string, description?: string, options?: ToastOptions): string =>
    showToast({ type, title, description, ...options });

export const notify = {
  success: shower("success"),
  error: shower("error"),
  info: shower("info"),
  warning: shower("warning"),
  loading: (title: string, description?: string): string => showToast({ type: "loading", title, description }),
  // Turns an existing toast into another (a loading toast into a success);
  // its timer starts again from the new duration.
  update(id: string, type: ToastType, title: string, description?: string, options?: ToastOptions): void {
    useToasts.getState().replace(build(id, type, title, description, options));
  },
  dismiss: (id: string): void => useToasts.getState().dismiss(id),
};
