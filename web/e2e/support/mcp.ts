// The export rows halvex-mcp lists for a running desktop's data folders.
import { spawnSync } from "node:child_process";
import path from "node:path";
import { PROGRAM, type Desktop } from "./desktop";

export const MCP = path.join(path.dirname(PROGRAM), "halvex-mcp");

export function listExports(desktop: Desktop): { exportId: string; projectId: string; fileSize?: number }[] {
  const lines = [
    { jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "test", version: "1" } } },
    { jsonrpc: "2.0", method: "notifications/initialized" },
    { jsonrpc: "2.0", id: 2, method: "tools/call", params: { name: "list_exports", arguments: { rows: 50 } } },
  ];
  const run = spawnSync(MCP, [], { input: lines.map((l) => JSON.stringify(l)).join("\n") + "\n", env: { ...process.env, ...desktop.env }, encoding: "utf8", timeout: 20_000 });
  const answer = run.stdout.split("\n").filter(Boolean).map((l) => JSON.parse(l)).find((m) => m.id === 2);
  return JSON.parse(answer.result.content[0].text).items;
}
