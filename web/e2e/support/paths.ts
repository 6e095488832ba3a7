// Where page tests find the built page and put their screenshots.
import { fileURLToPath } from "node:url";
import path from "node:path";

export const WEB_DIR = fileURLToPath(new URL("../..", import.meta.url));
export const REPO_DIR = path.dirname(WEB_DIR);
// Built once per run by the global set-up (e2e/support/global-setup.ts).
export const PAGE_DIST = path.join(REPO_DIR, "build", "web-e2e", "dist");
export const SCREENSHOT_DIR = path.join(REPO_DIR, "build", "screenshots");
