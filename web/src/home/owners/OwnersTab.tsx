// The owners tab: the list of owners, one owner's details and channels, and
// the chooser that links connected accounts to an owner.
import { Box, Button, Chip, TextField, Typography } from "@mui/material";
import { Check } from "lucide-react";
import { useEffect, useEffectEvent, useMemo, useState } from "react";
import { isOnlineSession, useAuthStore } from "../../account/auth-store";
import { refreshAllIntegrations } from "../../social/social";
import { TrovelDialog, TrovelDialogFooter } from "../../frame/TrovelDialog";
import { useTheme } from "../../theme/ThemeProvider";
import { notify } from "../../theme/toasts";
import { platformName } from "../../widgets/platforms";
import { formatDate } from "../../widgets/text";
import {
  chooserRows,
  channelKey,
  linkedRows,
  matchesStored,
  planChannels,
  toggleKey,
  type AvailableChannel,
  type ChannelDraft,
  type ChooserRow,
  type Owner,
  type StoredChannel,
} from "./channels";
import { ownerCommands, useAvailableChannels, useOwners } from "./owners-store";
import { PlatformLogo } from "./PlatformLogo";
import { TabTitle } from "../widgets";

export interface BackLink {
  label: string;
  onClick: () => void;
}

export interface OwnersTabProps {
  onOpenIntegrations?: () => void;
  onBackLinkChange?: (link: BackLink | null) => void;
}

type ViewKind = "list" | "detail" | "channels";

// Brings stored display names up to date with the connected accounts, then
// answers the stored channels.
async function loadChannelsWithSync(
  ownerId: string,
  online: boolean,
  available: AvailableChannel[],
): Promise<StoredChannel[]> {
  const stored = await ownerCommands.loadOwnerChannels(ownerId);
  if (!online) return stored;
  const stale = linkedRows(stored, available).filter(
    (r) => r.status === "available" && r.displayName.trim() !== r.stored.displayName.trim(),
  );
  if (!stale.length) return stored;
  await Promise.all(
    stale.map((r) =>
      ownerCommands.saveOwnerChannel({
        id: r.stored.id,
        ownerId: r.stored.ownerId,
        platform: r.stored.platform,
        externalId: r.stored.externalId,
        displayName: r.displayName,
      }),
    ),
  );
  return ownerCommands.loadOwnerChannels(ownerId);
}

// Removes and saves so that the owner's channels become `desired`.
export async function applyChannels(
  ownerId: string,
  stored: StoredChannel[],
  desired: ChannelDraft[],
): Promise<StoredChannel[]> {
  const plan = planChannels(stored, desired);
  try {
    for (const s of plan.remove) await ownerCommands.removeOwnerChannel(s.id);
    for (const d of plan.add)
      await ownerCommands.saveOwnerChannel({
        ownerId,
        platform: d.platform,
        externalId: d.externalId,
        displayName: d.displayName,
      });
  } catch (error) {
    await ownerCommands.loadOwnerChannels(ownerId).catch(() => []);
    throw error;
  }
  return ownerCommands.loadOwnerChannels(ownerId);
}

export function StatusChip({ available }: { available: boolean }) {
  return (
    <Chip
      size="small"
      label={available ? "Available" : "Unavailable"}
      color={available ? "primary" : "default"}
      variant={available ? "filled" : "outlined"}
    />
  );
}

const NO_CHANNELS: StoredChannel[] = [];

