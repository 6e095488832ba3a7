// Publishing rendered exports to social platforms. Connections and publish
// jobs live on the account server (through its client); video bytes go
// either through the server's staging area (presigned part uploads, then the
// server publishes) or straight to the platform's own upload interface with
// a short-lived token from the server (YouTube, X).
import type { ApiClient } from "../account/api-client";

export type Platform = "youtube" | "facebook" | "instagram" | "threads" | "tiktok" | "x";
export const SOCIAL_PLATFORMS: Exclude<Platform, "youtube">[] = ["facebook", "instagram", "threads", "tiktok", "x"];

export interface Connection {
  id?: string;
  connectionId?: string;
  displayName: string;
  [key: string]: unknown;
}

export interface ConnectionStatus {
  connections?: Connection[];
  connected?: boolean;
  channelTitle?: string;
  reason?: string;
}

export interface PublishJob {
  id?: string;
  jobId?: string;
  status: string;
  externalId?: string | null;
  watchUrl?: string | null;
  error?: string | null;
  youtubeVideoId?: string | null;
}

export interface PublishResult {
  jobId: string;
  status: string;
  externalId?: string | null;
  youtubeVideoId?: string | null;
  watchUrl?: string | null;
}

export interface VideoFile {
  name?: string;
  type?: string;
  size: number;
  slice(start: number, end: number): Blob;
  arrayBuffer(): Promise<ArrayBuffer>;
}

export interface PublishRequest {
  platform: Platform;
  projectId: string;
  exportId: string;
  connectionId?: string | null;
  video: VideoFile;
  expectedFileSize?: number;
  clipIndex: number;
  formatId: string;
  title?: string;
  description?: string;
  privacyStatus?: string;
  options?: Record<string, unknown>;
  onUploadProgress?: (fraction: number) => void;
  onUploadPhaseChange?: (phase: string) => void;
}

// A request outside the account server: the platforms' interfaces and the
// presigned part addresses. Never with the page's cookies.
export interface DirectRequest {
  url: string;
  method: string;
  headers?: Record<string, string>;
  body?: Blob | FormData | string;
  onUploadProgress?: (loaded: number, total: number) => void;
}

export interface DirectResponse {
  status: number;
  headers: { get(name: string): string | null };
  text: string;
}

export type DirectSender = (request: DirectRequest) => Promise<DirectResponse>;

export interface SocialEnvironment {
  client: ApiClient;
  direct?: DirectSender;
  openExternal?: (url: string) => Promise<void>;
  sleep?: (ms: number) => Promise<void>;
  // Adds the one-time nonce a connection's deep link must bring back.
  newNonce?: () => string;
  xApiBase?: string;
  youtubeUploadBase?: string;
}

export const X_CHUNK_BYTES = 5 * 1024 * 1024;
export const MIN_UPLOAD_BYTES = 1024;

// The page's sender: XMLHttpRequest, for upload progress.
export const xhrSender: DirectSender = (request) =>
  new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open(request.method, request.url);
    xhr.withCredentials = false;
    for (const [k, v] of Object.entries(request.headers ?? {})) xhr.setRequestHeader(k, v);
    if (request.onUploadProgress) {
      const progress = request.onUploadProgress;
      xhr.upload.onprogress = (e) => progress(e.loaded, e.lengthComputable ? e.total : 0);
    }
    xhr.onload = () =>
      resolve({ status: xhr.status, text: xhr.responseText, headers: { get: (n) => xhr.getResponseHeader(n) } });
    xhr.onerror = () => reject(new Error("Network Error"));
    xhr.send(request.body ?? null);
  });

function delay(ms: number): Promise<void> {
  return new Promise((r) => setTimeout(r, ms));
}

function errorMessage(error: unknown, fallback: string): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === "string" && error) return error;
  return fallback;
}

