// The settings tab: program updates, the speech engine and its models or
// cloud keys, and the agent prompt the publish map copies.
import Button from "@mui/material/Button";
import FormControlLabel from "@mui/material/FormControlLabel";
import LinearProgress from "@mui/material/LinearProgress";
import Radio from "@mui/material/Radio";
import RadioGroup from "@mui/material/RadioGroup";
import TextField from "@mui/material/TextField";
import { AlertTriangle, CheckCircle2, Upload } from "lucide-react";
import { useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { useStore } from "zustand";
import { TrovelDialog, TrovelDialogFooter } from "../../frame/TrovelDialog";
import { useTheme } from "../../theme/ThemeProvider";
import { notify } from "../../theme/toasts";
import { useAppUpdateStore } from "../../update/update-store";
import { apiKeys, PROVIDER_LABELS, type ApiKeyView, type CloudProvider } from "../api-keys";
import { insideDesktop } from "../../host/shell-services";
import { formatBytesOf, formatDateTime, formatSize } from "../format";
import { BADGE_TEXT, messageOf, modelView, type ModelStore } from "../model-status";
import type { Readiness } from "../readiness";
import {
  DEFAULT_AGENT_PROMPT,
  effectivePrompt,
  homeSettingsSnapshot,
  promptToStore,
  setAgentPrompt,
  setGroqModel,
  setTranscriptionEngine,
  subscribeSettings,
  type Engine,
  type GroqModel,
} from "../settings";
import { percent, TabTitle } from "../widgets";

export function useHomeSettings() {
  return useSyncExternalStore(subscribeSettings, homeSettingsSnapshot);
}

function Card({ children, testId }: { children: ReactNode; testId?: string }) {
  const { theme } = useTheme();
  return (
    <section
      data-testid={testId}
      style={{
        border: `1px solid ${theme.dashboard.border}`,
        borderRadius: 12,
        padding: 20,
        background: theme.dashboard.card,
        display: "flex",
        flexDirection: "column",
        gap: 12,
      }}
    >
      {children}
    </section>
  );
}

const HEADLINES: Record<string, string> = {
  checking: "Checking for updates",
  downloading: "Downloading update",
  installing: "Installing update",
  disabled: "Updater is not configured",
  error: "Update check failed",
  upToDate: "Application is up to date",
};

function UpdatesCard() {
  const { theme } = useTheme();
  const u = useAppUpdateStore();
  useEffect(() => {
    void useAppUpdateStore.getState().initialize();
  }, []);
  const busy = u.status === "checking" || u.status === "downloading" || u.status === "installing";
  const headline =
    u.status === "available"
      ? `Version ${u.availableUpdate?.version ?? "unknown"} is available`
      : (HEADLINES[u.status] ?? "Ready to check for updates");
  const [color, Icon] =
    u.status === "error"
      ? [theme.status.error, AlertTriangle]
      : u.status === "available"
        ? [theme.brand.purpleLight, Upload]
        : u.status === "disabled"
          ? [theme.status.warning, AlertTriangle]
          : [theme.status.success, CheckCircle2];
  const detail =
    u.error ??
    (u.status === "available"
      ? "The update is downloaded after you confirm installation."
      : u.status === "disabled"
        ? "Build Halvex with HALVEX_UPDATER_PUBKEY to enable production updates."
        : "Automatic background checks happen on desktop app startup.");
  const latest =
    u.availableUpdate?.version ?? (u.status === "upToDate" ? (u.currentVersion ?? "No updates") : "No release found");
  const share = u.contentLength ? Math.max(0.04, u.downloadedBytes / u.contentLength) : 0.04;
  return (
    <Card testId="updates-card">
      <div style={{ display: "flex", alignItems: "flex-start", gap: 12 }}>
        <div style={{ flex: 1 }}>
          <h2 style={{ margin: 0, fontSize: 16 }}>Application updates</h2>
          <p style={{ margin: "4px 0 0", color: theme.text.muted, fontSize: 13 }}>
            Check desktop releases and install the latest signed build.
          </p>
        </div>
        <Button variant="outlined" size="small" disabled={busy} onClick={() => void u.checkForUpdates(true)}>
          Check now
        </Button>
        <Button
          variant="contained"
          size="small"
          disabled={busy || !u.availableUpdate}
          onClick={() => void u.installUpdate()}
        >
          Update
        </Button>
      </div>
      <div style={{ display: "flex", gap: 10, padding: 12, borderRadius: 8, border: `1px solid ${color}`, color }}>
        <Icon size={18} />
        <div>
          <div style={{ fontWeight: 600 }}>{headline}</div>
          <div style={{ fontSize: 12, color: theme.text.muted }}>{detail}</div>
        </div>
      </div>
      <div style={{ display: "flex", gap: 12 }}>
        <div style={{ flex: 1, padding: 10, borderRadius: 8, background: theme.surface.subtle }}>
          <div style={{ fontSize: 12, color: theme.text.muted }}>App</div>
          <div>{u.appName ?? "Halvex"}</div>
          <div style={{ fontSize: 12 }}>Current version {u.currentVersion ?? "unknown"}</div>
        </div>
        <div style={{ flex: 1, padding: 10, borderRadius: 8, background: theme.surface.subtle }}>
          <div style={{ fontSize: 12, color: theme.text.muted }}>Latest check</div>
          <div>{latest}</div>
          <div style={{ fontSize: 12 }}>
            {u.lastCheckedAt ? `Checked ${formatDateTime(u.lastCheckedAt)}` : "Not checked yet"}
          </div>
        </div>
      </div>
      {(u.status === "downloading" || u.status === "installing") && (
        <div>
          <div style={{ fontSize: 12 }}>
            {u.status === "downloading" ? "Downloading..." : "Installing..."}
            {u.status === "downloading" && u.contentLength
              ? ` ${formatSize(u.downloadedBytes)} / ${formatSize(u.contentLength)}`
              : ""}
          </div>
          <div style={{ height: 6, borderRadius: 3, background: theme.surface.muted }}>
            <div
              style={{
                height: "100%",
                borderRadius: 3,
                background: theme.brand.purpleLight,
                width: `${(u.status === "installing" ? 1 : share) * 100}%`,
              }}
            />
          </div>
        </div>
      )}
      {u.availableUpdate?.body && (
        <div>
          <strong>Release notes</strong>
          <div style={{ whiteSpace: "pre-line", fontSize: 13 }}>{u.availableUpdate.body}</div>
          {u.availableUpdate.date && (
            <div style={{ fontSize: 12, color: theme.text.muted }}>
              Published {formatDateTime(u.availableUpdate.date)}
            </div>
          )}
        </div>
      )}
    </Card>
  );
}

function ConfirmDelete({
  title,
  text,
  onConfirm,
  onClose,
}: {
  title: string;
  text: string;
  onConfirm: () => Promise<void>;
  onClose: () => void;
}) {
  const [busy, setBusy] = useState(false);
  return (
    <TrovelDialog
      isOpen
      onClose={onClose}
      title={title}
      isLoading={busy}
      footer={
        <TrovelDialogFooter
          onCancel={onClose}
          onSubmit={async () => {
            setBusy(true);
            try {
              await onConfirm();
              onClose();
            } catch {
              setBusy(false);
            }
          }}
          submitText="Delete"
          submitColorScheme="red"
          isLoading={busy}
        />
      }
    >
      <p style={{ margin: 0 }}>{text}</p>
    </TrovelDialog>
  );
}

interface LocalCardProps {
  title: string;
  description: string;
  size: string;
  model: ModelStore;
  engine?: Engine;
  activeEngine: Engine;
  onDownload: () => void;
  confirm?: { title: string; text: string };
  missingText?: string;
}

function Fact({ label, value }: { label: string; value: ReactNode }) {
  const { theme } = useTheme();
  return (
    <div>
      <div style={{ fontSize: 10, letterSpacing: "0.08em", textTransform: "uppercase", color: theme.text.muted }}>
        {label}
      </div>
      <div style={{ fontSize: 13 }}>{value}</div>
    </div>
  );
}

function LocalModelCard({
  title,
  description,
  size,
  model,
  engine,
  activeEngine,
  onDownload,
  confirm,
  missingText,
}: LocalCardProps) {
  const { theme } = useTheme();
  const state = useStore(model);
  const view = modelView(state);
  const [asking, setAsking] = useState(false);
  const installed = !!state.modelStatus?.installed;
  const bytes = formatBytesOf(state.downloadReceived, state.downloadTotal);
  const remove = () => model.getState().handleDelete();
  return (
    <Card testId={`model-card-${title}`}>
      <div style={{ display: "flex", alignItems: "flex-start", gap: 8 }}>
        <div style={{ flex: 1 }}>
          <h3 style={{ margin: 0, fontSize: 15 }}>{title}</h3>
          <p style={{ margin: "4px 0 0", fontSize: 13, color: theme.text.muted }}>{description}</p>
        </div>
        {!state.downloading && (
          <>
            {view.showDownload && (
              <Button size="small" variant="outlined" onClick={onDownload}>
                Download
              </Button>
            )}
            {view.showDelete && (
              <Button
                size="small"
                color="error"
                onClick={() => (confirm ? setAsking(true) : void remove().catch(() => {}))}
              >
                Delete
              </Button>
            )}
            {engine && installed && (
              <Button
                size="small"
                variant="contained"
                disabled={activeEngine === engine}
                onClick={() => setTranscriptionEngine(engine)}
              >
                {activeEngine === engine ? "Active" : "Use this model"}
              </Button>
            )}
          </>
        )}
      </div>
      <div style={{ display: "flex", gap: 24 }}>
        <Fact label="Status" value={BADGE_TEXT[view.badge]} />
        <Fact label="Size" value={state.downloading ? (bytes ?? size) : size} />
        {view.activeProvider && <Fact label="Runtime" value={view.activeProvider} />}
      </div>
      {state.downloading && (
        <div>
          <div style={{ display: "flex", justifyContent: "space-between", fontSize: 12 }}>
            <span>{bytes}</span>
            <span>{percent(state.downloadProgress)}</span>
          </div>
          <LinearProgress
            variant={state.downloadProgress === null ? "indeterminate" : "determinate"}
            value={(state.downloadProgress ?? 0) * 100}
          />
        </div>
      )}
      {(state.error || (missingText && !installed && !state.downloading && state.modelStatus)) && (
        <div style={{ color: theme.status.danger, fontSize: 12 }}>{state.error ?? missingText}</div>
      )}
      {asking && confirm && (
        <ConfirmDelete title={confirm.title} text={confirm.text} onConfirm={remove} onClose={() => setAsking(false)} />
      )}
    </Card>
  );
}

const GROQ_CHOICES: { id: GroqModel; label: string; hint: string }[] = [
  { id: "whisper-large-v3-turbo", label: "Large v3 Turbo", hint: "Fastest and cheapest. Good for most clips." },
  {
    id: "whisper-large-v3",
    label: "Large v3",
    hint: "Best accuracy, slower. Pick it when the transcript has mistakes.",
  },
];

const CLOUD_CARDS: Record<CloudProvider, { name: string; description: string; placeholder: string }> = {
  groq: {
    name: "Groq Whisper",
    description: "Cloud speech-to-text via your Groq API key. Audio is vocals-isolated locally, then sent to Groq.",
    placeholder: "Groq API key from console.groq.com",
  },
  openrouter: {
    name: "OpenRouter Whisper Large v3 Turbo",
    description:
      "Cloud speech-to-text via your OpenRouter API key. Audio is vocals-isolated locally, then sent to OpenRouter.",
    placeholder: "OpenRouter API key from openrouter.ai",
  },
};

function CloudCard({
  provider,
  readiness,
  activeEngine,
  groqModel,
}: {
  provider: CloudProvider;
  readiness: Readiness;
  activeEngine: Engine;
  groqModel: GroqModel;
}) {
  const { theme } = useTheme();
  const card = CLOUD_CARDS[provider];
  const [view, setView] = useState<ApiKeyView | null>(null);
  const [value, setValue] = useState("");
  const [success, setSuccess] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = async () => {
    try {
      const next = await apiKeys.getPublic(provider);
      setView(next);
      readiness.setKeyView(next);
    } catch {
      setError("Could not load API key status.");
    }
  };
  // The key's view for this provider as the card opens.
  useEffect(() => {
    let live = true;
    apiKeys.getPublic(provider).then(
      (next) => {
        if (!live) return;
        setView(next);
        readiness.setKeyView(next);
      },
      () => live && setError("Could not load API key status."),
    );
    return () => {
      live = false;
    };
  }, [provider, readiness]);
  const configured = !!view?.isKeyConfigured;
  const clear = () => {
    setSuccess(null);
    setError(null);
  };
  async function save() {
    clear();
    try {
      const next = await apiKeys.set(provider, value);
      setView(next);
      readiness.setKeyView(next);
      setValue("");
      setSuccess("API key saved.");
    } catch (e) {
      setError(messageOf(e, "") || "Failed to save API key.");
    }
  }
  async function test() {
    clear();
    try {
      const key = value.trim() || (await apiKeys.get(provider));
      if (!key) {
        setError("Enter an API key before testing.");
        return;
      }
      if (await apiKeys.validate(provider, key)) setSuccess("API key is valid.");
      else setError("API key validation failed.");
    } catch (e) {
      setError(messageOf(e, "") || "API key test failed.");
    }
  }
  async function remove() {
    clear();
    try {
      await apiKeys.clear(provider);
    } catch (e) {
      setError(messageOf(e, "") || "Failed to remove API key.");
    }
    setValue("");
    await load();
  }
  return (
    <Card testId={`cloud-card-${provider}`}>
      <div style={{ display: "flex", alignItems: "flex-start", gap: 8 }}>
        <div style={{ flex: 1 }}>
          <h3 style={{ margin: 0, fontSize: 15 }}>{card.name}</h3>
          <p style={{ margin: "4px 0 0", fontSize: 13, color: theme.text.muted }}>{card.description}</p>
        </div>
        <Button
          size="small"
          variant="contained"
          disabled={activeEngine === provider || !configured}
          onClick={() => setTranscriptionEngine(provider)}
        >
          {activeEngine === provider ? "Active" : "Use this model"}
        </Button>
      </div>
      {provider === "groq" && (
        <RadioGroup
          aria-label={`${card.name} model`}
          value={groqModel}
          onChange={(e) => setGroqModel(e.target.value as GroqModel)}
        >
          {GROQ_CHOICES.map((m) => (
            <FormControlLabel
              key={m.id}
              value={m.id}
              control={<Radio size="small" />}
              label={
                <span>
                  {m.label} <span style={{ fontSize: 12, color: theme.text.muted }}>{m.hint}</span>
                </span>
              }
            />
          ))}
        </RadioGroup>
      )}
      <div style={{ fontSize: 13 }}>
        Status: {configured ? `Key configured (${view?.keyPreview})` : "No API key saved"}
      </div>
      <div style={{ display: "flex", gap: 8, flexWrap: "wrap" }}>
        <TextField
          size="small"
          type="password"
          placeholder={card.placeholder}
          value={value}
          autoComplete="off"
          slotProps={{
            htmlInput: { spellCheck: false, autoComplete: "off", "aria-label": `${PROVIDER_LABELS[provider]} API key` },
          }}
          onChange={(e) => setValue(e.target.value)}
        />
        <Button size="small" variant="contained" disabled={!value.trim()} onClick={() => void save()}>
          Save key
        </Button>
        <Button size="small" variant="outlined" onClick={() => void test()}>
          Test key
        </Button>
        {configured && (
          <Button size="small" color="error" onClick={() => void remove()}>
            Remove key
          </Button>
        )}
      </div>
      {success && <div style={{ color: theme.status.success, fontSize: 12 }}>{success}</div>}
      {error && <div style={{ color: theme.status.danger, fontSize: 12 }}>{error}</div>}
      {activeEngine === provider && view && !configured && (
        <div style={{ color: theme.status.warning, fontSize: 12 }}>
          Save a valid API key before using this provider.
        </div>
      )}
    </Card>
  );
}

function AgentPromptCard() {
  const { theme } = useTheme();
  const settings = useHomeSettings();
  const stored = settings.agentPrompt;
  const effective = effectivePrompt(stored);
  const [text, setText] = useState(effective);
  const changed = text.trim() !== effective;
  async function copy() {
    const value = text.trim();
    if (!value) {
      notify.error("Agent prompt is empty");
      return;
    }
    try {
      await navigator.clipboard.writeText(value);
      notify.success("Agent prompt copied");
    } catch {
      notify.error("Clipboard copy failed");
    }
  }
  return (
    <Card testId="agent-prompt-card">
      <div style={{ display: "flex", alignItems: "flex-start", gap: 8 }}>
        <div style={{ flex: 1 }}>
          <h2 style={{ margin: 0, fontSize: 16 }}>Fill metadata agent prompt</h2>
          <p style={{ margin: "4px 0 0", fontSize: 13, color: theme.text.muted }}>
            Instructions copied from the Publish map for AI agents that use the Halvex MCP server to fill missing export
            titles, descriptions, and hashtags.
          </p>
        </div>
        <Button size="small" onClick={() => void copy()}>
          Copy preview
        </Button>
        <Button
          size="small"
          disabled={!(changed || stored !== "" || text.trim() !== DEFAULT_AGENT_PROMPT)}
          onClick={() => {
            setAgentPrompt("");
            setText(DEFAULT_AGENT_PROMPT);
            notify.success("Agent prompt reset to default");
          }}
        >
          Reset to default
        </Button>
        <Button
          size="small"
          variant="contained"
          disabled={!changed || !text.trim()}
          onClick={() => {
            const value = promptToStore(text);
            setAgentPrompt(value);
            setText(effectivePrompt(value));
            notify.success("Agent prompt saved");
          }}
        >
          Save
        </Button>
      </div>
      <textarea
        aria-label="Fill metadata agent prompt"
        rows={7}
        value={text}
        onChange={(e) => setText(e.target.value)}
        style={{
          fontFamily: "monospace",
          fontSize: 12,
          resize: "vertical",
          padding: 10,
          borderRadius: 8,
          background: theme.surface.inset,
          color: theme.text.primary,
          border: `1px solid ${theme.dashboard.border}`,
        }}
      />
    </Card>
  );
}

export function SettingsTab({ readiness }: { readiness: Readiness }) {
  const { theme } = useTheme();
  const settings = useHomeSettings();
  return (
    <div style={{ display: "flex", flexDirection: "column", gap: 16 }}>
      <div>
        <TabTitle>Settings</TabTitle>
        <p style={{ margin: "6px 0 0", color: theme.text.muted }}>
          Choose a local or cloud speech-to-text provider for captions.
        </p>
      </div>
      {insideDesktop() && <UpdatesCard />}
      <LocalModelCard
        title="Vocals isolate (UVR-MDX-NET-Voc_FT)"
        size="~67 MB"
        description="Runs MDX vocal separation before speech-to-text. GPU (DirectML) by default on Windows; set HALVEX_VOCALS_CPU=1 to force CPU."
        model={readiness.vocals}
        activeEngine={settings.engine}
        onDownload={() => void readiness.vocals.getState().handleDownload()}
        confirm={{
          title: "Delete vocals isolate model",
          text: "Remove UVR-MDX-NET-Voc_FT from this device? Vocals isolation will need the ~67 MB download again.",
        }}
        missingText="Download the vocals model before transcribing."
      />
      <LocalModelCard
        title="Parakeet"
        size="~671 MB"
        description="Local speech-to-text for clip captions. The model loads only while transcribing, then releases its runtime memory."
        model={readiness.parakeet}
        engine="parakeet"
        activeEngine={settings.engine}
        onDownload={() => void readiness.downloadParakeetAndSelect()}
        confirm={{
          title: "Delete speech model",
          text: "Remove Parakeet from this device? Captions will need the ~671 MB download again.",
        }}
      />
      <LocalModelCard
        title="Whisper Large v3 Turbo"
        size="~1.75 GB"
        description="Higher-quality local speech-to-text via sherpa-onnx with DirectML. Loads only while transcribing."
        model={readiness.whisper}
        engine="whisper"
        activeEngine={settings.engine}
        onDownload={() => void readiness.downloadWhisperAndSelect()}
        missingText="Whisper is not installed on this device yet."
      />
      <CloudCard provider="groq" readiness={readiness} activeEngine={settings.engine} groqModel={settings.groqModel} />
      <CloudCard
        provider="openrouter"
        readiness={readiness}
        activeEngine={settings.engine}
        groqModel={settings.groqModel}
      />
      <AgentPromptCard />
    </div>
  );
}
