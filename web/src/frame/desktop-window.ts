// The current window's operations through the host. Every call logs its
// failure as "[desktop-window] <operation> failed" and passes it on.
import { z } from "zod";
import { invoke, listen, type Unlisten } from "../host/host";

export const RESIZED_EVENT = "window://resized";

export interface DesktopWindow {
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  close(): Promise<void>;
  startDragging(): Promise<void>;
  isMaximized(): Promise<boolean>;
  onResized(handler: () => void): Unlisten;
}

async function call<T>(operation: string, command: string, parse: (v: unknown) => T): Promise<T> {
  try {
    return parse(await invoke(`plugin:window|${command}`));
  } catch (error) {
    console.error(`[desktop-window] ${operation} failed`, error);
    throw error;
  }
}

const nothing = () => undefined;

function createDesktopWindow(): DesktopWindow {
  return {
    minimize: () => call("minimize()", "minimize", nothing),
    toggleMaximize: () => call("toggleMaximize()", "toggle_maximize", nothing),
    close: () => call("close()", "close", nothing),
    startDragging: () => call("startDragging()", "start_dragging", nothing),
    isMaximized: () => call("isMaximized()", "is_maximized", (v) => z.boolean().parse(v)),
    onResized: (handler) => listen(RESIZED_EVENT, () => handler()),
  };
}

let current: DesktopWindow | undefined;

// The host's window interface, made on first use.
export function desktopWindow(): DesktopWindow {
  return (current ??= createDesktopWindow());
}
