// The desktop sign-in's refresh token, kept in the user's keyring through
// the host's credential commands; never in web storage, never in a log line.
// Without a keyring the token lives in memory for this page only and the
// user is told once that the sign-in will not outlast the program.
import { invoke as hostInvoke } from "../host/host";
import { notify } from "../theme/toasts";
import type { CommandName } from "../host/commands";

export const REFRESH_TOKEN_KEY = "refresh-token";

type Invoke = <T = unknown>(command: CommandName, args?: Record<string, unknown>) => Promise<T>;

export interface SecretValue {
  read(): Promise<string | null>;
  write(value: string): Promise<void>;
  remove(): Promise<void>;
}

function unavailable(error: unknown): boolean {
  return typeof error === "string" && error.startsWith("Secret Service is not available");
}

export function createSecretValue(
  key: string,
  invoke: Invoke = hostInvoke,
  onUnavailable: () => void = () =>
    notify.warning(
      "Sign-in kept for this session only",
      "No system keyring is available, so you will need to sign in again after closing the app.",
      { duration: 8000 },
    ),
): SecretValue {
  let memory: string | null = null;
  let inMemory = false;
  let told = false;

  function fallBack() {
    inMemory = true;
    if (!told) {
      told = true;
      onUnavailable();
    }
  }

  return {
    async read() {
      if (inMemory) return memory;
      try {
        return (await invoke<string | null>("secure_credential_get", { key })) ?? null;
      } catch (error) {
        if (!unavailable(error)) throw error;
        inMemory = true;
        return memory;
      }
    },
    async write(value) {
      if (!inMemory) {
        try {
          await invoke("secure_credential_set", { key, value });
          return;
        } catch (error) {
          if (!unavailable(error)) throw error;
          fallBack();
        }
      } else if (!told) {
        fallBack();
      }
      memory = value;
    },
    async remove() {
      memory = null;
      if (inMemory) return;
      try {
        await invoke("secure_credential_delete", { key });
      } catch (error) {
        if (!unavailable(error)) throw error;
        inMemory = true;
      }
    },
  };
}
