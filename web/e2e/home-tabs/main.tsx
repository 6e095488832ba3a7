// A small page that mounts one home tab by itself for page tests:
// ?tab=publish|owners|integrations, or the whole home page with ?tab=home
// (its project writers are `window.__projectWrites`), and ?online=1 to start
// with an online account session.
import { useState } from "react";
import { createRoot } from "react-dom/client";
import { createBrowserRouter, RouterProvider } from "react-router";
import { account } from "../../src/account/auth-store";
import { ThemeProvider } from "../../src/theme/ThemeProvider";
import { Toaster } from "../../src/theme/Toaster";
import { ToolkitProvider } from "../../src/theme/toolkit";
import IntegrationsTab from "../../src/home/integrations/IntegrationsTab";
import OwnersTab from "../../src/home/owners/OwnersTab";
import PublishTab from "../../src/home/publish/PublishTab";
import { TrovelHomePage } from "../../src/home/HomePage";
import { projectWrites } from "../../src/project/projectWrites";

const params = new URLSearchParams(location.search);

function Tab() {
  const [back, setBack] = useState<{ label: string; onClick: () => void } | null>(null);
  const tab = params.get("tab");
  return (
    <div style={{ padding: 16, width: params.get("width") ? Number(params.get("width")) : undefined }}>
      {back && (
        <button type="button" data-testid="back-link" onClick={back.onClick}>
          {back.label}
        </button>
      )}
      {tab === "owners" ? (
        <OwnersTab
          onBackLinkChange={setBack}
          onOpenIntegrations={() => history.pushState(null, "", "?tab=integrations")}
        />
      ) : tab === "integrations" ? (
        <IntegrationsTab />
      ) : (
        <PublishTab />
      )}
    </div>
  );
}

async function start() {
  const store = account().store;
  if (params.get("online") === "1") {
    const exp = Math.floor(Date.now() / 1000) + 3600;
    const payload = btoa(JSON.stringify({ exp })).replace(/=+$/, "");
    await store.getState().completeDesktopLogin({
      token: `e30.${payload}.sig`,
      refreshToken: "refresh-1",
      user: { id: "u1", email: "u@example.com" },
    });
  } else store.setState({ hasTriedInit: true });
  const home = params.get("tab") === "home";
  if (home) (window as { __projectWrites?: unknown }).__projectWrites = projectWrites();
  const router = createBrowserRouter([
    {
      path: "*",
      element: home ? (
        <div style={{ height: "100vh" }}>
          <TrovelHomePage />
        </div>
      ) : (
        <Tab />
      ),
    },
  ]);
  createRoot(document.getElementById("root")!).render(
    <ThemeProvider defaultMode="dark">
      <ToolkitProvider>
        <Toaster />
        <RouterProvider router={router} />
      </ToolkitProvider>
    </ThemeProvider>,
  );
  (window as { __tabReady?: boolean }).__tabReady = true;
}
void start();
