// The console MCP server. It serves the MCP tools over standard input and
// output once the MCP core lands; until then it ends at once.
int main() { return 0; }
