// The wrapper around the project screens. This is the desktop build (the
// interface runs only inside the program), so it shows what it encloses
// unchanged.
import type { ReactNode } from "react";

export function TrovelDesktopGate({ children }: { children?: ReactNode }) {
  return <>{children}</>;
}

export default TrovelDesktopGate;
