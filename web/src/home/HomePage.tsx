// The home page: one frame with six tabs inside the desktop gate, the `tab`
// deep link, the projects page state the projects tab shows, and the speech
// set-up readiness.
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { useLocation, useNavigate } from "react-router";
import { TrovelLayout } from "../frame/trovel-layout.component";
import { PendingPage } from "../frame/pending-page";
import { useTheme } from "../theme/ThemeProvider";
import { LoadingScreen } from "../theme/screens";
import { projectService } from "../session-flow/projects";
import { PAGE_SIZE } from "./projects";
import { createReadiness, type Readiness } from "./readiness";
import { ProjectsTab, type ProjectsPageState } from "./tabs/projects-tab";
import { SettingsTab } from "./tabs/settings-tab";
import { McpTab } from "./tabs/mcp-tab";

const TrovelDesktopGate = lazy(() => import("../frame/trovel-desktop-gate.component"));
const PublishTab = lazy(() => import("./publish/PublishTab"));
const OwnersTab = lazy(() => import("./owners/OwnersTab"));
const IntegrationsTab = lazy(() => import("./integrations/IntegrationsTab"));

export type HomeTab = "projects" | "integrations" | "publish" | "owners" | "settings" | "mcp";

export const TABS: { id: HomeTab; label: string }[] = [
  { id: "projects", label: "Projects" },
  { id: "integrations", label: "Integrations" },
  { id: "publish", label: "Publish" },
  { id: "owners", label: "Owners" },
  { id: "settings", label: "Settings" },
  { id: "mcp", label: "MCP" },
];

// Every tab's column, centred; the publish map takes the whole width.
const TAB_WIDTH = 1100;

const LINKED_TABS: HomeTab[] = ["integrations", "settings", "mcp", "publish", "owners"];

export interface BackLinkState {
  label: string;
  onClick: () => void;
}

function TabSwitcher({ current, onChange }: { current: HomeTab; onChange: (tab: HomeTab) => void }) {
  const { theme } = useTheme();
  return (
    <div
      role="group"
      aria-label="Home tabs"
      style={{
        display: "flex",
        gap: 2,
        padding: 3,
        borderRadius: 999,
        border: `1px solid ${theme.dashboard.border}`,
        background: theme.surface.subtle,
      }}
    >
      {TABS.map((tab) => {
        const active = tab.id === current;
        return (
          <button
            key={tab.id}
            type="button"
            aria-pressed={active}
            onClick={() => onChange(tab.id)}
            style={{
              border: 0,
              borderRadius: 999,
              padding: "5px 14px",
              fontSize: 13,
              fontWeight: 600,
              cursor: "pointer",
              color: active ? theme.text.onBrand : theme.text.muted,
              background: active ? theme.brand.purple : "transparent",
            }}
          >
            {tab.label}
          </button>
        );
      })}
    </div>
  );
}

const linkedTab = (search: string): HomeTab | null => {
  const wanted = new URLSearchParams(search).get("tab") as HomeTab | null;
  return wanted && LINKED_TABS.includes(wanted) ? wanted : null;
};

// One readiness per mount: made when the page starts listening to it and
// disposed when it stops, so a mount that React runs twice ends with one live
// readiness and the other disposed.
function useReadiness(): Readiness | null {
  const [lifetime] = useState(() => {
    let current: Readiness | null = null;
    return {
      subscribe(changed: () => void) {
        current = createReadiness();
        changed();
        return () => {
          current?.dispose();
          current = null;
        };
      },
      get: () => current,
    };
  });
  return useSyncExternalStore(lifetime.subscribe, lifetime.get);
}

export function TrovelHomePage() {
  const location = useLocation();
  const navigate = useNavigate();
  const [tab, setTab] = useState<HomeTab>("projects");
  const [backLink, setBackLink] = useState<BackLinkState | null>(null);
  const [pageState, setPageState] = useState<ProjectsPageState>({ page: 1, projects: [], total: 0, loading: true });
  const [reloadCount, setReloadCount] = useState(0);
  const readiness = useReadiness();

  // Deep link: a known tab other than projects is opened and dropped from
  // the address; anything else stays where it is.
  const linked = linkedTab(location.search);
  const [seenSearch, setSeenSearch] = useState<string | null>(null);
  if (seenSearch !== location.search) {
    setSeenSearch(location.search);
    if (linked) setTab(linked);
  }
  useEffect(() => {
    if (!linked) return;
    const params = new URLSearchParams(location.search);
    params.delete("tab");
    const query = params.toString();
    navigate({ pathname: location.pathname, search: query ? `?${query}` : "", hash: location.hash }, { replace: true });
  }, [linked, location.search, location.pathname, location.hash, navigate]);

  // Leaving the owners tab clears its back link; coming back to projects
  // refreshes the readiness (not on the first render).
  const previousTab = useRef<HomeTab>(tab);
  useEffect(() => {
    const previous = previousTab.current;
    previousTab.current = tab;
    if (previous === tab) return;
    if (previous === "owners") setBackLink(null);
    if (tab === "projects") void readiness?.refresh();
  }, [tab, readiness]);

  const page = pageState.page;
  useEffect(() => {
    let current = true;
    projectService()
      .getAll(page, PAGE_SIZE, "", "trovel", "updatedAt")
      .then(
        (result) => {
          if (current) setPageState((s) => ({ ...s, projects: result.data, total: result.total }));
        },
        () => {},
      )
      .finally(() => {
        if (current) setPageState((s) => ({ ...s, loading: false }));
      });
    return () => {
      current = false;
    };
  }, [page, reloadCount]);

  const reload = useCallback(() => setReloadCount((n) => n + 1), []);
  const shownCount = pageState.projects.length;
  const operations = useMemo(
    () => ({
      reload,
      afterDelete: () => {
        if (shownCount === 1 && page > 1) setPageState((s) => ({ ...s, page: page - 1 }));
        else reload();
      },
      afterCreate: () => {
        setPageState((s) => ({ ...s, page: 1 }));
        reload();
      },
      setPage: (n: number) => setPageState((s) => ({ ...s, page: n })),
    }),
    [reload, shownCount, page],
  );

  const switcher = backLink ? undefined : <TabSwitcher current={tab} onChange={setTab} />;
  let body;
  if (!readiness) body = <LoadingScreen />;
  else
    switch (tab) {
      case "integrations":
        body = <IntegrationsTab />;
        break;
      case "settings":
        body = <SettingsTab readiness={readiness} />;
        break;
      case "mcp":
        body = <McpTab />;
        break;
      case "publish":
        body = <PublishTab />;
        break;
      case "owners":
        body = (
          <OwnersTab
            {...({ onOpenIntegrations: () => setTab("integrations"), onBackLinkChange: setBackLink } as object)}
          />
        );
        break;
      default:
        body = <ProjectsTab state={pageState} readiness={readiness} operations={operations} />;
    }

  return (
    <Suspense fallback={<PendingPage />}>
      <TrovelDesktopGate>
        <TrovelLayout headerStartExtra={switcher} backLink={backLink ?? undefined}>
          <div
            data-testid="home-tab"
            data-tab={tab}
            style={{ width: "100%", maxWidth: tab === "publish" ? undefined : TAB_WIDTH, margin: "0 auto" }}
          >
            <Suspense fallback={<LoadingScreen />}>{body}</Suspense>
          </div>
        </TrovelLayout>
      </TrovelDesktopGate>
    </Suspense>
  );
}

export default TrovelHomePage;
