// The MCP client configuration for this program: the console program over
// stdio when its path is known, else the loopback HTTP address.
export function buildMcpConfigSnippet(stdioPath: string, httpUrl: string): string {
  const server = stdioPath
    ? { type: "stdio", command: stdioPath, args: [] }
    : httpUrl
      ? { url: httpUrl }
      : { type: "stdio", command: "halvex-mcp", args: [] };
  return JSON.stringify({ mcpServers: { halvex: server } }, null, 2);
}
