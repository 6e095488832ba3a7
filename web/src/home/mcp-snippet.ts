// The MCP client configuration for this program: the console program over
// stdio when its path is known, else the loopback HTTP address, else the
// console program by name. Both places that copy it (the MCP tab and the
// publish map) call this one helper with named fields.
export function buildMcpConfigSnippet({ stdioPath, httpUrl }: { stdioPath: string; httpUrl: string }): string {
  const server = stdioPath
    ? { type: "stdio", command: stdioPath, args: [] }
    : httpUrl
      ? { url: httpUrl }
      : { type: "stdio", command: "halvex-mcp", args: [] };
  return JSON.stringify({ mcpServers: { halvex: server } }, null, 2);
}
