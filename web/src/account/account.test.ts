import { describe, expect, test, vi } from "vitest";
import { retryAfterMs, tokenExpiresSoon, type AdapterRequest, type AdapterResponse } from "./api-client";
import { createAccount, type User } from "./auth-store";
import type { SecretValue } from "./refresh-token";
import { createSignInNonces } from "./sign-in-nonce";

function jwt(expSeconds: number): string {
  const payload = btoa(JSON.stringify({ exp: expSeconds })).replace(/=+$/, "");
  return `h.${payload}.s`;
}

function answer(status: number, body: unknown = {}, headers: Record<string, string> = {}): AdapterResponse {
  const lower = Object.fromEntries(Object.entries(headers).map(([k, v]) => [k.toLowerCase(), v]));
  return {
    status,
    text: body === undefined ? "" : JSON.stringify(body),
    headers: { get: (n) => lower[n.toLowerCase()] ?? null },
  };
}

function memoryStorage() {
  const data = new Map<string, string>();
  return {
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
    removeItem: (k: string) => void data.delete(k),
    data,
  };
}

function memorySecret(initial: string | null = null): SecretValue & { value: string | null } {
  const s = {
    value: initial,
    read: async () => s.value,
    write: async (v: string) => {
      s.value = v;
    },
    remove: async () => {
      s.value = null;
    },
  };
  return s;
}

type Handler = (req: AdapterRequest) => Promise<AdapterResponse> | AdapterResponse;

function setup(handler: Handler, options: { token?: string | null; profile?: User | null; now?: () => number } = {}) {
  const calls: AdapterRequest[] = [];
  const storage = memoryStorage();
  const secret = memorySecret(options.token ?? null);
  let profile = options.profile ?? null;
  const local = {
    saveActiveProfile: vi.fn(async (u: User) => {
      profile = u;
    }),
    loadActiveProfile: vi.fn(async () => profile),
    clearActiveProfile: vi.fn(async () => {
      profile = null;
    }),
    reportSaveFailure: vi.fn(),
  };
  const clearCookies = vi.fn();
  const acc = createAccount({
    base: "https://account.test/api",
    adapter: async (req) => {
      calls.push(req);
      return handler(req);
    },
    storage,
    refreshToken: secret,
    local,
    clearCookies,
    now: options.now,
    console: { error: vi.fn(), warn: vi.fn() },
    nonces: createSignInNonces(undefined),
  });
  const path = (r: AdapterRequest) => new URL(r.url).pathname.replace(/^\/api/, "");
  return { acc, calls, storage, secret, local, clearCookies, path };
}

describe("token expiry and back-off values", () => {
  test.each([
    ["a token valid for an hour", jwt(Date.now() / 1000 + 3600), false],
    ["a token expiring in 10 s", jwt(Date.now() / 1000 + 10), true],
    ["no payload", "opaque", true],
    ["a payload that is not JSON", "a.!!!.b", true],
    ["a payload without exp", `a.${btoa("{}")}.b`, true],
  ])("%s", (_name, token, soon) => {
    expect(tokenExpiresSoon(token, Date.now())).toBe(soon);
  });

  test.each([
    [null, 30_000],
    ["", 30_000],
    ["0", 1000],
    ["5", 5000],
    ["soon", 30_000],
    [new Date(1_000_000 + 20_000).toUTCString(), 20_000],
  ])("retry-after %s waits %i ms", (header, ms) => {
    expect(retryAfterMs(header, 1_000_000)).toBe(ms);
  });
});

