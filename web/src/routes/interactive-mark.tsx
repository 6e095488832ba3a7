// Tells the boot script that a routed page has been laid out; the first
// call per page removes the splash.
import { useLayoutEffect, type ReactNode } from "react";

declare global {
  var __HALVEX_MARK_INTERACTIVE__: ((route: string) => void) | undefined;
}

export function InteractiveMark({ name, children }: { name: string; children: ReactNode }) {
  useLayoutEffect(() => {
    globalThis.__HALVEX_MARK_INTERACTIVE__?.(name);
  }, [name]);
  return <>{children}</>;
}