export function createSocialService(env: SocialEnvironment) {
  const { client } = env;
  const direct = env.direct ?? xhrSender;
  const sleep = env.sleep ?? delay;
  const xBase = (env.xApiBase ?? "https://api.x.com").replace(/\/+$/, "");
  const ytBase = (env.youtubeUploadBase ?? "https://www.googleapis.com").replace(/\/+$/, "");
  const open =
    env.openExternal ?? (async (url: string) => void globalThis.open?.(url, "_blank", "noopener,noreferrer"));

  async function redirect(path: string, returnPath?: string): Promise<void> {
    const query: Record<string, string> = { client: "halvex" };
    if (returnPath) query.returnPath = returnPath;
    if (env.newNonce) query.nonce = env.newNonce();
    const answer = await client.get<{ url?: string }>(path, { query });
    if (!answer.data?.url) throw new Error("The server did not return a connection address");
    await open(answer.data.url);
  }

  function withConnection(path: string, connectionId?: string | null): string {
    return connectionId ? `${path}?connectionId=${encodeURIComponent(connectionId)}` : path;
  }

  async function getPublishJobStatus(jobId: string): Promise<PublishJob> {
    return (await client.get<PublishJob>(`/social/publish/${jobId}`)).data;
  }

  async function pollUntilTerminal(jobId: string, { maxAttempts = 40, intervalMs = 3000 } = {}): Promise<PublishJob> {
    let job = await getPublishJobStatus(jobId);
    for (let i = 0; i < maxAttempts && job.status !== "published" && job.status !== "failed"; i++) {
      await sleep(intervalMs);
      job = await getPublishJobStatus(jobId);
    }
    return job;
  }

  function resultOf(job: PublishJob, fallbackId: string): PublishResult {
    return {
      jobId: job.id ?? job.jobId ?? fallbackId,
      status: job.status,
      externalId: job.externalId ?? null,
      watchUrl: job.watchUrl ?? null,
    };
  }

  async function uploadParts(
    platform: string,
    request: PublishRequest,
    staging: { jobId: string; partSize: number; totalParts: number },
  ) {
    const { video } = request;
    const size = video.size;
    const type = video.type || "video/mp4";
    const parts: { partNumber: number; etag: string }[] = [];
    let sent = 0;
    for (let n = 1; n <= staging.totalParts; n++) {
      const urls = await client.post<{ url: string }[]>(`/social/${platform}/trovel/staging/${staging.jobId}/parts`, {
        partNumbers: [n],
      });
      const url = urls.data?.[0]?.url;
      if (!url) throw new Error("The server did not return a part upload address");
      const start = (n - 1) * staging.partSize;
      const end = Math.min(n * staging.partSize, size);
      const answer = await direct({
        url,
        method: "PUT",
        headers: { "Content-Type": type },
        body: video.slice(start, end),
        onUploadProgress: (loaded) => request.onUploadProgress?.(Math.min(1, (sent + loaded) / size)),
      });
      if (answer.status < 200 || answer.status > 299) throw new Error(`Part upload failed (${answer.status})`);
      const etag = answer.headers.get("etag") ?? answer.headers.get("ETag");
      if (!etag) throw new Error("R2 upload did not return an ETag. Check bucket CORS configuration.");
      parts.push({ partNumber: n, etag });
      sent = end;
      request.onUploadProgress?.(Math.min(1, sent / size));
    }
    await client.post(`/social/${platform}/trovel/staging/${staging.jobId}/complete`, { parts });
  }

  function fileFields(request: PublishRequest) {
    return {
      fileName: request.video.name || "clip.mp4",
      mimeType: request.video.type || "video/mp4",
      fileSize: request.video.size,
    };
  }

  async function stagedPublish(request: PublishRequest): Promise<PublishResult> {
    const { platform } = request;
    const staging = (
      await client.post<{ jobId: string; partSize: number; totalParts: number }>(`/social/${platform}/trovel/staging`, {
        projectId: request.projectId,
        exportId: request.exportId,
        connectionId: request.connectionId,
        clipIndex: request.clipIndex,
        formatId: request.formatId,
        ...fileFields(request),
        title: request.title,
        description: request.description,
        privacyStatus: request.privacyStatus,
      })
    ).data;
    await uploadParts(platform, request, staging);
    request.onUploadPhaseChange?.("publishing");
    const published = (await client.post<PublishJob>(`/social/${platform}/trovel/publish/${staging.jobId}`, {})).data;
    if (published.status === "processing") return resultOf(await pollUntilTerminal(staging.jobId), staging.jobId);
    return resultOf(published, staging.jobId);
  }

  async function finishTikTokPublish(jobId: string): Promise<PublishResult> {
    let job = (await client.post<PublishJob>(`/social/tiktok/trovel/publish/${jobId}`, {})).data;
    if (job.status === "published") return resultOf(job, jobId);
    if (job.status !== "processing") return resultOf(job, jobId);
    for (let i = 0; i < 60 && job.status === "processing"; i++) {
      await sleep(3000);
      job = await getPublishJobStatus(jobId);
    }
    if (job.status === "failed") throw new Error(job.error || "TikTok publish failed");
    return resultOf(job, jobId);
  }

  async function publishTrovelToTikTok(request: PublishRequest): Promise<PublishResult> {
    const staging = (
      await client.post<{ jobId: string; partSize: number; totalParts: number }>("/social/tiktok/trovel/staging", {
        projectId: request.projectId,
        exportId: request.exportId,
        connectionId: request.connectionId,
        clipIndex: request.clipIndex,
        formatId: request.formatId,
        ...fileFields(request),
        options: request.options,
      })
    ).data;
    await uploadParts("tiktok", request, staging);
    request.onUploadPhaseChange?.("publishing");
    return finishTikTokPublish(staging.jobId);
  }

  function uploadSize(request: PublishRequest): number {
    const size = request.video.size || request.expectedFileSize || 0;
    if (size < MIN_UPLOAD_BYTES) throw new Error("Video file is empty or too small to upload.");
    return size;
  }

  function initBody(request: PublishRequest) {
    return {
      projectId: request.projectId,
      exportId: request.exportId,
      connectionId: request.connectionId,
      clipIndex: request.clipIndex,
      formatId: request.formatId,
      title: request.title,
      description: request.description,
      privacyStatus: request.privacyStatus,
      ...fileFields(request),
    };
  }

  // X answers as text: empty is {}, anything but JSON is a failure.
  function readX(answer: DirectResponse): Record<string, unknown> {
    if (answer.text.trim() === "") return {};
    try {
      return JSON.parse(answer.text) as Record<string, unknown>;
    } catch {
      throw new Error(`X returned invalid JSON (HTTP ${answer.status})`);
    }
  }

  function xError(body: Record<string, unknown>, what: string, status: number): string {
    const errors = body.errors as { detail?: string; title?: string }[] | undefined;
    if (Array.isArray(errors) && errors.length) {
      const first = errors[0];
      if (first?.detail) return first.detail;
      if (first?.title) return first.title;
    }
    if (typeof body.detail === "string" && body.detail) return body.detail;
    if (typeof body.title === "string" && body.title) return body.title;
    return `${what} (HTTP ${status})`;
  }

  async function xCall(request: DirectRequest, what: string): Promise<Record<string, unknown>> {
    const answer = await direct(request);
    const body = readX(answer);
    if (answer.status < 200 || answer.status > 299) throw new Error(xError(body, what, answer.status));
    return body;
  }

  async function uploadToX(
    request: PublishRequest,
    accessToken: string,
  ): Promise<{ externalId: string; watchUrl: string }> {
    const auth = { Authorization: `Bearer ${accessToken}` };
    const bytes = new Uint8Array(await request.video.arrayBuffer());
    const mediaType = request.video.type || "video/mp4";
    const init = await xCall(
      {
        url: `${xBase}/2/media/upload/initialize`,
        method: "POST",
        headers: { ...auth, "Content-Type": "application/json" },
        body: JSON.stringify({ total_bytes: bytes.length, media_type: mediaType, media_category: "tweet_video" }),
      },
      "X media initialization failed",
    );
    const mediaId = (init.data as { id?: string } | undefined)?.id;
    if (!mediaId) throw new Error("X media initialization failed");
    for (let index = 0, start = 0; start < bytes.length; index++, start += X_CHUNK_BYTES) {
      const end = Math.min(start + X_CHUNK_BYTES, bytes.length);
      const form = new FormData();
      form.append("segment_index", String(index));
      form.append("media", new Blob([bytes.slice(start, end)], { type: mediaType }), "chunk.mp4");
      await xCall(
        { url: `${xBase}/2/media/upload/${mediaId}/append`, method: "POST", headers: auth, body: form },
        "X media append failed",
      );
      request.onUploadProgress?.(end / bytes.length);
    }
    let status = await xCall(
      { url: `${xBase}/2/media/upload/${mediaId}/finalize`, method: "POST", headers: auth },
      "X media finalization failed",
    );
    for (;;) {
      const info = ((status.data as { processing_info?: unknown } | undefined)?.processing_info ??
        status.processing_info) as { state?: string; check_after_secs?: number } | undefined;
      if (!info || info.state === "succeeded") break;
      if (info.state === "failed") throw new Error("X media processing failed");
      await sleep((info.check_after_secs ?? 2) * 1000);
      status = await xCall(
        {
          url: `${xBase}/2/media/upload?command=STATUS&media_id=${encodeURIComponent(mediaId)}`,
          method: "GET",
          headers: auth,
        },
        "X media status check failed",
      );
    }
    request.onUploadProgress?.(1);
    request.onUploadPhaseChange?.("publishing");
    const text = [request.title, request.description]
      .filter((s): s is string => !!s)
      .join("\n\n")
      .slice(0, 280);
    let post: Record<string, unknown>;
    try {
      post = await xCall(
        {
          url: `${xBase}/2/tweets`,
          method: "POST",
          headers: { ...auth, "Content-Type": "application/json" },
          body: JSON.stringify({ text, media: { media_ids: [mediaId] } }),
        },
        "X post creation failed",
      );
    } catch {
      throw new Error("X post creation failed");
    }
    const postId = (post.data as { id?: string } | undefined)?.id;
    if (!postId) throw new Error("X post creation failed");
    return { externalId: postId, watchUrl: `https://x.com/i/status/${postId}` };
  }

  async function publishTrovelToX(request: PublishRequest): Promise<PublishResult> {
    uploadSize(request);
    const { jobId, accessToken } = (
      await client.post<{ jobId: string; accessToken: string }>("/social/x/trovel/publish/init", initBody(request))
    ).data;
    try {
      const { externalId, watchUrl } = await uploadToX(request, accessToken);
      await client.post(`/social/publish/${jobId}/complete`, { externalId, watchUrl });
      return { jobId, status: "published", externalId, watchUrl };
    } catch (error) {
      await client
        .post(`/social/publish/${jobId}/complete`, { error: errorMessage(error, "X upload failed") })
        .catch(() => {});
      throw error;
    }
  }

  async function publishTrovelExport(request: PublishRequest): Promise<PublishResult> {
    switch (request.platform) {
      case "facebook":
      case "instagram":
      case "threads":
        return stagedPublish(request);
      case "x":
        return publishTrovelToX(request);
      default:
        throw new Error(`${request.platform} uses a dedicated client-direct publish flow`);
    }
  }

  // YouTube: resumable upload to the Data API with the server's token.
  async function publishToYoutube(request: PublishRequest): Promise<PublishResult> {
    const size = uploadSize(request);
    const { jobId, accessToken } = (
      await client.post<{ jobId: string; accessToken: string }>(
        "/social/youtube/trovel/publish/init",
        initBody(request),
      )
    ).data;
    const type = request.video.type || "video/mp4";
    try {
      const snippet: Record<string, string> = { title: request.title ?? "" };
      if (request.description) snippet.description = request.description;
      const init = await direct({
        url: `${ytBase}/upload/youtube/v3/videos?uploadType=resumable&part=snippet,status`,
        method: "POST",
        headers: {
          Authorization: `Bearer ${accessToken}`,
          "Content-Type": "application/json",
          "X-Upload-Content-Type": type,
          "X-Upload-Content-Length": String(size),
        },
        body: JSON.stringify({
          snippet,
          status: { privacyStatus: request.privacyStatus, selfDeclaredMadeForKids: false },
        }),
      });
      if (init.status < 200 || init.status > 299)
        throw new Error(init.text || `YouTube upload init failed (${init.status})`);
      const location = init.headers.get("location") ?? init.headers.get("Location");
      if (!location) throw new Error("YouTube did not return an upload URL");
      const put = await direct({
        url: location,
        method: "PUT",
        headers: { "Content-Type": type },
        body: request.video.slice(0, request.video.size),
        onUploadProgress: (loaded, total) => request.onUploadProgress?.(total ? loaded / total : 0),
      });
      if (put.status < 200 || put.status > 299) throw new Error(put.text || `YouTube upload failed (${put.status})`);
      let id: string | undefined;
      try {
        id = (JSON.parse(put.text) as { id?: string }).id;
      } catch {
        id = undefined;
      }
      if (!id) throw new Error("YouTube upload succeeded but no video ID was returned");
      request.onUploadProgress?.(1);
      const watchUrl = `https://www.youtube.com/watch?v=${id}`;
      await client.post(`/social/publish/${jobId}/complete`, { externalId: id, watchUrl });
      return { jobId, status: "published", youtubeVideoId: id, watchUrl };
    } catch (error) {
      await client
        .post(`/social/publish/${jobId}/complete`, { error: errorMessage(error, "YouTube upload failed") })
        .catch(() => {});
      throw error;
    }
  }

  const social = {
    redirectToConnect: (platform: Platform, returnPath?: string) =>
      redirect(`/social/${platform}/authorize`, returnPath),
    checkConnection: async (platform: Platform) =>
      (await client.get<ConnectionStatus>(`/social/${platform}/status`)).data,
    checkAllConnections: async () =>
      (
        await client.get<{ platforms: Partial<Record<Platform, ConnectionStatus>>; metaTargets?: unknown }>(
          "/social/status",
        )
      ).data,
    disconnect: async (platform: Platform, connectionId?: string | null) =>
      (await client.get(withConnection(`/social/${platform}/disconnect`, connectionId))).data,
    getMetaTargets: async () =>
      (await client.get<{ selectionRequired?: boolean; [k: string]: unknown }>("/social/meta/targets")).data,
    selectMetaTarget: async (pageId: string, metaConnectionId: string) => {
      await client.post("/social/meta/targets/select", { pageId, metaConnectionId });
    },
    getPublishJobStatus,
    getTikTokCreatorInfo: async (connectionId?: string | null) =>
      (await client.get<Record<string, unknown>>(withConnection("/social/tiktok/creator-info", connectionId))).data,
    publishTrovelExport,
    publishTrovelToX,
    publishTrovelToTikTok,
    finishTikTokPublish,
    pollUntilTerminal,
  };

  const youtube = {
    redirectToYoutubeConnect: (returnPath?: string) => redirect("/social/youtube/authorize", returnPath),
    checkYoutubeConnection: async () => (await client.get<ConnectionStatus>("/social/youtube/status")).data,
    disconnectYoutube: async (connectionId?: string | null) =>
      (await client.get(withConnection("/social/youtube/disconnect", connectionId))).data,
    publishTrovelExport: publishToYoutube,
    async getPublishJobStatus(jobId: string): Promise<PublishJob> {
      const job = await getPublishJobStatus(jobId);
      return { ...job, youtubeVideoId: job.youtubeVideoId ?? job.externalId ?? null };
    },
    pollUntilTerminal,
  };

  return { social, youtube };
}

export type SocialService = ReturnType<typeof createSocialService>["social"];
export type YoutubeService = ReturnType<typeof createSocialService>["youtube"];
