// The projects tab: the list of clip projects, newest update first, ten to
// a page, with create, open, edit and delete, and the set-up checklist while
// there is nothing to list and speech is not set up.
import Alert from "@mui/material/Alert";
import Button from "@mui/material/Button";
import CircularProgress from "@mui/material/CircularProgress";
import Pagination from "@mui/material/Pagination";
import TextField from "@mui/material/TextField";
import useMediaQuery from "@mui/material/useMediaQuery";
import { useState } from "react";
import { useNavigate } from "react-router";
import { useStore } from "zustand";
import { TrovelDialog, TrovelDialogFooter } from "../../frame/TrovelDialog";
import { useTheme } from "../../theme/ThemeProvider";
import { notify } from "../../theme/toasts";
import { openExternal } from "../../host/shell-services";
import { KEY_PAGES, PROVIDER_LABELS, type CloudProvider } from "../api-keys";
import { formatShortDate } from "../format";
import { messageOf } from "../model-status";
import { projectService } from "../../session-flow/projects";
import { deleteProject, PAGE_SIZE, type ListedProject } from "../projects";
import type { Readiness } from "../readiness";
import { DownloadControl, TabTitle } from "../widgets";
import { stageLabel as sessionStageLabel } from "../../session/record";

export interface ProjectsPageState {
  page: number;
  projects: ListedProject[];
  total: number;
  loading: boolean;
}

export interface ProjectsOperations {
  reload(): void;
  afterDelete(): void;
  afterCreate(): void;
  setPage(page: number): void;
}

export function stageLabel(metadata: unknown): string {
  const stage =
    metadata && typeof metadata === "object" && typeof (metadata as { stage?: unknown }).stage === "string"
      ? (metadata as { stage: string }).stage
      : "idle";
  return sessionStageLabel(stage);
}

function serverMessage(error: unknown): string | null {
  const response = (error as { response?: { data?: { message?: unknown } } } | null)?.response;
  return typeof response?.data?.message === "string" ? response.data.message : null;
}

const fields = { display: "flex", flexDirection: "column", gap: 16, paddingTop: 8 } as const;

function NewProjectDialog({
  open,
  onClose,
  onCreated,
}: {
  open: boolean;
  onClose: () => void;
  onCreated: (p: ListedProject) => void;
}) {
  const [name, setName] = useState("");
  const [description, setDescription] = useState("");
  const [nameError, setNameError] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const close = () => {
    setName("");
    setDescription("");
    setNameError(null);
    setFailure(null);
    onClose();
  };
  async function submit() {
    if (!name.trim()) {
      setNameError("Project name is required");
      return;
    }
    setSaving(true);
    try {
      const project = await projectService().create({
        name: name.trim(),
        description: description.trim() || "Kelvra Trovel project",
      });
      notify.success("Success", "Trovel project created");
      setName("");
      setDescription("");
      onCreated(project);
    } catch (error) {
      const message = serverMessage(error) ?? (messageOf(error, "") || "Failed to create Trovel project");
      setFailure(message);
      notify.error("Error", message);
    } finally {
      setSaving(false);
    }
  }
  return (
    <TrovelDialog
      isOpen={open}
      onClose={close}
      title="New Trovel Project"
      size="lg"
      footer={
        <TrovelDialogFooter
          onCancel={close}
          onSubmit={() => void submit()}
          submitText="Create project"
          isLoading={saving}
          submitDisabled={!name.trim()}
        />
      }
    >
      <div style={fields}>
        {failure && (
          <Alert severity="error" title="Creation Failed">
            <strong>Creation Failed</strong> {failure}
          </Alert>
        )}
        <TextField
          label="Project name"
          required
          autoFocus
          placeholder="e.g. Podcast episode 12"
          value={name}
          slotProps={{ htmlInput: { maxLength: 255 } }}
          error={!!nameError}
          helperText={nameError ?? undefined}
          onChange={(e) => {
            setName(e.target.value);
            setNameError(null);
            setFailure(null);
          }}
          // A disabled submit button blocks Enter's implicit submission,
          // so a blank name gets its message here.
          onKeyDown={(e) => {
            if (e.key === "Enter" && !name.trim()) {
              e.preventDefault();
              setNameError("Project name is required");
            }
          }}
        />
        <TextField
          label="Description (optional)"
          placeholder="Notes about this clip session"
          multiline
          rows={3}
          value={description}
          onChange={(e) => setDescription(e.target.value)}
        />
      </div>
    </TrovelDialog>
  );
}

