// halvex-mcp run once against a running desktop's home: one tool call.
import { spawn, spawnSync } from "node:child_process";
import path from "node:path";
import { PROGRAM, type Desktop } from "./desktop";

export const MCP = path.join(path.dirname(PROGRAM), "halvex-mcp");

function sessionInput(name: string, args: unknown): string {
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
  return lines.map((l) => JSON.stringify(l)).join("\n") + "\n";
}

function toolAnswer<T>(name: string, stdout: string, stderr: string): T {
  const answer = stdout
    .split("\n")
    .filter(Boolean)
    .map((l) => JSON.parse(l))
    .find((m) => m.id === 2);
  if (!answer?.result) throw new Error(`${name}: ${JSON.stringify(answer?.error ?? stderr)}`);
  const text = answer.result.content[0].text;
  if (answer.result.isError) throw new Error(`${name}: ${text}`);
  return JSON.parse(text) as T;
}

// The tool's answer text, parsed as JSON; a tool error throws with its text.
export function callMcpTool<T = any>(desktop: Desktop, name: string, args: unknown): T {
  const run = spawnSync(MCP, [], {
    input: sessionInput(name, args),
    env: { ...process.env, ...desktop.env },
    encoding: "utf8",
    timeout: 20_000,
  });
  return toolAnswer<T>(name, run.stdout, run.stderr);
}

// The same call without blocking the test, so that it can race the page.
export function callMcpToolAsync<T = any>(desktop: Desktop, name: string, args: unknown): Promise<T> {
  return new Promise((resolve, reject) => {
    const child = spawn(MCP, [], { env: { ...process.env, ...desktop.env }, timeout: 20_000 });
    let out = "";
    let err = "";
    child.stdout.on("data", (c: Buffer) => (out += c.toString()));
    child.stderr.on("data", (c: Buffer) => (err += c.toString()));
    child.on("error", reject);
    child.on("close", () => {
      try {
        resolve(toolAnswer<T>(name, out, err));
      } catch (error) {
        reject(error);
      }
    });
    child.stdin.end(sessionInput(name, args));
  });
}

// The export rows halvex-mcp lists for a running desktop's data folders.
export function listExports(desktop: Desktop): { exportId: string; projectId: string; fileSize?: number }[] {
  return callMcpTool<{ items: { exportId: string; projectId: string; fileSize?: number }[] }>(desktop, "list_exports", {
    rows: 50,
  }).items;
}
