// The steps shared by the sign-in and connection callback pages.
import { serverErrorText } from "../account/api-client";
import type { Account } from "../account/auth-store";

export const EXCHANGED_PREFIX = "halvex_desktop_ticket_exchanged:";

export interface CallbackQuery {
  ticket: string | null;
  error: string | null;
  returnPath: string | null;
  nonce: string | null;
}

export function parseCallbackQuery(search: string): CallbackQuery {
  const params = new URLSearchParams(search);
  return {
    ticket: params.get("ticket"),
    error: params.get("error"),
    returnPath: params.get("returnPath"),
    nonce: params.get("nonce"),
  };
}

export function resolveReturnPath(returnPath: string | null | undefined, search: string, fallback = "/trovel"): string {
  if (returnPath) return returnPath;
  return new URLSearchParams(search).get("returnPath") || fallback;
}

export class UnrequestedTicketError extends Error {
  constructor() {
    super("This sign-in was not started here or has already been used.");
    this.name = "UnrequestedTicketError";
  }
}

// Exchanges a desktop ticket once per page, and only with the one-time nonce
// of a sign-in this page started.
export async function exchangeTicketOnce(
  ticket: string,
  nonce: string | null,
  acc: Pick<Account, "authApi" | "store" | "nonces">,
  onAlreadyExchanged: () => void,
  storage: Pick<Storage, "getItem" | "setItem"> | undefined = globalThis.sessionStorage,
): Promise<void> {
  const key = EXCHANGED_PREFIX + ticket;
  if (storage?.getItem(key) === "true") {
    onAlreadyExchanged();
    return;
  }
  if (!acc.nonces.consume(nonce)) throw new UnrequestedTicketError();
  const answer = await acc.authApi.exchangeDesktopTicket(ticket);
  storage?.setItem(key, "true");
  await acc.store.getState().completeDesktopLogin(answer);
}

export function callbackErrorText(error: unknown, fallback: string): string {
  return serverErrorText(error, fallback);
}
