// The home screen's view of the application-wide settings (the one store in
// session/settings): the transcription choice and the agent prompt. Writes
// merge into whatever else the stored record holds, so other sections are
// kept as they are, and go through the store, which tells every reader.
import { isObject } from "../shared/records";
import { storedSettingsText, subscribeGlobalSettings, writeSettingsText } from "../session/settings";

export const ENGINES = ["parakeet", "whisper", "groq", "openrouter"] as const;
export type Engine = (typeof ENGINES)[number];
export const GROQ_MODELS = ["whisper-large-v3-turbo", "whisper-large-v3"] as const;
export type GroqModel = (typeof GROQ_MODELS)[number];

export const DEFAULT_AGENT_PROMPT = [
  'Using the halvex MCP server, list all incomplete clip exports (`list_exports`, paginate with skip/rows until done). For each export, call `get_export_details`, read the transcript, and write title, description, and hashtags with `patch_export_social_metadata` (`mode: "fill_missing"`). Skip exports that already have all three fields filled.',
  "Base every field on `transcriptTimestamped` only — same language as the clip, short hook title (~70 chars), 1–3 sentence description, 3–8 platform-appropriate hashtags. Report progress after each clip as [n/total] with exportId and what was filled. Continue on errors and summarize at the end.",
].join("\n\n");

export interface HomeSettings {
  engine: Engine;
  groqModel: GroqModel;
  agentPrompt: string;
}

type Json = Record<string, unknown>;

function readStored(text = storedSettingsText()): Json {
  try {
    if (!text) return {};
    const value: unknown = JSON.parse(text);
    return isObject(value) ? value : {};
  } catch {
    return {};
  }
}

function section(stored: Json, name: string): Json {
  const value = stored[name];
  return isObject(value) ? value : {};
}

function homeSettingsOf(stored: Json): HomeSettings {
  const transcription = section(stored, "transcription");
  const publish = section(stored, "publish");
  const engine = ENGINES.find((e) => e === transcription.engine) ?? "parakeet";
  const groqModel = GROQ_MODELS.find((m) => m === transcription.groqModel) ?? "whisper-large-v3-turbo";
  const agentPrompt = typeof publish.fillMetadataAgentPrompt === "string" ? publish.fillMetadataAgentPrompt : "";
  return { engine, groqModel, agentPrompt };
}

export function loadHomeSettings(): HomeSettings {
  return homeSettingsOf(readStored());
}

// The same as one object that stays the same until the stored text changes,
// for views that subscribe (useSyncExternalStore).
let cached: { text: string | null; settings: HomeSettings } | null = null;
export function homeSettingsSnapshot(): HomeSettings {
  const text = storedSettingsText();
  if (!cached || cached.text !== text) cached = { text, settings: homeSettingsOf(readStored(text)) };
  return cached.settings;
}

function patch(name: string, values: Json): void {
  const stored = readStored();
  stored[name] = { ...section(stored, name), ...values };
  writeSettingsText(JSON.stringify(stored));
}

// Called after every write of the settings, by whichever part of the page.
export const subscribeSettings = subscribeGlobalSettings;

export const setTranscriptionEngine = (engine: Engine) => patch("transcription", { engine });
export const setGroqModel = (groqModel: GroqModel) => patch("transcription", { groqModel });
export const setAgentPrompt = (text: string) => patch("publish", { fillMetadataAgentPrompt: text });

export function effectivePrompt(stored: string): string {
  return stored.trim() || DEFAULT_AGENT_PROMPT;
}

// What "Save" stores: the default text itself is kept as "" so a later
// change of the default reaches the user.
export function promptToStore(editor: string): string {
  const trimmed = editor.trim();
  return trimmed === DEFAULT_AGENT_PROMPT ? "" : trimmed;
}