export default function OwnersTab({ onOpenIntegrations, onBackLinkChange }: OwnersTabProps) {
  const { theme } = useTheme();
  const { owners, loading, saveOwner, removeOwner } = useOwners();
  const online = useAuthStore(isOnlineSession);
  const available = useAvailableChannels();
  const [view, setView] = useState<ViewKind>("list");
  const [selectedId, setSelectedId] = useState<string | null>(null);
  // The channels of the owner they were loaded for; the list view shows none.
  const [loadedChannels, setLoadedChannels] = useState<{ ownerId: string; list: StoredChannel[] } | null>(null);
  const stored =
    view !== "list" && selectedId && loadedChannels?.ownerId === selectedId ? loadedChannels.list : NO_CHANNELS;
  const setStored = (list: StoredChannel[]) => selectedId && setLoadedChannels({ ownerId: selectedId, list });
  const owner = owners.find((o) => o.id === selectedId) ?? null;
  // The connected accounts as they are when the channels load, not a reason
  // to load them again.
  const loadChannels = useEffectEvent((ownerId: string) => loadChannelsWithSync(ownerId, online, available));

  useEffect(() => {
    if (online) void refreshAllIntegrations();
  }, [online]);

  useEffect(() => {
    if (view === "list" || !selectedId) return;
    let live = true;
    loadChannels(selectedId)
      .then((list) => live && setLoadedChannels({ ownerId: selectedId, list }))
      .catch((error) => console.error("owners: channels load failed", error));
    return () => {
      live = false;
    };
  }, [selectedId, view, owners, online]);

  const setBackLink = useEffectEvent((link: BackLink | null) => onBackLinkChange?.(link));
  useEffect(() => {
    if (view === "detail")
      setBackLink({ label: "Back to owners", onClick: () => (setView("list"), setSelectedId(null)) });
    else if (view === "channels")
      setBackLink({ label: `Back to ${owner?.name ?? ""}`, onClick: () => setView("detail") });
    else setBackLink(null);
  }, [view, owner?.name]);
  useEffect(() => () => setBackLink(null), []);

  if (view === "channels" && owner)
    return (
      <ChannelsView
        owner={owner}
        stored={stored}
        setStored={setStored}
        available={available}
        onOpenIntegrations={onOpenIntegrations}
      />
    );
  if (view === "detail" && owner)
    return (
      <OwnerDetail
        owner={owner}
        stored={stored}
        available={available}
        save={saveOwner}
        remove={async () => {
          await removeOwner(owner.id);
          setSelectedId(null);
          setView("list");
          notify.success("Owner deleted");
        }}
        onManage={() => setView("channels")}
      />
    );

  return (
    <OwnerList
      owners={owners}
      loading={loading}
      muted={theme.text.muted}
      border={theme.border.primary}
      onOpen={(id) => {
        setSelectedId(id);
        setView("detail");
      }}
      onCreate={async (name) => {
        const saved = await saveOwner({ name });
        setSelectedId(saved.id);
        setView("detail");
        notify.success("Owner created", `${saved.name} is ready.`);
      }}
    />
  );
}

function OwnerList(props: {
  owners: Owner[];
  loading: boolean;
  muted: string;
  border: string;
  onOpen: (id: string) => void;
  onCreate: (name: string) => Promise<void>;
}) {
  const [open, setOpen] = useState(false);
  const [name, setName] = useState("");
  const create = async () => {
    const trimmed = name.trim();
    if (!trimmed) return;
    try {
      await props.onCreate(trimmed);
      setName("");
      setOpen(false);
    } catch (error) {
      console.error("owners: create failed", error);
    }
  };
  return (
    <Box>
      <Box sx={{ display: "flex", justifyContent: "space-between", alignItems: "flex-start", mb: 2 }}>
        <Box>
          <TabTitle>Owners</TabTitle>
          <Typography sx={{ color: props.muted }}>
            Group projects under content owners and link integrated channels for publishing.
          </Typography>
        </Box>
        <Button variant="contained" onClick={() => setOpen(true)}>
          Add owner
        </Button>
      </Box>
      {props.loading ? (
        <Typography>Loading owners…</Typography>
      ) : props.owners.length === 0 ? (
        <Box sx={{ border: `1px dashed ${props.border}`, borderRadius: 2, p: 4, textAlign: "center" }}>
          <Typography sx={{ fontWeight: 600 }}>No owners yet</Typography>
          <Typography sx={{ color: props.muted, mb: 2 }}>
            Create an owner to assign projects and connect integrated channels.
          </Typography>
          <Button variant="contained" onClick={() => setOpen(true)}>
            Add owner
          </Button>
        </Box>
      ) : (
        <Box sx={{ display: "grid", gap: 1.5 }}>
          {props.owners.map((o) => (
            <Box
              key={o.id}
              data-testid="owner-card"
              sx={{
                display: "flex",
                alignItems: "center",
                gap: 2,
                border: `1px solid ${props.border}`,
                borderRadius: 2,
                p: 2,
              }}
            >
              <Box sx={{ flex: 1 }}>
                <Typography sx={{ fontWeight: 600 }}>{o.name}</Typography>
                <Typography sx={{ color: props.muted, fontSize: 13 }}>
                  {o.projectCount ?? 0} projects · {o.channelCount ?? 0} channels
                </Typography>
              </Box>
              {o.updatedAt && (
                <Typography sx={{ color: props.muted, fontSize: 13 }}>{formatDate(o.updatedAt)}</Typography>
              )}
              <Button variant="outlined" onClick={() => props.onOpen(o.id)}>
                Open
              </Button>
            </Box>
          ))}
        </Box>
      )}
      <TrovelDialog
        isOpen={open}
        onClose={() => setOpen(false)}
        title="Add owner"
        footer={
          <TrovelDialogFooter onCancel={() => setOpen(false)} onSubmit={() => void create()} submitText="Create" />
        }
      >
        <TextField
          autoFocus
          fullWidth
          size="small"
          placeholder="Owner name"
          value={name}
          onChange={(e) => setName(e.target.value)}
          sx={{ mt: 1 }}
        />
      </TrovelDialog>
    </Box>
  );
}

