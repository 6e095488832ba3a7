// The application root: colour mode, toolkit theme, error boundary, the
// front-end handshake, the toaster and the router with the page frame.
import { useEffect, useState } from "react";
import { createBrowserRouter, Outlet, RouterProvider, type RouteObject } from "react-router";
import { DesktopAuthBridge } from "../auth/DesktopAuthBridge";
import { routes } from "../routes/routes";
import { ThemeProvider, useTheme } from "../theme/ThemeProvider";
import { Toaster } from "../theme/Toaster";
import { ToolkitProvider } from "../theme/toolkit";
import { useAppUpdateStore } from "../update/update-store";
import { ErrorBoundary } from "./ErrorScreen";
import { ensureFrontendReady } from "./frontend-ready";

function Frame() {
  const { theme } = useTheme();
  return (
    <div
      style={{
        height: "100vh",
        display: "flex",
        flexDirection: "column",
        overflow: "hidden",
        background: theme.background.secondary,
      }}
    >
      <DesktopAuthBridge>
        <Outlet />
      </DesktopAuthBridge>
    </div>
  );
}

export function appRoutes(): RouteObject[] {
  return [{ element: <Frame />, children: routes }];
}

export function App() {
  const [router] = useState(() => createBrowserRouter(appRoutes()));
  useEffect(() => {
    ensureFrontendReady().catch(() => {});
    useAppUpdateStore
      .getState()
      .initialize()
      .catch(() => {});
  }, []);
  return (
    <ThemeProvider defaultMode="dark">
      <ToolkitProvider>
        <ErrorBoundary>
          <Toaster />
          <RouterProvider router={router} />
        </ErrorBoundary>
      </ToolkitProvider>
    </ThemeProvider>
  );
}
