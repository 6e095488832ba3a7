// The cloud speech providers and the keyring entry that holds each one's key.
export type CloudProvider = "groq" | "openrouter";

export const credentialKey = (provider: CloudProvider) => `speech.${provider}-api-key`;
