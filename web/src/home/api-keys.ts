// Cloud speech API keys. The keys live only in the keyring through the
// native credential commands; the page sees the public view.
import { invoke as hostInvoke } from "../host/host";
import { type CloudProvider, credentialKey } from "../session/cloudKeys";
import type { CommandName } from "../host/commands";

export type { CloudProvider };
export { credentialKey };

export interface ApiKeyView {
  provider: CloudProvider;
  isKeyConfigured: boolean;
  keyPreview: string | null;
}

type Invoke = <T = unknown>(command: CommandName, args?: Record<string, unknown>) => Promise<T>;
type Fetch = (url: string, init: RequestInit) => Promise<Response>;

export const PROVIDER_LABELS: Record<CloudProvider, string> = { groq: "Groq", openrouter: "OpenRouter" };
export const API_BASES: Record<CloudProvider, string> = {
  groq: "https://api.groq.com/openai/v1",
  openrouter: "https://openrouter.ai/api/v1",
};
export const KEY_PAGES: Record<CloudProvider, string> = {
  groq: "https://console.groq.com/keys",
  openrouter: "https://openrouter.ai/settings/keys",
};

export const unreachableText = (provider: CloudProvider) =>
  `${PROVIDER_LABELS[provider]} cannot be reached. Check the internet connection and try again.`;

export function keyPreview(key: string): string {
  const trimmed = key.trim();
  return trimmed.length <= 4 ? "••••" : `••••${trimmed.slice(-4)}`;
}

export const emptyKeyView = (provider: CloudProvider): ApiKeyView => ({
  provider,
  isKeyConfigured: false,
  keyPreview: null,
});

export function createApiKeys(invoke: Invoke = hostInvoke, fetcher: Fetch = (u, i) => globalThis.fetch(u, i)) {
  async function get(provider: CloudProvider): Promise<string | null> {
    const value = await invoke<string | null>("secure_credential_get", { key: credentialKey(provider) });
    const trimmed = typeof value === "string" ? value.trim() : "";
    return trimmed || null;
  }
  const keys = {
    get,
    async getPublic(provider: CloudProvider): Promise<ApiKeyView> {
      const key = await get(provider);
      return key ? { provider, isKeyConfigured: true, keyPreview: keyPreview(key) } : emptyKeyView(provider);
    },
    async set(provider: CloudProvider, key: string): Promise<ApiKeyView> {
      const trimmed = key.trim();
      if (!trimmed) throw new Error("API key cannot be empty.");
      await invoke("secure_credential_set", { key: credentialKey(provider), value: trimmed });
      return { provider, isKeyConfigured: true, keyPreview: keyPreview(trimmed) };
    },
    async clear(provider: CloudProvider): Promise<void> {
      await invoke("secure_credential_delete", { key: credentialKey(provider) });
    },
    async validate(provider: CloudProvider, key: string): Promise<boolean> {
      const trimmed = key.trim();
      if (!trimmed) return false;
      let response: Response;
      try {
        response = await fetcher(`${API_BASES[provider]}/models`, {
          method: "GET",
          headers: { Authorization: `Bearer ${trimmed}` },
        });
      } catch (error) {
        // The request never got an answer (no network, a blocked or unknown
        // host): the web view's own text ("Load failed") says nothing.
        console.warn(`[Halvex] ${PROVIDER_LABELS[provider]} key test request failed`, error);
        throw new Error(unreachableText(provider), { cause: error });
      }
      return response.ok;
    },
  };
  return keys;
}

export type ApiKeys = ReturnType<typeof createApiKeys>;
export const apiKeys: ApiKeys = createApiKeys();
