// The account session: the sign-in store (online with a server token, or
// offline from the remembered profile), the account calls and the wiring of
// the page's one server client. Local work never needs an account.
import { create, type StoreApi, type UseBoundStore } from "zustand";
import { openExternal } from "../host/shell-services";
import { localStore as pageLocalStore, type LocalStore, type Profile } from "../store/local-store";
import { notify } from "../theme/toasts";
import { createApiClient, HttpError, SESSION_MARKER_KEY, type ApiClient, type HttpAdapter } from "./api-client";
import { createSecretValue, REFRESH_TOKEN_KEY, type SecretValue } from "./refresh-token";
import { createSignInNonces, type SignInNonces } from "./sign-in-nonce";

export const CLIENT_NAME = "halvex";
export const DEFAULT_ACCOUNT_API = "https://halvex.app/api";

export interface User extends Profile {
  id: string;
  email?: string;
  firstName?: string;
  lastName?: string;
  picture?: string;
}

export type SessionMode = null | "online" | "offline";

export interface AuthState {
  user: User | null;
  token: string | null;
  isLoading: boolean;
  isAuthenticated: boolean;
  hasTriedInit: boolean;
  isLoggingOut: boolean;
  sessionMode: SessionMode;
}

export interface AuthActions {
  ensureAuthLoaded(): Promise<void>;
  checkAuthStatus(options?: { silent?: boolean }): Promise<User | null>;
  refreshTokens(): Promise<string>;
  completeDesktopLogin(answer: { token: string; refreshToken: string; user: User }): Promise<void>;
  updateUser(partial: Partial<User>): void;
  logout(): Promise<void>;
  finalizeLogout(): void;
}

export type AuthStore = UseBoundStore<StoreApi<AuthState & AuthActions>>;

const initialState: AuthState = {
  user: null,
  token: null,
  isLoading: false,
  isAuthenticated: false,
  hasTriedInit: false,
  isLoggingOut: false,
  sessionMode: null,
};

export interface AccountEnvironment {
  base?: string;
  adapter?: HttpAdapter;
  now?: () => number;
  storage?: Pick<Storage, "getItem" | "setItem" | "removeItem">;
  refreshToken?: SecretValue;
  local?: Pick<LocalStore, "saveActiveProfile" | "loadActiveProfile" | "clearActiveProfile" | "reportSaveFailure">;
  openExternal?: (url: string) => Promise<void>;
  clearCookies?: () => void;
  console?: Pick<Console, "error" | "warn">;
  nonces?: SignInNonces;
}

// Removes every cookie of the page, with and without the path "/".
export function clearPageCookies(doc: Document | undefined = globalThis.document): void {
  if (!doc) return;
  for (const part of doc.cookie.split(";")) {
    const name = part.split("=")[0]?.trim();
    if (!name) continue;
    doc.cookie = `${name}=; expires=Thu, 01 Jan 1970 00:00:00 GMT`;
    doc.cookie = `${name}=; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/`;
  }
}

let lastConnectionNotice = Number.NEGATIVE_INFINITY;