function OwnerDetail(props: {
  owner: Owner;
  stored: StoredChannel[];
  available: AvailableChannel[];
  save: (o: Partial<Owner>) => Promise<Owner>;
  remove: () => Promise<void>;
  onManage: () => void;
}) {
  const { theme } = useTheme();
  const { owner } = props;
  const [name, setName] = useState(owner.name);
  const [notes, setNotes] = useState(owner.notes ?? "");
  const [saving, setSaving] = useState(false);
  const [confirm, setConfirm] = useState(false);
  const [deleting, setDeleting] = useState(false);
  // Another owner, or this one saved with other values, starts the form over.
  const shown = `${owner.id}\n${owner.name}\n${owner.notes ?? ""}`;
  const [formOf, setFormOf] = useState(shown);
  if (formOf !== shown) {
    setFormOf(shown);
    setName(owner.name);
    setNotes(owner.notes ?? "");
  }
  const rows = linkedRows(props.stored, props.available);
  return (
    <Box sx={{ display: "grid", gridTemplateColumns: { xs: "1fr", md: "1fr 1fr" }, gap: 3 }}>
      <Box>
        <Typography variant="h6">Owner details</Typography>
        <TextField
          fullWidth
          size="small"
          label="Name"
          value={name}
          onChange={(e) => setName(e.target.value)}
          sx={{ mt: 1.5 }}
        />
        <TextField
          fullWidth
          size="small"
          multiline
          minRows={3}
          placeholder="Notes"
          value={notes}
          onChange={(e) => setNotes(e.target.value)}
          sx={{ mt: 1.5 }}
        />
        <Box sx={{ display: "flex", gap: 1, mt: 1.5 }}>
          <Button color="error" variant="outlined" onClick={() => setConfirm(true)}>
            Delete
          </Button>
          <Button
            variant="contained"
            loading={saving}
            onClick={async () => {
              setSaving(true);
              try {
                await props.save({ id: owner.id, name: name.trim(), notes: notes.trim() });
                notify.success("Owner saved");
              } catch (error) {
                console.error("owners: save failed", error);
              } finally {
                setSaving(false);
              }
            }}
          >
            Save
          </Button>
        </Box>
      </Box>
      <Box>
        <Box sx={{ display: "flex", justifyContent: "space-between", alignItems: "center" }}>
          <Typography variant="h6">Channels</Typography>
          <Button variant="outlined" onClick={props.onManage}>
            Manage channels
          </Button>
        </Box>
        {rows.length === 0 ? (
          <Typography sx={{ color: theme.text.muted, mt: 1.5 }}>
            No channels linked yet. Manage channels to connect integrated accounts.
          </Typography>
        ) : (
          rows.map((r) => (
            <Box
              key={r.stored.id}
              data-testid="channel-row"
              sx={{ display: "flex", alignItems: "center", gap: 1.5, mt: 1.5 }}
            >
              <PlatformLogo platform={r.stored.platform} />
              <Typography sx={{ fontWeight: 600 }}>{platformName(r.stored.platform)}</Typography>
              <Typography sx={{ flex: 1, color: theme.text.muted }}>{r.displayName}</Typography>
              <StatusChip available={r.status === "available"} />
            </Box>
          ))
        )}
      </Box>
      <TrovelDialog
        isOpen={confirm}
        onClose={() => setConfirm(false)}
        title="Delete owner"
        isLoading={deleting}
        footer={
          <TrovelDialogFooter
            onCancel={() => setConfirm(false)}
            onSubmit={async () => {
              setDeleting(true);
              try {
                await props.remove();
                setConfirm(false);
              } catch (error) {
                console.error("owners: delete refused", error);
              } finally {
                setDeleting(false);
              }
            }}
            submitText="Delete"
            submitColorScheme="red"
            isLoading={deleting}
          />
        }
      >
        Are you sure you want to delete “{owner.name}”? This action cannot be undone.
      </TrovelDialog>
    </Box>
  );
}