describe("server client", () => {
  test("ten requests refused with 401 at once share one refresh and are each retried once", async () => {
    const fresh = jwt(Date.now() / 1000 + 3600);
    const { acc, calls, path } = setup(
      (req) => {
        if (path(req) === "/auth/desktop/refresh") return answer(200, { token: fresh });
        return req.headers.Authorization === `Bearer ${fresh}` ? answer(200, { ok: true }) : answer(401);
      },
      { token: "stored-refresh" },
    );
    acc.client.setToken(jwt(Date.now() / 1000 + 3600));
    const results = await Promise.all(Array.from({ length: 10 }, (_, i) => acc.client.get(`/social/item/${i}`)));
    expect(results.every((r) => (r.data as { ok: boolean }).ok)).toBe(true);
    expect(calls.filter((c) => path(c) === "/auth/desktop/refresh")).toHaveLength(1);
    expect(calls.filter((c) => path(c).startsWith("/social/item/"))).toHaveLength(20);
    const refresh = calls.find((c) => path(c) === "/auth/desktop/refresh")!;
    expect(refresh.headers.Authorization).toBeUndefined();
    expect(JSON.parse(refresh.body as string)).toEqual({ refreshToken: "stored-refresh" });
  });

  test("a 429 on refresh backs off by retry-after and fails at once without sending within it", async () => {
    let t = 1_000_000;
    const { acc, calls } = setup(() => answer(429, { message: "slow down" }, { "Retry-After": "0" }), {
      token: "r",
      now: () => t,
    });
    await expect(acc.client.refreshAccessToken()).rejects.toMatchObject({ status: 429 });
    expect(calls).toHaveLength(1);
    t += 999;
    await expect(acc.client.refreshAccessToken()).rejects.toMatchObject({ status: 429 });
    expect(calls).toHaveLength(1);
    t += 1;
    await expect(acc.client.refreshAccessToken()).rejects.toMatchObject({ status: 429 });
    expect(calls).toHaveLength(2);
  });

  test("a 429 without retry-after backs off 30 s", async () => {
    let t = 0;
    const { acc, calls } = setup(() => answer(429), { token: "r", now: () => t });
    await expect(acc.client.refreshAccessToken()).rejects.toBeTruthy();
    t = 29_999;
    await expect(acc.client.refreshAccessToken()).rejects.toBeTruthy();
    expect(calls).toHaveLength(1);
  });

  test("a token whose payload cannot be read is refreshed before the request", async () => {
    const fresh = jwt(Date.now() / 1000 + 3600);
    const { acc, calls, path } = setup(
      (req) =>
        path(req) === "/auth/desktop/refresh"
          ? answer(200, { token: fresh, refreshToken: "rotated" })
          : answer(200, {}),
      { token: "r" },
    );
    acc.client.setToken("not-a-jwt");
    await acc.client.get("/auth/status");
    expect(calls.map(path)).toEqual(["/auth/desktop/refresh", "/auth/status"]);
    expect(calls[1].headers.Authorization).toBe(`Bearer ${fresh}`);
  });

  test("a 403 on refresh signs out and clears the marker, the refresh token and the cookies", async () => {
    const { acc, storage, secret, clearCookies, local } = setup(() => answer(403), { token: "r" });
    storage.setItem("halvex_has_session", "true");
    acc.store.setState({ user: { id: "u" }, token: "t", isAuthenticated: true, sessionMode: "online" });
    await expect(acc.client.refreshAccessToken()).rejects.toMatchObject({ status: 403 });
    expect(storage.getItem("halvex_has_session")).toBeNull();
    expect(secret.value).toBeNull();
    expect(clearCookies).toHaveBeenCalled();
    expect(local.clearActiveProfile).toHaveBeenCalled();
    expect(acc.store.getState()).toMatchObject({ user: null, token: null, isAuthenticated: false, sessionMode: null });
    expect(acc.client.authorizationHeader()).toBeNull();
  });

  test("the server's error texts", async () => {
    const { serverErrorText, HttpError } = await import("./api-client");
    const err = (data: unknown) =>
      new HttpError("Request failed with status code 400", "/x", { status: 400, data, headers: { get: () => null } });
    expect(serverErrorText(err({ message: "Bad title" }))).toBe("Bad title");
    expect(serverErrorText(err({ message: ["a", "b"] }))).toBe("a, b");
    expect(serverErrorText(err({ error: "Nope" }))).toBe("Nope");
    expect(serverErrorText(err("plain"))).toBe("Request failed with status code 400");
    expect(serverErrorText(new Error("boom"))).toBe("boom");
    expect(serverErrorText(undefined)).toBe("Request failed");
  });
});

describe("sign-in store", () => {
  test("with the network down and a remembered profile the user is signed in offline and stays so", async () => {
    const profile = { id: "u1", email: "a@b.c" };
    const { acc, storage } = setup(
      () => {
        throw new TypeError("Failed to fetch");
      },
      { token: "r", profile },
    );
    await acc.store.getState().ensureAuthLoaded();
    expect(acc.store.getState()).toMatchObject({
      user: profile,
      token: null,
      isAuthenticated: true,
      sessionMode: "offline",
      hasTriedInit: true,
    });
    expect(storage.getItem("halvex_has_session")).toBe("true");
    // Let the silent background check finish.
    await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => setTimeout(r, 0));
    expect(acc.store.getState().sessionMode).toBe("offline");
    expect(acc.store.getState().user).toEqual(profile);
  });

  test("without a marker or a stored token nothing is asked of the server", async () => {
    const { acc, calls } = setup(() => answer(500));
    await acc.store.getState().ensureAuthLoaded();
    expect(calls).toHaveLength(0);
    expect(acc.store.getState()).toMatchObject({ hasTriedInit: true, isAuthenticated: false });
  });

  test("completing a desktop sign-in stores the refresh token, the marker, the header and the profile", async () => {
    const { acc, secret, storage, local } = setup(() => answer(200, {}));
    const user = { id: "u2", email: "x@y.z" };
    await acc.store.getState().completeDesktopLogin({ token: "tok", refreshToken: "ref", user });
    expect(secret.value).toBe("ref");
    expect(storage.getItem("halvex_has_session")).toBe("true");
    expect(acc.client.authorizationHeader()).toBe("Bearer tok");
    expect(local.saveActiveProfile).toHaveBeenCalledWith(user);
    expect(acc.store.getState()).toMatchObject({ sessionMode: "online", isAuthenticated: true, user });
  });

  test("the sign-in address carries the client, a fresh nonce and the intent", async () => {
    const opened: string[] = [];
    const acc = createAccount({
      base: "https://account.test/api",
      storage: memoryStorage(),
      refreshToken: memorySecret(),
      openExternal: async (u) => void opened.push(u),
      nonces: createSignInNonces(undefined),
    });
    await acc.authApi.beginGoogleLogin("connect");
    const url = new URL(opened[0]);
    expect(url.origin + url.pathname).toBe("https://account.test/api/auth/google/login");
    expect(url.searchParams.get("client")).toBe("halvex");
    expect(url.searchParams.get("intent")).toBe("connect");
    const nonce = url.searchParams.get("nonce")!;
    expect(nonce).toMatch(/^[0-9a-f]{32}$/);
    expect(acc.nonces.consume(nonce)).toBe(true);
    expect(acc.nonces.consume(nonce)).toBe(false);
    expect(acc.nonces.consume("made-up")).toBe(false);
  });
});
