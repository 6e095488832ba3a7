import { expect, test } from "vitest";
import { buildMcpConfigSnippet } from "./mcp-snippet";

test.each([
  [
    "/opt/halvex/halvex-mcp",
    "http://127.0.0.1:7000/mcp",
    { type: "stdio", command: "/opt/halvex/halvex-mcp", args: [] },
  ],
  ["", "http://127.0.0.1:7000/mcp", { url: "http://127.0.0.1:7000/mcp" }],
  ["", "", { type: "stdio", command: "halvex-mcp", args: [] }],
])("stdio path %j, HTTP address %j", (stdioPath, httpUrl, server) => {
  const text = buildMcpConfigSnippet({ stdioPath, httpUrl });
  expect(JSON.parse(text)).toEqual({ mcpServers: { halvex: server } });
  expect(text).toBe(JSON.stringify({ mcpServers: { halvex: server } }, null, 2));
});
