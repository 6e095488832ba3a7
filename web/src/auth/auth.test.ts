import { describe, expect, test, vi } from "vitest";
import { createSignInNonces } from "../account/sign-in-nonce";
import { exchangeTicketOnce, parseCallbackQuery, resolveReturnPath, UnrequestedTicketError } from "./callbacks";
import { nextDeepLink, parseDeepLink } from "./deep-links";
import { consumeReturnPath, peekReturnPath, setReturnPath } from "./return-path";

function memory() {
  const m = new Map<string, string>();
  return {
    getItem: (k: string) => m.get(k) ?? null,
    setItem: (k: string, v: string) => void m.set(k, v),
    removeItem: (k: string) => void m.delete(k),
  };
}

describe("deep links", () => {
  test.each([
    ["halvex://oauth//success?ticket=t", { route: "/oauth/success", search: "?ticket=t" }],
    ["halvex://oauth/x-connected", { route: "/oauth/x-connected", search: "" }],
    ["https://oauth/success?ticket=t", null],
    ["halvex://trovel/abc", null],
    ["not a url", null],
  ])("%s", (link, expected) => {
    expect(parseDeepLink(link)).toEqual(expected);
  });

  test("the same link delivered twice is acted on once; the current location only marks it", () => {
    const handled = new Set<string>();
    const link = "halvex://oauth/success?ticket=t";
    expect(nextDeepLink([link], handled, "/trovel")).toBe("/oauth/success?ticket=t");
    expect(nextDeepLink([link], handled, "/trovel")).toBeNull();
    const here = "halvex://oauth/youtube-connected?x=1";
    expect(nextDeepLink(["bogus", here], handled, "/oauth/youtube-connected?x=1")).toBeNull();
    expect(handled.has(here)).toBe(true);
  });
});

describe("return path", () => {
  test.each([["//outside"], ["/x\\y"], ["/JavaScript:alert(1)"], ["relative"]])("%s is not stored", (path) => {
    const s = memory();
    setReturnPath(path, s);
    expect(consumeReturnPath("/trovel", s)).toBe("/trovel");
  });

  test("a stored path is where the user lands once, then it is gone", () => {
    const s = memory();
    setReturnPath("/trovel?tab=publish", s);
    expect(peekReturnPath("/trovel", s)).toBe("/trovel?tab=publish");
    expect(consumeReturnPath("/trovel", s)).toBe("/trovel?tab=publish");
    expect(consumeReturnPath("/trovel", s)).toBe("/trovel");
  });

  test("callback query and return path resolution", () => {
    expect(parseCallbackQuery("?ticket=a&error=b&returnPath=%2Fx&nonce=n")).toEqual({
      ticket: "a",
      error: "b",
      returnPath: "/x",
      nonce: "n",
    });
    expect(resolveReturnPath(null, "?returnPath=/y")).toBe("/y");
    expect(resolveReturnPath("/z", "?returnPath=/y")).toBe("/z");
    expect(resolveReturnPath(undefined, "")).toBe("/trovel");
  });
});

describe("ticket exchange", () => {
  function account() {
    const nonces = createSignInNonces(undefined);
    const completeDesktopLogin = vi.fn(async () => {});
    const exchangeDesktopTicket = vi.fn(async () => ({ token: "t", refreshToken: "r", user: { id: "u" } }));
    return {
      acc: {
        nonces,
        authApi: { exchangeDesktopTicket },
        store: { getState: () => ({ completeDesktopLogin }) },
      } as never,
      nonces,
      completeDesktopLogin,
      exchangeDesktopTicket,
    };
  }

  test("a ticket nobody asked for, or with a wrong or used nonce, is refused and nothing is exchanged", async () => {
    const { acc, nonces, exchangeDesktopTicket } = account();
    const storage = memory();
    await expect(exchangeTicketOnce("t1", null, acc, () => {}, storage)).rejects.toBeInstanceOf(UnrequestedTicketError);
    nonces.create();
    await expect(exchangeTicketOnce("t1", "forged", acc, () => {}, storage)).rejects.toBeInstanceOf(
      UnrequestedTicketError,
    );
    expect(exchangeDesktopTicket).not.toHaveBeenCalled();

    const good = nonces.create();
    await exchangeTicketOnce("t2", good, acc, () => {}, storage);
    expect(exchangeDesktopTicket).toHaveBeenCalledTimes(1);
    await expect(exchangeTicketOnce("t3", good, acc, () => {}, storage)).rejects.toBeInstanceOf(UnrequestedTicketError);
  });

  test("an exchanged ticket is not exchanged again", async () => {
    const { acc, nonces, exchangeDesktopTicket, completeDesktopLogin } = account();
    const storage = memory();
    await exchangeTicketOnce("t", nonces.create(), acc, () => {}, storage);
    const already = vi.fn();
    await exchangeTicketOnce("t", null, acc, already, storage);
    expect(already).toHaveBeenCalledTimes(1);
    expect(exchangeDesktopTicket).toHaveBeenCalledTimes(1);
    expect(completeDesktopLogin).toHaveBeenCalledTimes(1);
  });
});