function EditProjectDialog({
  project,
  onClose,
  onSaved,
}: {
  project: ListedProject;
  onClose: () => void;
  onSaved: () => void;
}) {
  const [name, setName] = useState(project.name);
  const [description, setDescription] = useState(project.description ?? "");
  const [saving, setSaving] = useState(false);
  async function submit() {
    if (!name.trim()) {
      notify.error("Validation Error", "Project name is required");
      return;
    }
    setSaving(true);
    try {
      await projectService().update(project.id, { name: name.trim(), description: description.trim() });
      notify.success("Project updated", "The project has been successfully updated");
      onSaved();
    } catch {
      notify.error("Error", "Failed to update project");
    } finally {
      setSaving(false);
    }
  }
  return (
    <TrovelDialog
      isOpen
      onClose={onClose}
      title="Edit Project"
      size="lg"
      isLoading={saving}
      footer={
        <TrovelDialogFooter
          onCancel={onClose}
          onSubmit={() => void submit()}
          submitText="Save changes"
          isLoading={saving}
        />
      }
    >
      <div style={fields}>
        <TextField
          label="Project Name"
          required
          placeholder="Enter project name"
          value={name}
          onChange={(e) => setName(e.target.value)}
        />
        <TextField
          label="Description"
          placeholder="Enter project description (optional)"
          multiline
          rows={4}
          value={description}
          onChange={(e) => setDescription(e.target.value)}
        />
      </div>
    </TrovelDialog>
  );
}

function DeleteProjectDialog({
  project,
  onClose,
  onDeleted,
}: {
  project: ListedProject;
  onClose: () => void;
  onDeleted: () => void;
}) {
  const [deleting, setDeleting] = useState(false);
  async function remove() {
    setDeleting(true);
    try {
      await deleteProject(project);
      notify.success("Project deleted", `Project "${project.name}" was successfully deleted`);
      onDeleted();
    } catch {
      notify.error("Error", "Failed to delete project");
      setDeleting(false);
    }
  }
  return (
    <TrovelDialog
      isOpen
      onClose={onClose}
      title="Delete Project"
      isLoading={deleting}
      footer={
        <TrovelDialogFooter
          onCancel={onClose}
          onSubmit={() => void remove()}
          submitText="Delete Project"
          submitColorScheme="red"
          isLoading={deleting}
        />
      }
    >
      <p style={{ marginTop: 0 }}>
        Are you sure you want to delete project <strong>"{project.name}"</strong>?
      </p>
      <Alert severity="error">
        <strong>Permanent deletion</strong>
        <div>This action is irreversible! All data associated with this project will be permanently lost.</div>
      </Alert>
    </TrovelDialog>
  );
}

function ProjectCard({
  project,
  onEdit,
  onDelete,
}: {
  project: ListedProject;
  onEdit: () => void;
  onDelete: () => void;
}) {
  const { theme } = useTheme();
  const navigate = useNavigate();
  const summary = project.trovelPipelineSummary ?? { completedSteps: 0, totalSteps: 0 };
  const ratio = summary.totalSteps > 0 ? (summary.completedSteps / summary.totalSteps) * 100 : 0;
  return (
    <div
      data-testid="project-card"
      style={{
        display: "flex",
        alignItems: "center",
        gap: 16,
        padding: "14px 18px",
        borderRadius: 12,
        border: `1px solid ${theme.dashboard.border}`,
        background: theme.dashboard.card,
      }}
    >
      <div style={{ flex: 1, minWidth: 0, display: "flex", flexDirection: "column", gap: 6 }}>
        <div style={{ display: "flex", alignItems: "center", gap: 10 }}>
          <span
            data-testid="project-name"
            style={{ fontWeight: 600, whiteSpace: "nowrap", overflow: "hidden", textOverflow: "ellipsis" }}
          >
            {project.name}
          </span>
          <span
            style={{
              fontSize: 11,
              padding: "2px 8px",
              borderRadius: 999,
              background: theme.surface.muted,
              color: theme.text.distinct,
            }}
          >
            {stageLabel(project.metadata)}
          </span>
        </div>
        <span style={{ fontSize: 12, color: theme.text.muted }}>
          {summary.completedSteps}/{summary.totalSteps} steps
        </span>
        <div style={{ maxWidth: 280, height: 4, borderRadius: 2, background: theme.surface.muted }}>
          <div style={{ width: `${ratio}%`, height: "100%", borderRadius: 2, background: theme.brand.purpleLight }} />
        </div>
      </div>
      <span style={{ fontSize: 12, color: theme.text.muted }}>{formatShortDate(project.updatedAt)}</span>
      <Button size="small" variant="contained" onClick={() => navigate(`/trovel/${project.id}`)}>
        Open
      </Button>
      <Button size="small" onClick={onEdit}>
        Edit
      </Button>
      <Button size="small" color="error" onClick={onDelete}>
        Delete
      </Button>
    </div>
  );
}

