// Starts halvex-mcp (argv[2]) with the MCP SDK's stdio client transport,
// lists the tools and calls each once; prints one JSON report.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const sdkRoot = path.join(here, '..', '..', 'node_modules', '@modelcontextprotocol', 'sdk');
const { Client } = await import(path.join(sdkRoot, 'dist/esm/client/index.js'));
const { StdioClientTransport } = await import(path.join(sdkRoot, 'dist/esm/client/stdio.js'));

const transport = new StdioClientTransport({ command: process.argv[2], args: [], env: process.env, stderr: 'inherit' });
const client = new Client({ name: 'halvex-test', version: '1.0.0' });
await client.connect(transport);

const tools = (await client.listTools()).tools.map((t) => t.name);
const calls = {};
async function call(name, args) {
  const result = await client.callTool({ name, arguments: args });
  calls[name] = { isError: result.isError === true, text: result.content?.[0]?.text ?? null };
}
await call('list_projects', {});
await call('get_project_transcript', { projectId: 'p-1' });
await call('patch_ai_clips', {
  projectId: 'p-1',
  clips: [{ label: 'Hi there', segments: [{ wordStartIdx: 0, wordEndIdx: 1 }] }],
});
await call('get_ai_clips', { projectId: 'p-1' });
await call('list_exports', { status: 'all' });
await call('get_export_details', { exportId: 'missing-export' });
await call('patch_export_social_metadata', { exportId: 'missing-export', title: 'T' });
await client.close();
process.stdout.write(JSON.stringify({ tools, calls }));
