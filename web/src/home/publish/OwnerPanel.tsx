// The selected owner: its projects, notes and channels.
import { Box, Typography } from "@mui/material";
import { useTheme } from "../../theme/ThemeProvider";
import { linkedRows, type Owner } from "../owners/channels";
import { StatusChip } from "../owners/OwnersTab";
import { useAvailableChannels } from "../owners/owners-store";
import { PlatformLogo } from "../owners/PlatformLogo";
import { platformName } from "../../widgets/platforms";
import { useOwnerChannels } from "./ProjectPanel";

export function OwnerPanel({ ownerId, owners }: { ownerId: string | null; owners: Owner[] }) {
  const { theme } = useTheme();
  const available = useAvailableChannels();
  const stored = useOwnerChannels(ownerId, owners);
  if (!ownerId) return null;
  const owner = owners.find((o) => o.id === ownerId);
  if (!owner) return <Typography>Loading owner…</Typography>;
  const rows = linkedRows(stored, available);
  return (
    <Box data-testid="owner-panel" sx={{ display: "flex", flexDirection: "column", gap: 1.5 }}>
      <Typography sx={{ fontWeight: 600, fontSize: 18 }}>{owner.name}</Typography>
      <Typography sx={{ color: theme.text.muted, fontSize: 13 }}>
        {owner.projectCount ?? 0} projects · {stored.length} channels
      </Typography>
      {owner.notes && <Typography sx={{ fontSize: 13 }}>{owner.notes}</Typography>}
      <Typography sx={{ fontWeight: 600 }}>Channels</Typography>
      {rows.length === 0 ? (
        <Typography sx={{ color: theme.text.muted, fontSize: 13 }}>
          No channels linked. Add them in the Owners tab.
        </Typography>
      ) : (
        rows.map((r) => (
          <Box key={r.stored.id} sx={{ display: "flex", alignItems: "center", gap: 1 }}>
            <PlatformLogo platform={r.stored.platform} />
            <Typography sx={{ fontWeight: 600, fontSize: 13 }}>{platformName(r.stored.platform)}</Typography>
            <Typography sx={{ flex: 1, fontSize: 13, color: theme.text.muted }}>{r.displayName}</Typography>
            <StatusChip available={r.status === "available"} />
          </Box>
        ))
      )}
    </Box>
  );
}
