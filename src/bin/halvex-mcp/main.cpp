// halvex-mcp: the MCP tools over standard input and output, for agents that
// start their tools themselves. Takes no arguments.
#include "mcp/console/console_server.h"

int main() { return hx::mcp::run_console_server(); }
