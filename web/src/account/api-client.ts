// The account server's HTTP client: base address, the bearer header, one
// token refresh at a time for the whole page, back-off after refusals and
// failures, forced logout and the server's error texts.
//
// Requests go through an adapter (the page's fetch by default), so tests
// can answer them without a network.

export const REFRESH_PATH = "/auth/refresh";
export const DESKTOP_REFRESH_PATH = "/auth/desktop/refresh";
export const SESSION_MARKER_KEY = "halvex_has_session";

export interface AdapterRequest {
  url: string;
  method: string;
  headers: Record<string, string>;
  body?: string | Blob | FormData | ArrayBuffer | Uint8Array;
  // Cookies travel with every request of this client.
  credentials: RequestCredentials;
  signal?: AbortSignal;
}

export interface AdapterResponse {
  status: number;
  headers: { get(name: string): string | null };
  text: string;
}

export type HttpAdapter = (request: AdapterRequest) => Promise<AdapterResponse>;

export interface ApiRequest {
  method?: string;
  path: string;
  query?: Record<string, string | number | boolean | undefined>;
  body?: unknown;
  headers?: Record<string, string>;
  timeoutMs?: number;
  // Failures pass to the caller without the refresh handling.
  exempt?: boolean;
}

export interface ApiResponse<T = unknown> {
  status: number;
  data: T;
  headers: { get(name: string): string | null };
}

// A failed server call: `status` is absent when no answer came at all.
export class HttpError extends Error {
  readonly status?: number;
  readonly data?: unknown;
  readonly headers?: { get(name: string): string | null };
  readonly path: string;

  constructor(
    message: string,
    path: string,
    answer?: { status: number; data: unknown; headers: AdapterResponse["headers"] },
  ) {
    super(message);
    this.name = "HttpError";
    this.path = path;
    this.status = answer?.status;
    this.data = answer?.data;
    this.headers = answer?.headers;
  }

  get noResponse(): boolean {
    return this.status === undefined;
  }
}

// The text shown for a failed server call.
export function serverErrorText(error: unknown, fallback = "Request failed"): string {
  if (error instanceof HttpError) {
    const data = error.data as { message?: unknown; error?: unknown } | undefined;
    if (data && typeof data === "object") {
      if (typeof data.message === "string" && data.message) return data.message;
      if (Array.isArray(data.message) && data.message.length) return data.message.map(String).join(", ");
      if (typeof data.error === "string" && data.error) return data.error;
    }
    return error.message || fallback;
  }
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === "string" && error) return error;
  return fallback;
}

// Milliseconds to wait after a 429: absent or empty 30 s; seconds, at least
// 1 s; a date, the time until it, at least 1 s; anything else 30 s.
export function retryAfterMs(header: string | null | undefined, now: number): number {
  if (header == null || header.trim() === "") return 30_000;
  const text = header.trim();
  if (/^\d+(\.\d+)?$/.test(text)) return Math.max(1000, Number(text) * 1000);
  const date = Date.parse(text);
  if (!Number.isNaN(date)) return Math.max(1000, date - now);
  return 30_000;
}

// Whether a bearer token expires within 30 s; a token whose payload cannot
// be read counts as expiring.
export function tokenExpiresSoon(token: string, nowMs: number): boolean {
  const raw = token.startsWith("Bearer ") ? token.slice(7) : token;
  const parts = raw.split(".");
  if (parts.length < 2) return true;
  try {
    const base64 = parts[1].replace(/-/g, "+").replace(/_/g, "/");
    const padded = base64 + "=".repeat((4 - (base64.length % 4)) % 4);
    const payload = JSON.parse(atob(padded)) as { exp?: unknown };
    if (typeof payload.exp !== "number" || !Number.isFinite(payload.exp)) return true;
    return (payload.exp - 30) * 1000 < nowMs;
  } catch {
    return true;
  }
}

// What the client needs of its surroundings.
export interface ClientEnvironment {
  base: string;
  adapter?: HttpAdapter;
  now?: () => number;
  // The refresh token in the protected store.
  refreshToken: {
    read(): Promise<string | null>;
    write(value: string): Promise<void>;
    remove(): Promise<void>;
  };
  // The session marker in web storage.
  marker: { get(): boolean; set(): void; remove(): void };
  notices: {
    busy(): void;
    connection(): void;
  };
  console?: Pick<Console, "error" | "warn">;
  // Used when no sign-in store is connected yet.
  loadAuthPage?: () => void;
}