function ChannelsView(props: {
  owner: Owner;
  stored: StoredChannel[];
  setStored: (s: StoredChannel[]) => void;
  available: AvailableChannel[];
  onOpenIntegrations?: () => void;
}) {
  const { theme } = useTheme();
  const { owner, stored, available } = props;
  const rows = useMemo(() => chooserRows(stored, available), [stored, available]);
  const [selected, setSelected] = useState<string[]>(() => stored.map(channelKey));
  const [applying, setApplying] = useState(false);
  const [selectionOf, setSelectionOf] = useState(stored);
  if (selectionOf !== stored) {
    setSelectionOf(stored);
    setSelected(stored.map(channelKey));
  }

  const apply = async (desired: ChannelDraft[], previous: string[] | null) => {
    setApplying(true);
    try {
      props.setStored(await applyChannels(owner.id, stored, desired));
    } catch (error) {
      console.error("owners: channel change failed", error);
      if (previous) setSelected(previous);
      ownerCommands
        .loadOwnerChannels(owner.id)
        .then(props.setStored)
        .catch(() => {});
      notify.error("Failed to save", "Could not update channels.");
    } finally {
      setApplying(false);
    }
  };

  const onRow = (row: ChooserRow) => {
    if (applying) return;
    if (row.status === "unavailable") {
      const desired = stored
        .filter((s) => s.id !== row.stored?.id)
        .map((s) => available.find((a) => matchesStored(a, s)))
        .filter((a): a is AvailableChannel => !!a);
      void apply(desired, null);
      return;
    }
    const previous = selected;
    const next = toggleKey(selected, row);
    setSelected(next);
    void apply(
      available.filter((a) => next.includes(channelKey(a))),
      previous,
    );
  };

  return (
    <Box>
      <TabTitle>Manage channels</TabTitle>
      <Typography sx={{ color: theme.text.muted, mb: 2 }}>
        Choose integrated accounts to link to this owner. Changes save automatically.
      </Typography>
      {rows.length === 0 ? (
        <Box sx={{ border: `1px dashed ${theme.border.primary}`, borderRadius: 2, p: 4, textAlign: "center" }}>
          <Typography sx={{ fontWeight: 600 }}>No integrated accounts yet</Typography>
          <Typography sx={{ color: theme.text.muted, mb: 2 }}>
            Connect YouTube, Instagram, TikTok, or other platforms on the Integrations tab first.
          </Typography>
          <Button variant="contained" onClick={props.onOpenIntegrations}>
            Open Integrations
          </Button>
        </Box>
      ) : (
        <Box sx={{ display: "grid", gap: 1, opacity: applying ? 0.7 : 1, pointerEvents: applying ? "none" : "auto" }}>
          {rows.map((row) => {
            const on = row.status === "unavailable" || selected.includes(row.key);
            return (
              <Box
                component="button"
                type="button"
                key={row.key}
                aria-pressed={on}
                data-testid="chooser-row"
                onClick={() => onRow(row)}
                sx={{
                  display: "flex",
                  alignItems: "center",
                  gap: 1.5,
                  p: 1.5,
                  borderRadius: 2,
                  textAlign: "left",
                  cursor: "pointer",
                  color: theme.text.primary,
                  bgcolor: "transparent",
                  border: `1px solid ${on ? theme.brand.purpleLight : theme.border.primary}`,
                  font: "inherit",
                }}
              >
                <PlatformLogo platform={row.platform} />
                <Typography sx={{ fontWeight: 600 }}>{platformName(row.platform)}</Typography>
                <Typography sx={{ flex: 1, color: theme.text.muted }}>{row.displayName}</Typography>
                <StatusChip available={row.status === "available"} />
                {on && <Check size={16} aria-label="Selected" />}
              </Box>
            );
          })}
        </Box>
      )}
    </Box>
  );
}
