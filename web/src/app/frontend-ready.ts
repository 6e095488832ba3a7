// The front-end handshake lives with the native job client, which owns the
// page's session identifier; the application root starts it from here.
export { ensureFrontendReady, getFrontendSessionId } from "../jobs/nativeJobs";
