// An outside MCP client against the local server: two sessions at once with
// the SDK's Client over its streamable HTTP transport. Prints one JSON
// document with what each session saw; the C++ test checks it.
//
//   node sdk_client.mjs <endpoint url> <project id>

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, projectId] = process.argv.slice(2);

async function open(name) {
  const client = new Client({ name, version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(url));
  await client.connect(transport);
  return { client, transport };
}

const text = (result) => ({ isError: result.isError ?? false, text: result.content?.[0]?.text });

async function main() {
  const [a, b] = await Promise.all([open('agent-a'), open('agent-b')]);
  const [toolsA, toolsB] = await Promise.all([a.client.listTools(), b.client.listTools()]);
  const [projectsA, projectsB] = await Promise.all([
    a.client.callTool({ name: 'list_projects', arguments: {} }),
    b.client.callTool({ name: 'list_projects', arguments: {} }),
  ]);
  const transcript = await a.client.callTool({ name: 'get_project_transcript', arguments: { projectId } });
  // A write through one session is read back through the other.
  const patched = await a.client.callTool({
    name: 'patch_ai_clips',
    arguments: { projectId, clips: [{ label: 'Intro', segments: [{ wordStartIdx: 0, wordEndIdx: 1 }] }] },
  });
  const clips = await b.client.callTool({ name: 'get_ai_clips', arguments: { projectId } });
  const unknown = await b.client.callTool({ name: 'no_such_tool', arguments: {} }).then(
    () => null,
    (error) => ({ code: error.code, message: error.message }),
  );
  const out = {
    sessions: [a.transport.sessionId, b.transport.sessionId],
    protocolVersion: a.transport.protocolVersion,
    server: a.client.getServerVersion(),
    tools: [toolsA.tools.map((t) => t.name), toolsB.tools.map((t) => t.name)],
    listProjects: [text(projectsA), text(projectsB)],
    transcript: text(transcript),
    patched: text(patched),
    clips: text(clips),
    unknown,
  };
  await Promise.all([a.transport.terminateSession(), b.transport.terminateSession()]);
  await Promise.all([a.client.close(), b.client.close()]);
  process.stdout.write(JSON.stringify(out) + '\n');
}

const timer = setTimeout(() => {
  process.stderr.write('timed out\n');
  process.exit(2);
}, 30000);
main().then(
  () => {
    clearTimeout(timer);
    process.exit(0);
  },
  (error) => {
    process.stderr.write(`${error?.stack ?? error}\n`);
    process.exit(1);
  },
);
