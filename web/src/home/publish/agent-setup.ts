// What the publish map copies for an AI agent: the stored "fill metadata"
// prompt (else the default); the MCP configuration snippet is
// `buildMcpConfigSnippet` of home/mcp-snippet.ts.
export const DEFAULT_AGENT_PROMPT = [
  'Using the halvex MCP server, list all incomplete clip exports (`list_exports`, paginate with skip/rows until done). For each export, call `get_export_details`, read the transcript, and write title, description, and hashtags with `patch_export_social_metadata` (`mode: "fill_missing"`). Skip exports that already have all three fields filled.',
  "Base every field on `transcriptTimestamped` only — same language as the clip, short hook title (~70 chars), 1–3 sentence description, 3–8 platform-appropriate hashtags. Report progress after each clip as [n/total] with exportId and what was filled. Continue on errors and summarize at the end.",
].join("\n\n");

export const GLOBAL_SETTINGS_KEY = "trovel:settings:v2";

export function effectiveAgentPrompt(storage: Pick<Storage, "getItem"> | undefined = globalThis.localStorage): string {
  try {
    const stored = JSON.parse(storage?.getItem(GLOBAL_SETTINGS_KEY) ?? "null") as {
      publish?: { fillMetadataAgentPrompt?: unknown };
    } | null;
    const text = stored?.publish?.fillMetadataAgentPrompt;
    if (typeof text === "string" && text.trim()) return text.trim();
  } catch {
    // an unreadable record counts as none
  }
  return DEFAULT_AGENT_PROMPT;
}