function Pager({ page, total, onChange }: { page: number; total: number; onChange: (n: number) => void }) {
  const wide = useMediaQuery("(min-width:768px)");
  const pages = Math.ceil(total / PAGE_SIZE);
  if (pages <= 1) return null;
  if (wide)
    return (
      <Pagination
        page={page}
        count={pages}
        color="primary"
        onChange={(_, n) => onChange(n)}
        sx={{ alignSelf: "center" }}
      />
    );
  return (
    <div style={{ display: "flex", alignItems: "center", justifyContent: "center", gap: 12 }}>
      <Button disabled={page <= 1} onClick={() => onChange(page - 1)} aria-label="Go to previous page">
        Previous
      </Button>
      <span>
        Page {page} of {pages}
      </span>
      <Button disabled={page >= pages} onClick={() => onChange(page + 1)} aria-label="Go to next page">
        Next
      </Button>
    </div>
  );
}

function ApiKeyForm({ readiness }: { readiness: Readiness }) {
  const { theme } = useTheme();
  const keys = useStore(readiness.store);
  const [provider, setProvider] = useState<CloudProvider>("groq");
  const [value, setValue] = useState("");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const view = keys[provider];
  async function save() {
    if (!value.trim() || saving) return;
    setSaving(true);
    setError(null);
    try {
      await readiness.saveApiKeyAndSelect(provider, value);
      setValue("");
    } catch (e) {
      setError(messageOf(e, "") || "Failed to save API key.");
    } finally {
      setSaving(false);
    }
  }
  const label = `${PROVIDER_LABELS[provider]} API key`;
  return (
    <div style={{ display: "flex", flexDirection: "column", gap: 8 }}>
      <div style={{ display: "flex", gap: 8 }}>
        {(["groq", "openrouter"] as const).map((p) => (
          <Button
            key={p}
            size="small"
            variant="text"
            onClick={() => setProvider(p)}
            sx={{ fontWeight: p === provider ? 700 : 400 }}
          >
            {PROVIDER_LABELS[p]}
          </Button>
        ))}
      </div>
      <div style={{ fontSize: 12 }}>
        <Button size="small" onClick={() => void openExternal(KEY_PAGES.groq)}>
          Get a Groq key (*free)
        </Button>
        ·
        <Button size="small" onClick={() => void openExternal(KEY_PAGES.openrouter)}>
          Get an OpenRouter key
        </Button>
      </div>
      <div style={{ display: "flex", gap: 8 }}>
        <TextField
          size="small"
          type="password"
          label={label}
          value={value}
          autoComplete="off"
          slotProps={{ htmlInput: { spellCheck: false, autoComplete: "off" } }}
          onChange={(e) => setValue(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") void save();
          }}
        />
        <Button variant="contained" size="small" disabled={!value.trim()} loading={saving} onClick={() => void save()}>
          Save
        </Button>
      </div>
      <span style={{ fontSize: 12, color: theme.text.muted }}>
        {view.isKeyConfigured ? `Key saved (${view.keyPreview})` : "No API key saved"}
      </span>
      {error && <span style={{ fontSize: 12, color: theme.status.danger }}>{error}</span>}
    </div>
  );
}

function StepCircle({ n, ready }: { n: number; ready: boolean }) {
  const { theme } = useTheme();
  return (
    <span
      data-testid={`step-${n}`}
      data-ready={ready}
      style={{
        width: 28,
        height: 28,
        borderRadius: "50%",
        display: "inline-flex",
        alignItems: "center",
        justifyContent: "center",
        fontWeight: 700,
        color: "#fff",
        background: ready ? theme.status.success : theme.status.danger,
        flexShrink: 0,
      }}
    >
      {n}
    </span>
  );
}

