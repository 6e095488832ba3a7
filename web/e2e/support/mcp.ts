// halvex-mcp run once against a running desktop's home: one tool call.
import { spawnSync } from "node:child_process";
import path from "node:path";
import { PROGRAM, type Desktop } from "./desktop";

export const MCP = path.join(path.dirname(PROGRAM), "halvex-mcp");

// The tool's answer text, parsed as JSON; a tool error throws with its text.
export function callMcpTool<T = any>(desktop: Desktop, name: string, args: unknown): T {
  const lines = [
    {
      jsonrpc: "2.0",
      id: 1,
      method: "initialize",
      params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "test", version: "1" } },
    },
    { jsonrpc: "2.0", method: "notifications/initialized" },
    { jsonrpc: "2.0", id: 2, method: "tools/call", params: { name, arguments: args } },
  ];
  const run = spawnSync(MCP, [], {
    input: lines.map((l) => JSON.stringify(l)).join("\n") + "\n",
    env: { ...process.env, ...desktop.env },
    encoding: "utf8",
    timeout: 20_000,
  });
  const answer = run.stdout
    .split("\n")
    .filter(Boolean)
    .map((l) => JSON.parse(l))
    .find((m) => m.id === 2);
  if (!answer?.result) throw new Error(`${name}: ${JSON.stringify(answer?.error ?? run.stderr)}`);
  const text = answer.result.content[0].text;
  if (answer.result.isError) throw new Error(`${name}: ${text}`);
  return JSON.parse(text) as T;
}

// The export rows halvex-mcp lists for a running desktop's data folders.
export function listExports(desktop: Desktop): { exportId: string; projectId: string; fileSize?: number }[] {
  return callMcpTool<{ items: { exportId: string; projectId: string; fileSize?: number }[] }>(desktop, "list_exports", {
    rows: 50,
  }).items;
}
