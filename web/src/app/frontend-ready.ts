// The front-end handshake: tells the host, once per page, that this page's
// session is the active one.
import { invoke } from "../host/host";

// One identifier per page load: the native side's active page session.
export const pageSessionId = `frontend-${crypto.randomUUID()}`;

let handshake: Promise<void> | undefined;

// A failed handshake may be tried again.
export function ensureFrontendReady(): Promise<void> {
  return (handshake ??= invoke<void>("frontend_ready", { sessionId: pageSessionId }).catch((error: unknown) => {
    handshake = undefined;
    throw error;
  }));
}
