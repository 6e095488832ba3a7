// The MCP tab: both ways an agent reaches the tools, the client
// configuration snippet, and the tool catalog with its examples.
import Button from "@mui/material/Button";
import CircularProgress from "@mui/material/CircularProgress";
import { useEffect, useState } from "react";
import { invoke } from "../../host/host";
import { useTheme } from "../../theme/ThemeProvider";
import { notify } from "../../theme/toasts";
import { buildMcpConfigSnippet } from "../mcp-snippet";
import { messageOf } from "../model-status";
import { TabTitle } from "../widgets";

interface CatalogTool {
  name: string;
  description: string;
  inputExample?: unknown;
  outputExample?: unknown;
}
interface CatalogSection {
  id: string;
  title: string;
  description: string;
  tools: CatalogTool[];
}
interface Catalog {
  instructions?: string;
  sections: CatalogSection[];
}

interface McpState {
  loading: boolean;
  catalog: Catalog | null;
  catalogError: string | null;
  httpUrl: string;
  stdioPath: string;
}

async function copy(text: string, done: string) {
  try {
    await navigator.clipboard.writeText(text);
    notify.success(done);
  } catch {
    notify.error("Clipboard copy failed");
  }
}

const mono = { fontFamily: "monospace", fontSize: 12 } as const;

function Example({ label, value }: { label: string; value: unknown }) {
  const { theme } = useTheme();
  return (
    <div>
      <div style={{ fontSize: 12, fontWeight: 600, marginBottom: 4 }}>{label}</div>
      {value === undefined || value === null ? (
        <div style={{ fontSize: 12, color: theme.text.muted }}>No example defined</div>
      ) : (
        <pre
          style={{
            ...mono,
            margin: 0,
            padding: 10,
            borderRadius: 8,
            background: theme.surface.inset,
            whiteSpace: "pre-wrap",
          }}
        >
          {JSON.stringify(value, null, 2)}
        </pre>
      )}
    </div>
  );
}

function ToolCard({ tool, initiallyOpen }: { tool: CatalogTool; initiallyOpen: boolean }) {
  const { theme } = useTheme();
  const [open, setOpen] = useState(initiallyOpen);
  return (
    <div
      data-testid={`tool-${tool.name}`}
      style={{
        border: `1px solid ${theme.dashboard.border}`,
        borderRadius: 10,
        padding: 14,
        display: "flex",
        flexDirection: "column",
        gap: 8,
      }}
    >
      <div style={{ display: "flex", alignItems: "flex-start", gap: 8 }}>
        <div style={{ flex: 1 }}>
          <div style={mono}>{tool.name}</div>
          <div style={{ fontSize: 13, color: theme.text.muted }}>{tool.description}</div>
        </div>
        <Button size="small" onClick={() => setOpen(!open)}>
          {open ? "Collapse" : "Expand"}
        </Button>
      </div>
      {open && (
        <>
          <Example label="Example request" value={tool.inputExample} />
          <Example label="Example response" value={tool.outputExample} />
        </>
      )}
    </div>
  );
}

function Row({ label, value, onCopy }: { label: string; value: string; onCopy?: () => void }) {
  const { theme } = useTheme();
  return (
    <div style={{ display: "flex", alignItems: "center", gap: 12 }}>
      <div style={{ width: 120, fontSize: 13, color: theme.text.muted }}>{label}</div>
      <div data-testid={`mcp-${label}`} style={{ ...mono, flex: 1, wordBreak: "break-all" }}>
        {value || "Unavailable"}
      </div>
      {value && onCopy && (
        <Button size="small" onClick={onCopy} aria-label={`Copy ${label}`}>
          Copy
        </Button>
      )}
    </div>
  );
}

export function McpTab() {
  const { theme } = useTheme();
  const [state, setState] = useState<McpState>({
    loading: true,
    catalog: null,
    catalogError: null,
    httpUrl: "",
    stdioPath: "",
  });
  useEffect(() => {
    let current = true;
    const catalog = invoke<Catalog>("get_halvex_mcp_tools_catalog").then(
      (value) => ({ catalog: value, catalogError: null }),
      (error) => ({ catalog: null, catalogError: messageOf(error, "") || "Failed to load MCP catalog" }),
    );
    const http = invoke<string>("get_halvex_mcp_http_url").then(
      (value) => value ?? "",
      (error) => {
        if (current) notify.warning("Local HTTP server unavailable", messageOf(error, ""));
        return "";
      },
    );
    const path = invoke<string>("get_halvex_mcp_path").then(
      (value) => value ?? "",
      () => "",
    );
    void Promise.all([catalog, http, path]).then(([c, httpUrl, stdioPath]) => {
      if (current) setState({ loading: false, ...c, httpUrl, stdioPath });
    });
    return () => {
      current = false;
    };
  }, []);

  if (state.loading) return <CircularProgress sx={{ display: "block", m: "48px auto" }} aria-label="Loading MCP" />;
  const title = <TabTitle>MCP</TabTitle>;
  if (!state.catalog)
    return (
      <div>
        {title}
        <p role="alert" style={{ color: theme.status.danger }}>
          {state.catalogError ?? "MCP catalog unavailable."}
        </p>
      </div>
    );
  const snippet = buildMcpConfigSnippet({ stdioPath: state.stdioPath, httpUrl: state.httpUrl });
  return (
    <div style={{ display: "flex", flexDirection: "column", gap: 16 }}>
      {title}
      <section
        style={{
          border: `1px solid ${theme.dashboard.border}`,
          borderRadius: 12,
          padding: 20,
          background: theme.dashboard.card,
          display: "flex",
          flexDirection: "column",
          gap: 10,
        }}
      >
        <h2 style={{ margin: 0, fontSize: 16 }}>Connection</h2>
        <Row label="HTTP URL" value={state.httpUrl} onCopy={() => void copy(state.httpUrl, "HTTP URL copied")} />
        <Row
          label="Stdio binary"
          value={state.stdioPath}
          onCopy={() => void copy(state.stdioPath, "stdio path copied")}
        />
        <div style={{ display: "flex", alignItems: "center", gap: 12 }}>
          <div style={{ flex: 1, fontSize: 13, color: theme.text.muted }}>Cursor config snippet</div>
          <Button
            size="small"
            aria-label="Copy Cursor config snippet"
            onClick={() => void copy(snippet, "config snippet copied")}
          >
            Copy
          </Button>
        </div>
        <pre
          data-testid="mcp-snippet"
          style={{
            ...mono,
            margin: 0,
            padding: 10,
            borderRadius: 8,
            background: theme.surface.inset,
            whiteSpace: "pre-wrap",
            wordBreak: "break-all",
          }}
        >
          {snippet}
        </pre>
      </section>
      {state.catalog.sections.map((section, si) => (
        <section key={section.id} style={{ display: "flex", flexDirection: "column", gap: 8 }}>
          <h2 style={{ margin: 0, fontSize: 16 }}>
            {section.title} ({section.tools.length})
          </h2>
          <p style={{ margin: 0, fontSize: 13, color: theme.text.muted }}>{section.description}</p>
          {section.tools.map((tool, ti) => (
            <ToolCard key={tool.name} tool={tool} initiallyOpen={si === 0 && ti === 0} />
          ))}
        </section>
      ))}
    </div>
  );
}
