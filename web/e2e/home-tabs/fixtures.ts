// Export list items, owners and a fake account server for the home-tab page tests.
import type { Page, Route } from "playwright-core";

export const ACCOUNT_API = "https://halvex.app/api";

let counter = 0;
export function exportItem(over: Record<string, unknown> = {}) {
  counter++;
  return {
    id: `exp-${counter}`,
    projectId: "proj-1",
    projectName: "Keynote.mp4",
    trovelOwnerId: "owner-1",
    trovelOwnerName: "Ada Studio",
    clipIndex: 0,
    formatId: "vertical-short",
    formatLabel: "TikTok / YouTube Shorts",
    fileName: `clip-${counter}.mp4`,
    relativePath: `exports/clip-${counter}.mp4`,
    width: 1080,
    height: 1920,
    fileSize: 2048,
    clipStartSec: 0,
    clipEndSec: 30,
    exportedAt: "2026-01-01T00:00:00Z",
    transcriptPlain: "hello there",
    transcriptTimestamped: "[0:01] hello\n[0:02] there.",
    socialTitle: "A title",
    socialShortDescription: "",
    socialDescription: "A description",
    socialDescriptionTimestamped: "",
    socialHashtags: "#tag",
    missingFields: [],
    publishes: [],
    ...over,
  };
}

export const owner = (id: string, name: string) => ({
  id,
  name,
  notes: "",
  avatarUrl: null,
  projectCount: 1,
  channelCount: 1,
  createdAt: "2026-01-01T00:00:00Z",
  updatedAt: "2026-01-01T00:00:00Z",
});

// Commands every home tab asks for, answered by a small in-memory store.
export function baseCommands(items: unknown[]) {
  return {
    secure_credential_get: null,
    secure_credential_set: null,
    secure_credential_delete: null,
    local_record_get: null,
    local_record_put: ({ payload }: { payload: unknown }) => payload,
    local_record_delete: null,
    trovel_exports_purge_missing: { removedMissingOnDisk: 0, removedOrphanedProjects: 0 },
    trovel_exports_list_all: () => items,
    trovel_owners_list: [owner("owner-1", "Ada Studio")],
    trovel_owner_channels_list: [],
    get_halvex_mcp_http_url: "http://127.0.0.1:12742/mcp",
    get_halvex_mcp_path: "/opt/halvex/halvex-mcp",
    get_trovel_export_file_path: ({ fileName }: { fileName: string }) => `/exports/${fileName}`,
    register_media_source: ({ path }: { path: string }) => ({
      url: `kelvra-media://localhost/${encodeURIComponent(path)}`,
      playbackUrl: `/media${path}`,
    }),
    trovel_export_delete: null,
    trovel_export_publish_upsert: ({ publish }: { publish: Record<string, unknown> }) => ({
      id: `rec-${publish.platform}`,
      createdAt: new Date().toISOString(),
      updatedAt: new Date().toISOString(),
      ...publish,
    }),
  };
}

export interface FakeAccount {
  calls: { method: string; url: string; body: unknown }[];
  // Answers by "METHOD path" below the API root, or by a full address for
  // the platforms' own interfaces.
  answers: Record<string, (body: unknown) => { status?: number; body?: unknown; headers?: Record<string, string> }>;
}

// Routes the account server and the platforms' upload interfaces.
export async function fakeAccountServer(page: Page, answers: FakeAccount["answers"]): Promise<FakeAccount> {
  const fake: FakeAccount = { calls: [], answers };
  const handle = async (route: Route) => {
    const request = route.request();
    const origin = (await request.headerValue("origin")) ?? "*";
    const cors = {
      "access-control-allow-origin": origin,
      "access-control-allow-credentials": "true",
      "access-control-allow-headers": "authorization, content-type, x-upload-content-type, x-upload-content-length",
      "access-control-allow-methods": "GET, POST, PUT, OPTIONS",
      "access-control-expose-headers": "location, etag",
    };
    if (request.method() === "OPTIONS") return route.fulfill({ status: 204, headers: cors });
    const url = new URL(request.url());
    const path = url.href.startsWith(ACCOUNT_API) ? url.pathname.slice("/api".length) : url.origin + url.pathname;
    let body: unknown;
    try {
      body = request.postDataJSON();
    } catch {
      body = request.postData();
    }
    fake.calls.push({ method: request.method(), url: path, body });
    const answer = answers[`${request.method()} ${path}`]?.(body) ?? {
      status: 404,
      body: { message: `no answer for ${path}` },
    };
    await route.fulfill({
      status: answer.status ?? 200,
      headers: { ...cors, "content-type": "application/json", ...(answer.headers ?? {}) },
      body: JSON.stringify(answer.body ?? {}),
    });
  };
  await page.route(`${ACCOUNT_API}/**`, handle);
  await page.route("https://www.googleapis.com/**", handle);
  await page.route("https://upload.example/**", handle);
  return fake;
}