export function createAccount(env: AccountEnvironment = {}) {
  const now = env.now ?? Date.now;
  const storage = env.storage ?? globalThis.localStorage;
  const local = env.local ?? pageLocalStore;
  const refreshToken = env.refreshToken ?? createSecretValue(REFRESH_TOKEN_KEY);
  const clearCookies = env.clearCookies ?? (() => clearPageCookies());
  const nonces = env.nonces ?? createSignInNonces();
  const marker = {
    get: () => storage?.getItem(SESSION_MARKER_KEY) === "true",
    set: () => storage?.setItem(SESSION_MARKER_KEY, "true"),
    remove: () => storage?.removeItem(SESSION_MARKER_KEY),
  };

  const client: ApiClient = createApiClient({
    base: env.base ?? import.meta.env?.VITE_HALVEX_ACCOUNT_API ?? DEFAULT_ACCOUNT_API,
    adapter: env.adapter,
    now,
    refreshToken,
    marker,
    console: env.console,
    notices: {
      busy: () =>
        notify.warning(
          "Please wait before signing in again",
          "The server is busy. Your local projects and saved session are preserved.",
        ),
      connection: () => {
        const t = now();
        if (t - lastConnectionNotice < 10_000) return;
        lastConnectionNotice = t;
        notify.warning("No connection to server", "Check your internet connection. Your session remains active.", {
          duration: 8000,
        });
      },
    },
    loadAuthPage: () => globalThis.location?.assign("/auth"),
  });

  const authApi = {
    async status(): Promise<User> {
      return (await client.get<User>("/auth/status", { timeoutMs: 10_000 })).data;
    },
    async exchangeDesktopTicket(ticket: string): Promise<{ token: string; refreshToken: string; user: User }> {
      const answer = await client.post<{ token: string; refreshToken: string; user: User }>(
        "/auth/desktop/exchange",
        { ticket },
        { exempt: true },
      );
      return answer.data;
    },
    async logout(params: Record<string, string>): Promise<void> {
      await client.request({ method: "POST", path: "/auth/logout", body: {}, query: params });
    },
    // Opens the sign-in page in the default browser; the nonce must come
    // back with the ticket of the deep link.
    async beginGoogleLogin(intent?: string): Promise<void> {
      const nonce = nonces.create();
      let address = `${client.url("/auth/google/login")}?client=${CLIENT_NAME}&nonce=${encodeURIComponent(nonce)}`;
      if (intent) address += `&intent=${encodeURIComponent(intent)}`;
      const open = env.openExternal ?? openExternal;
      await open(address);
    },
  };

  // One status fetch per token at a time; the fetched profile is remembered.
  const statusByToken = new Map<string, Promise<User>>();
  function fetchStatus(token: string): Promise<User> {
    let pending = statusByToken.get(token);
    if (!pending) {
      pending = authApi
        .status()
        .then(async (user) => {
          if (user?.id) await local.saveActiveProfile(user).catch((e: unknown) => local.reportSaveFailure(e));
          return user;
        })
        .finally(() => statusByToken.delete(token));
      statusByToken.set(token, pending);
    }
    return pending;
  }

  async function loadProfile(): Promise<User | null> {
    try {
      return ((await local.loadActiveProfile()) as User | null) ?? null;
    } catch {
      return null;
    }
  }

  function refusal(error: unknown): boolean {
    return error instanceof HttpError && (error.status === 401 || error.status === 403);
  }

  let ensureRun: Promise<void> | null = null;

  const store: AuthStore = create<AuthState & AuthActions>((set, get) => ({
    ...initialState,

    ensureAuthLoaded() {
      const s = get();
      if (s.hasTriedInit || (s.user && s.isAuthenticated)) return Promise.resolve();
      ensureRun ??= (async () => {
        if (!marker.get()) {
          const stored = await refreshToken.read().catch(() => null);
          if (stored) marker.set();
        }
        if (!marker.get()) {
          set({ hasTriedInit: true });
          return;
        }
        const profile = await loadProfile();
        if (profile) {
          set({ user: profile, token: null, isAuthenticated: true, sessionMode: "offline", hasTriedInit: true });
          marker.set();
          get()
            .checkAuthStatus({ silent: true })
            .catch(() => {});
          return;
        }
        await get()
          .checkAuthStatus()
          .catch(() => {});
        set({ hasTriedInit: true });
      })().finally(() => {
        ensureRun = null;
      });
      return ensureRun;
    },

    async checkAuthStatus({ silent = false } = {}) {
      if (!silent) set({ isLoading: true });
      try {
        const token = await client.refreshAccessToken();
        const user = await fetchStatus(token);
        set({ user: user ?? null, token, isAuthenticated: !!user, sessionMode: user ? "online" : null });
        if (user) marker.set();
        else marker.remove();
        return user ?? null;
      } catch (error) {
        if (refusal(error)) {
          await get().logout();
          throw error;
        }
        const profile = await loadProfile();
        if (!profile) throw error;
        set({ user: profile, token: null, isAuthenticated: true, sessionMode: "offline" });
        marker.set();
        return profile;
      } finally {
        if (!silent) set({ isLoading: false });
      }
    },

    async refreshTokens() {
      try {
        const token = await client.refreshAccessToken();
        set({ token, sessionMode: "online" });
        const user = await fetchStatus(token);
        set({ user: user ?? null, isAuthenticated: !!user, sessionMode: user ? "online" : null });
        if (user) marker.set();
        else marker.remove();
        return token;
      } catch (error) {
        if (refusal(error)) await get().logout();
        throw error;
      }
    },

    async completeDesktopLogin({ token, refreshToken: refresh, user }) {
      await refreshToken.write(refresh);
      marker.set();
      client.setToken(token);
      set({
        token,
        user,
        isAuthenticated: true,
        isLoading: false,
        hasTriedInit: true,
        isLoggingOut: false,
        sessionMode: "online",
      });
      await local.saveActiveProfile(user).catch((e: unknown) => local.reportSaveFailure(e));
    },

    updateUser(partial) {
      const user = get().user;
      if (!user) return;
      const next = { ...user, ...partial } as User;
      set({ user: next });
      local.saveActiveProfile(next).catch((e: unknown) => local.reportSaveFailure(e));
    },

    async logout() {
      set({ isLoggingOut: true });
      client.blockRefresh(true);
      try {
        await authApi.logout({ disconnectGoogleDrive: "true" }).catch(() => {});
        await local.clearActiveProfile().catch(() => {});
        clearCookies();
        marker.remove();
        await refreshToken.remove().catch(() => {});
        client.setToken(null);
      } finally {
        get().finalizeLogout();
      }
    },

    finalizeLogout() {
      client.blockRefresh(false);
      set({ ...initialState, hasTriedInit: true });
    },
  }));

  client.connectSession({
    isLoggingOut: () => store.getState().isLoggingOut,
    hasToken: () => !!store.getState().token,
    isAuthenticated: () => store.getState().isAuthenticated,
    tokenRefreshed: (token) => store.setState({ token, sessionMode: "online" }),
    logout: () => store.getState().logout(),
  });

  // Keeps the default header in step with the token, and ends a session
  // whose token vanished outside an offline session.
  store.subscribe((state, previous) => {
    if (state.token !== previous.token) client.setToken(state.token);
    if (state.isLoggingOut) return;
    if (state.sessionMode !== "offline" && !state.token && (previous.token || state.user || state.isAuthenticated)) {
      state.logout().catch((e: unknown) => local.reportSaveFailure(e));
    }
  });

  return { client, authApi, store, nonces, marker, refreshToken };
}

export type Account = ReturnType<typeof createAccount>;

export const isOnlineSession = (s: AuthState): boolean =>
  !!s.user && !!s.token && s.isAuthenticated && s.sessionMode === "online";

let pageAccount: Account | null = null;

// The page's one account session.
export function account(): Account {
  return (pageAccount ??= createAccount());
}

export function useAuthStore<T>(selector: (s: AuthState & AuthActions) => T): T {
  return account().store(selector);
}
