// The route table. Page modules load on first use; the route area shows the
// loading screen meanwhile.
import { lazy, Suspense, type ComponentType, type LazyExoticComponent, type ReactNode } from "react";
import { Navigate, type RouteObject } from "react-router";
import { LoadingScreen } from "../theme/screens";
import { GuestGuard } from "./guest-guard";
import { InteractiveMark } from "./interactive-mark";

type Page = LazyExoticComponent<ComponentType>;

const AuthPage = lazy(() => import("../pages/auth-page.component"));
const OAuthSuccess = lazy(() => import("../pages/oauth-success.component"));
const OAuthYoutubeCallback = lazy(() => import("../pages/oauth-youtube-callback.component"));
const social = () => import("../pages/oauth-social-callbacks.component");
const OAuthMetaCallback = lazy(() => social().then((m) => ({ default: m.OAuthMetaCallback })));
const OAuthInstagramCallback = lazy(() => social().then((m) => ({ default: m.OAuthInstagramCallback })));
const OAuthThreadsCallback = lazy(() => social().then((m) => ({ default: m.OAuthThreadsCallback })));
const OAuthTikTokCallback = lazy(() => social().then((m) => ({ default: m.OAuthTikTokCallback })));
const OAuthXCallback = lazy(() => social().then((m) => ({ default: m.OAuthXCallback })));
const TrovelHomePage = lazy(() => import("../pages/trovel-home-page.component"));
const TrovelSessionPage = lazy(() => import("../pages/trovel-session-page.component"));

function page(Component: Page, mark: string, guard?: (page: ReactNode) => ReactNode) {
  const element = <Component />;
  return (
    <Suspense fallback={<LoadingScreen />}>
      <InteractiveMark name={mark}>{guard ? guard(element) : element}</InteractiveMark>
    </Suspense>
  );
}

const guestOnly = (element: ReactNode) => <GuestGuard>{element}</GuestGuard>;

export const routes: RouteObject[] = [
  { path: "/", element: <Navigate to="/trovel" replace /> },
  { path: "/auth", element: page(AuthPage, "auth", guestOnly) },
  { path: "/login", element: <Navigate to="/auth" replace /> },
  { path: "/oauth/success", element: page(OAuthSuccess, "oauth-success") },
  { path: "/oauth/youtube-connected", element: page(OAuthYoutubeCallback, "oauth-youtube") },
  { path: "/oauth/meta-connected", element: page(OAuthMetaCallback, "oauth-meta") },
  { path: "/oauth/instagram-connected", element: page(OAuthInstagramCallback, "oauth-instagram") },
  { path: "/oauth/threads-connected", element: page(OAuthThreadsCallback, "oauth-threads") },
  { path: "/oauth/tiktok-connected", element: page(OAuthTikTokCallback, "oauth-tiktok") },
  { path: "/oauth/x-connected", element: page(OAuthXCallback, "oauth-x") },
  { path: "/trovel", element: page(TrovelHomePage, "trovel-home") },
  { path: "/trovel/:projectId/*", element: page(TrovelSessionPage, "trovel-session") },
  { path: "*", element: <Navigate to="/trovel" replace /> },
];