function SetupChecklist({ readiness }: { readiness: Readiness }) {
  const { theme } = useTheme();
  const state = useStore(readiness.store);
  const parakeet = useStore(readiness.parakeet);
  const whisper = useStore(readiness.whisper);
  const wide = useMediaQuery("(min-width:768px)");
  return (
    <div
      data-testid="setup-checklist"
      style={{
        border: `1px dashed ${theme.dashboard.border}`,
        borderRadius: 12,
        padding: 24,
        display: "flex",
        flexDirection: "column",
        gap: 16,
      }}
    >
      <div>
        <h2 style={{ margin: 0, fontSize: 18 }}>Set up Trovel first</h2>
        <p style={{ margin: "4px 0 0", color: theme.text.muted }}>
          Download the vocals model, then a local speech model or a cloud API key.
        </p>
      </div>
      <div style={{ display: "flex", flexDirection: wide ? "row" : "column", gap: 16, alignItems: "flex-start" }}>
        <div style={{ flex: 1, display: "flex", gap: 12 }}>
          <StepCircle n={1} ready={state.vocalsReady} />
          <div style={{ display: "flex", flexDirection: "column", gap: 6 }}>
            <strong>Vocals isolate</strong>
            <span style={{ fontSize: 13, color: theme.text.muted }}>
              Separates vocals from the mix before transcription. ~67 MB.
            </span>
            <DownloadControl
              name="Vocals isolate"
              label="Download"
              installedLabel="Installed"
              model={readiness.vocals}
              onDownload={() => void readiness.vocals.getState().handleDownload()}
            />
          </div>
        </div>
        {wide && (
          <div
            data-testid="step-line"
            style={{
              width: 40,
              height: 1,
              marginTop: 14,
              background: state.vocalsReady ? theme.status.success : theme.dashboard.border,
            }}
          />
        )}
        <div style={{ flex: 1, display: "flex", gap: 12 }}>
          <StepCircle n={2} ready={state.asrReady} />
          <div style={{ display: "flex", flexDirection: "column", gap: 6 }}>
            <strong>Speech-to-text</strong>
            <span style={{ fontSize: 13, color: theme.text.muted }}>
              Download Parakeet (~671 MB) or Whisper (~1.75 GB) locally, or save a Groq or OpenRouter API key.
            </span>
            <DownloadControl
              name="Parakeet"
              model={readiness.parakeet}
              disabled={whisper.downloading}
              onDownload={() => void readiness.downloadParakeetAndSelect()}
            />
            <DownloadControl
              name="Whisper"
              model={readiness.whisper}
              disabled={parakeet.downloading}
              onDownload={() => void readiness.downloadWhisperAndSelect()}
            />
            <div style={{ textAlign: "center", fontSize: 12, color: theme.text.muted }}>or</div>
            <ApiKeyForm readiness={readiness} />
          </div>
        </div>
      </div>
    </div>
  );
}

export function ProjectsTab({
  state,
  readiness,
  operations,
}: {
  state: ProjectsPageState;
  readiness: Readiness;
  operations: ProjectsOperations;
}) {
  const { theme } = useTheme();
  const navigate = useNavigate();
  const ready = useStore(readiness.store);
  const [creating, setCreating] = useState(false);
  const [editing, setEditing] = useState<ListedProject | null>(null);
  const [deleting, setDeleting] = useState<ListedProject | null>(null);
  const empty = state.projects.length === 0;

  let body;
  if (state.loading || (empty && !ready.loaded))
    body = <CircularProgress sx={{ alignSelf: "center", mt: 6 }} aria-label="Loading projects" />;
  else if (empty && !ready.setupReady) body = <SetupChecklist readiness={readiness} />;
  else if (empty)
    body = (
      <div
        style={{
          border: `1px dashed ${theme.dashboard.border}`,
          borderRadius: 12,
          padding: 32,
          textAlign: "center",
          display: "flex",
          flexDirection: "column",
          gap: 8,
          alignItems: "center",
        }}
      >
        <strong>No Trovel projects yet</strong>
        <span style={{ color: theme.text.muted }}>
          Start by choosing where your source video will be stored, then upload and clip.
        </span>
        <Button variant="contained" onClick={() => setCreating(true)}>
          Create your first clip project
        </Button>
      </div>
    );
  else
    body = (
      <>
        {state.projects.map((project) => (
          <ProjectCard
            key={project.id}
            project={project}
            onEdit={() => setEditing(project)}
            onDelete={() => setDeleting(project)}
          />
        ))}
        <Pager page={state.page} total={state.total} onChange={operations.setPage} />
      </>
    );

  return (
    <div style={{ display: "flex", flexDirection: "column", gap: 16 }}>
      <div style={{ display: "flex", alignItems: "flex-start", gap: 16, flexWrap: "wrap" }}>
        <div style={{ flex: 1, minWidth: 280 }}>
          <TabTitle>Turn long videos into platform-ready clips</TabTitle>
          <p style={{ margin: "6px 0 0", color: theme.text.muted }}>
            Create a Trovel project in the desktop app, upload your source video, and resume trimming, captions, and
            exports anytime.
          </p>
        </div>
        <Button variant="contained" disabled={empty && !ready.setupReady} onClick={() => setCreating(true)}>
          New clip project
        </Button>
        <Button
          variant="outlined"
          onClick={() =>
            projectService()
              .openProjectsFolder()
              .catch(() => notify.error("Error", "Could not open the project data folder."))
          }
        >
          Open project data folder
        </Button>
      </div>
      {body}
      <NewProjectDialog
        open={creating}
        onClose={() => setCreating(false)}
        onCreated={(project) => {
          setCreating(false);
          operations.afterCreate();
          navigate(`/trovel/${project.id}`);
        }}
      />
      {editing && (
        <EditProjectDialog
          project={editing}
          onClose={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            operations.reload();
          }}
        />
      )}
      {deleting && (
        <DeleteProjectDialog
          project={deleting}
          onClose={() => setDeleting(null)}
          onDeleted={() => {
            setDeleting(null);
            operations.afterDelete();
          }}
        />
      )}
    </div>
  );
}
