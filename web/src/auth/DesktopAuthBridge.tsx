// Mounted once around the routes: turns deep links of the program's scheme
// that started or reached the program into in-app navigation, runs the
// account session's start, and refreshes the integrations whenever the
// session comes online.
import { useEffect, useEffectEvent, useRef, type ReactNode } from "react";
import { useLocation, useNavigate } from "react-router";
import { account, isOnlineSession } from "../account/auth-store";
import { shellDeepLink } from "../host/shell-services";
import { refreshAllIntegrations } from "../social/social";
import { nextDeepLink } from "./deep-links";

export function DesktopAuthBridge({ children }: { children?: ReactNode }) {
  const navigate = useNavigate();
  const location = useLocation();
  const handled = useRef(new Set<string>());
  const current = location.pathname + location.search;

  // Links the shell hands over, taken against the page as it is now.
  const act = useEffectEvent((links: readonly string[] | null | undefined) => {
    if (!links?.length) return;
    const target = nextDeepLink(links, handled.current, current);
    if (target) navigate(target, { replace: true });
  });

  useEffect(() => {
    const deepLink = shellDeepLink();
    if (!deepLink) return;
    deepLink
      .getCurrent()
      .then((links) => act(links))
      .catch(() => {});
  }, [current]);

  useEffect(() => {
    const deepLink = shellDeepLink();
    if (!deepLink) {
      console.warn("[DesktopAuthBridge] deepLink.onOpenUrl unavailable — OAuth redirect may not work");
      return;
    }
    let stop: (() => void) | undefined;
    let ended = false;
    Promise.resolve(deepLink.onOpenUrl((links) => act(links))).then((unlisten) => {
      if (ended) unlisten();
      else stop = unlisten;
    });
    return () => {
      ended = true;
      stop?.();
    };
  }, []);

  useEffect(() => {
    const { store } = account();
    store
      .getState()
      .ensureAuthLoaded()
      .catch(() => {});
    return store.subscribe((state, previous) => {
      if (state.sessionMode === "online" && previous.sessionMode !== "online" && isOnlineSession(state)) {
        refreshAllIntegrations().catch(() => {});
      }
    });
  }, []);

  return <>{children}</>;
}