// The sign-in store as the client sees it.
export interface SessionHooks {
  isLoggingOut(): boolean;
  hasToken(): boolean;
  isAuthenticated(): boolean;
  tokenRefreshed(token: string): void;
  logout(): Promise<void>;
}

export interface RefreshAnswer {
  token: string;
  refreshToken?: string;
}

const fetchAdapter: HttpAdapter = async (request) => {
  const response = await fetch(request.url, {
    method: request.method,
    headers: request.headers,
    body: request.body as BodyInit | undefined,
    credentials: request.credentials,
    signal: request.signal,
  });
  return { status: response.status, headers: response.headers, text: await response.text() };
};

function isRefreshPath(path: string): boolean {
  const bare = path.split("?")[0];
  return bare === REFRESH_PATH || bare === DESKTOP_REFRESH_PATH;
}

function parseBody(text: string): unknown {
  if (text === "") return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

export function createApiClient(env: ClientEnvironment) {
  const adapter = env.adapter ?? fetchAdapter;
  const now = env.now ?? Date.now;
  const log = env.console ?? console;
  let authorization: string | null = null;
  let session: SessionHooks | null = null;
  let refreshing: Promise<string> | null = null;
  let refreshBlocked = false;
  let backoffUntil = 0;
  let backoffError: unknown = null;
  let tokenKnownStored = false;

  function url(path: string, query?: ApiRequest["query"]): string {
    const base = env.base.replace(/\/+$/, "");
    let out = base + (path.startsWith("/") ? path : `/${path}`);
    if (query) {
      const params = new URLSearchParams();
      for (const [k, v] of Object.entries(query)) if (v !== undefined) params.set(k, String(v));
      const text = params.toString();
      if (text) out += (out.includes("?") ? "&" : "?") + text;
    }
    return out;
  }

  async function send<T>(request: ApiRequest, header: string | null): Promise<ApiResponse<T>> {
    const headers: Record<string, string> = {};
    if (header && !isRefreshPath(request.path)) headers.Authorization = header;
    let body: AdapterRequest["body"];
    if (request.body !== undefined) {
      if (request.body instanceof FormData || request.body instanceof Blob) {
        body = request.body;
      } else {
        headers["Content-Type"] = "application/json";
        body = JSON.stringify(request.body);
      }
    }
    Object.assign(headers, request.headers ?? {});
    const controller = request.timeoutMs ? new AbortController() : undefined;
    const timer = controller ? setTimeout(() => controller.abort(), request.timeoutMs) : undefined;
    let answer: AdapterResponse;
    try {
      answer = await adapter({
        url: url(request.path, request.query),
        method: request.method ?? (request.body === undefined ? "GET" : "POST"),
        headers,
        body,
        credentials: "include",
        signal: controller?.signal,
      });
    } catch (error) {
      const message = controller?.signal.aborted
        ? `timeout of ${request.timeoutMs}ms exceeded`
        : serverErrorText(error, "Network Error");
      throw new HttpError(message, request.path);
    } finally {
      if (timer) clearTimeout(timer);
    }
    const data = parseBody(answer.text);
    if (answer.status < 200 || answer.status > 299) {
      throw new HttpError(`Request failed with status code ${answer.status}`, request.path, {
        status: answer.status,
        data,
        headers: answer.headers,
      });
    }
    return { status: answer.status, data: data as T, headers: answer.headers };
  }

  async function storedRefreshToken(): Promise<string | null> {
    try {
      const value = await env.refreshToken.read();
      tokenKnownStored = !!value;
      return value;
    } catch {
      return null;
    }
  }

  async function canRefresh(): Promise<boolean> {
    return env.marker.get() || !!(await storedRefreshToken());
  }

  async function forcedLogout(): Promise<void> {
    authorization = null;
    env.marker.remove();
    await env.refreshToken.remove().catch(() => {});
    tokenKnownStored = false;
    if (session) await session.logout();
    else env.loadAuthPage?.();
  }

  async function runRefresh(): Promise<string> {
    try {
      const stored = await storedRefreshToken();
      let answer: ApiResponse<RefreshAnswer>;
      if (stored) {
        env.marker.set();
        answer = await send<RefreshAnswer>(
          { method: "POST", path: DESKTOP_REFRESH_PATH, body: { refreshToken: stored }, timeoutMs: 10_000 },
          null,
        );
      } else {
        answer = await send<RefreshAnswer>({ method: "POST", path: REFRESH_PATH, body: {}, timeoutMs: 10_000 }, null);
      }
      const token = answer.data?.token;
      if (typeof token !== "string" || !token) throw new HttpError("Refresh answered no token", REFRESH_PATH);
      if (typeof answer.data.refreshToken === "string" && answer.data.refreshToken) {
        await env.refreshToken.write(answer.data.refreshToken).catch(() => {});
        tokenKnownStored = true;
        env.marker.set();
      }
      authorization = bearer(token);
      if (session && !session.isLoggingOut()) session.tokenRefreshed(token);
      return token;
    } catch (error) {
      const status = error instanceof HttpError ? error.status : undefined;
      if (status === 429) {
        const header = error instanceof HttpError ? error.headers?.get("retry-after") : null;
        backoffUntil = now() + retryAfterMs(header, now());
        backoffError = error;
        env.notices.busy();
      } else if (status === 401 || status === 403) {
        await forcedLogout();
      } else {
        backoffUntil = now() + 5000;
        backoffError = error;
        env.notices.connection();
      }
      throw error;
    }
  }

  // One refresh for the whole page; every waiter gets its outcome.
  function refreshAccessToken(): Promise<string> {
    if (now() < backoffUntil) return Promise.reject(backoffError);
    if (refreshBlocked) return Promise.reject(new Error("Refreshing is blocked while signing out"));
    if (!refreshing) {
      refreshing = runRefresh().finally(() => {
        refreshing = null;
      });
    }
    return refreshing;
  }

  async function request<T = unknown>(req: ApiRequest): Promise<ApiResponse<T>> {
    const refreshCall = isRefreshPath(req.path);
    let header = authorization;
    if (
      !refreshCall &&
      header &&
      !(session?.isLoggingOut() ?? false) &&
      tokenExpiresSoon(header, now()) &&
      (await canRefresh())
    ) {
      try {
        header = bearer(await refreshAccessToken());
      } catch {
        // The request goes out with the old header.
      }
    }
    try {
      return await send<T>(req, header);
    } catch (error) {
      return handleFailure<T>(req, header, error);
    }
  }

  async function handleFailure<T>(req: ApiRequest, header: string | null, error: unknown): Promise<ApiResponse<T>> {
    if (!(error instanceof HttpError)) throw error;
    const stored = error.status === 401 ? await storedRefreshToken() : null;
    if (error.status === 401 && stored) env.marker.set();
    if (req.exempt || (session?.isLoggingOut() ?? false)) throw error;
    if (error.noResponse) {
      env.notices.connection();
      throw error;
    }
    if (error.status !== 401) throw error;
    if (isRefreshPath(req.path)) {
      log.error("[ApiClient] Refresh token failed (401). Forcing logout.");
      await forcedLogout();
      throw error;
    }
    if (await canRefresh()) {
      try {
        const token = await refreshAccessToken();
        return await send<T>(req, bearer(token));
      } catch (retryError) {
        log.error("[ApiClient] Refresh failed or retry failed:", retryError);
        throw retryError;
      }
    }
    if (header || session?.hasToken() || session?.isAuthenticated()) {
      log.warn("[ApiClient] Session cannot be refreshed. Forcing logout.");
      await forcedLogout();
      throw error;
    }
    log.warn("[ApiClient] Unauthorized without an established session. Leaving route unchanged.", {
      hasRefreshToken: !!stored || tokenKnownStored,
      hasSessionMarker: env.marker.get(),
      retried: false,
    });
    throw error;
  }

  return {
    request,
    get: <T = unknown>(path: string, options: Omit<ApiRequest, "path" | "method"> = {}) =>
      request<T>({ ...options, path, method: "GET" }),
    post: <T = unknown>(path: string, body?: unknown, options: Omit<ApiRequest, "path" | "method" | "body"> = {}) =>
      request<T>({ ...options, path, method: "POST", body: body ?? {} }),
    refreshAccessToken,
    canRefresh,
    forcedLogout,
    url,
    setToken(token: string | null) {
      authorization = token ? bearer(token) : null;
    },
    authorizationHeader: () => authorization,
    connectSession(hooks: SessionHooks | null) {
      session = hooks;
    },
    blockRefresh(blocked: boolean) {
      refreshBlocked = blocked;
    },
    base: () => env.base,
  };
}

export type ApiClient = ReturnType<typeof createApiClient>;

function bearer(token: string): string {
  return token.startsWith("Bearer ") ? token : `Bearer ${token}`;
}
