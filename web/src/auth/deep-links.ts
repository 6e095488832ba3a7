// Deep links of the program's own scheme: halvex://oauth/success?ticket=…
// becomes the in-app route /oauth/success?ticket=…. Only routes under
// /oauth/ are taken.

export interface DeepLinkRoute {
  route: string;
  search: string;
}

export function parseDeepLink(text: string): DeepLinkRoute | null {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol !== "halvex:") return null;
  const route = ("/" + url.host + url.pathname).replace(/\/{2,}/g, "/");
  if (!route.startsWith("/oauth/")) return null;
  return { route, search: url.search };
}

// Picks the one link of a list to act on: the first that parses and was not
// handled yet. It is marked handled; null means nothing to do (also when the
// link names the current location).
export function nextDeepLink(links: readonly string[], handled: Set<string>, current: string): string | null {
  for (const link of links) {
    if (handled.has(link)) continue;
    const parsed = parseDeepLink(link);
    if (!parsed) continue;
    handled.add(link);
    const target = parsed.route + parsed.search;
    return target === current ? null : target;
  }
  return null;
}
