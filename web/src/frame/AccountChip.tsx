// The account chip at the right of the title bar: a spinner until the
// sign-in state is known, the "Log in" prompt without a user, and the
// signed-in user's avatar, name and log-out button with its dialog.
import CircularProgress from "@mui/material/CircularProgress";
import { LogOut } from "lucide-react";
import { useState } from "react";
import { useLocation, useNavigate } from "react-router";
import type { User } from "../account/auth-store";
import { useAuthStore } from "../account/auth-store";
import { setReturnPath } from "../auth/return-path";
import { CTA_BLUE } from "../theme/buttons";
import { useTheme } from "../theme/ThemeProvider";
import { TrovelDialog, TrovelDialogFooter } from "./TrovelDialog";

export function initialsOf(user: Pick<User, "firstName" | "lastName" | "email"> | null | undefined): string {
  const first = user?.firstName?.trim()?.[0] ?? "";
  const last = user?.lastName?.trim()?.[0] ?? "";
  if (first || last) return (first + last).toUpperCase();
  const mail = user?.email?.trim()?.[0];
  return mail ? mail.toUpperCase() : "?";
}

export function displayNameOf(user: Pick<User, "firstName" | "lastName" | "email">): string {
  const name = [user.firstName ?? "", user.lastName ?? ""].join(" ").trim();
  return name || user.email || "";
}

export function Avatar({ user, size }: { user: User; size: number }) {
  const [failed, setFailed] = useState<string | null>(null);
  const picture = user.picture && failed !== user.picture ? user.picture : null;
  return (
    <span
      data-testid="account-avatar"
      style={{
        position: "relative",
        width: size,
        height: size,
        flexShrink: 0,
        borderRadius: "50%",
        overflow: "hidden",
        display: "inline-flex",
        alignItems: "center",
        justifyContent: "center",
        // The brand blue a shade darker than #1E90FF, on which the white
        // initials read at 4.5:1.
        background: CTA_BLUE,
        color: "#fff",
        fontWeight: 700,
        fontSize: Math.max(10, Math.round(size * 0.38)),
      }}
    >
      {initialsOf(user)}
      {picture && (
        <img
          src={picture}
          alt=""
          referrerPolicy="no-referrer"
          onError={() => setFailed(picture)}
          style={{ position: "absolute", inset: 0, width: "100%", height: "100%", objectFit: "cover" }}
        />
      )}
    </span>
  );
}

function LogoutDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { theme } = useTheme();
  const loggingOut = useAuthStore((s) => s.isLoggingOut);
  const logout = useAuthStore((s) => s.logout);
  return (
    <TrovelDialog
      isOpen={open}
      onClose={onClose}
      title="Log out?"
      isLoading={loggingOut}
      footer={
        <TrovelDialogFooter
          onCancel={onClose}
          onSubmit={() => void logout().finally(onClose)}
          submitText="Log out"
          submitColorScheme="red"
          isLoading={loggingOut}
        />
      }
    >
      <p style={{ margin: 0, fontSize: 14, color: theme.text.secondary }}>
        You'll need to sign in again to use integrations and cloud features.
      </p>
    </TrovelDialog>
  );
}

export function AccountChip() {
  const { theme } = useTheme();
  const location = useLocation();
  const navigate = useNavigate();
  const tried = useAuthStore((s) => s.hasTriedInit);
  const user = useAuthStore((s) => s.user);
  const authenticated = useAuthStore((s) => s.isAuthenticated);
  const loggingOut = useAuthStore((s) => s.isLoggingOut);
  const [confirming, setConfirming] = useState(false);
  const signedIn = !!user && authenticated;

  // The dialog goes away by itself once the session ends, however it ended.
  if (!signedIn && confirming) setConfirming(false);

  const slot = { display: "flex", alignItems: "center", padding: "0 8px" } as const;
  if (!tried && !signedIn)
    return (
      <div data-testid="account-chip" style={slot}>
        <CircularProgress size={16} aria-label="Checking account" sx={{ color: theme.brand.purpleLight }} />
      </div>
    );
  if (!signedIn) {
    if (location.pathname === "/auth") return null;
    return (
      <div data-testid="account-chip" style={slot}>
        <button
          type="button"
          title="Log in to use integrations"
          onClick={() => {
            setReturnPath(location.pathname + location.search + location.hash);
            navigate("/auth");
          }}
          style={{
            border: 0,
            borderRadius: 999,
            padding: "4px 12px",
            // White 12 px bold reads at 4.5:1 on this blue (3.2:1 on
            // #1E90FF), and the pill stands out at 3:1 from the title bar
            // in both colour modes.
            background: CTA_BLUE,
            color: "#fff",
            fontSize: 12,
            fontWeight: 700,
            cursor: "pointer",
          }}
        >
          Log in
        </button>
      </div>
    );
  }

  const email = user.email ?? "";
  return (
    <div data-testid="account-chip" style={slot}>
      <div
        style={{
          display: "flex",
          alignItems: "center",
          gap: 8,
          padding: "2px 2px 2px 4px",
          borderRadius: 999,
          border: `1px solid ${theme.dashboard.border}`,
          background: theme.surface.subtle,
        }}
      >
        <Avatar user={user} size={24} />
        <span
          title={email || undefined}
          data-testid="account-name"
          style={{
            maxWidth: 160,
            overflow: "hidden",
            textOverflow: "ellipsis",
            whiteSpace: "nowrap",
            fontSize: 13,
            fontWeight: 500,
            color: theme.text.primary,
          }}
        >
          {displayNameOf(user)}
        </span>
        <button
          type="button"
          aria-label="Log out"
          title={`Sign out (${email})`}
          disabled={loggingOut}
          onClick={() => setConfirming(true)}
          style={{
            width: 28,
            height: 28,
            borderRadius: "50%",
            border: 0,
            display: "inline-flex",
            alignItems: "center",
            justifyContent: "center",
            background: theme.interactive.destructiveHover,
            color: theme.status.danger,
            cursor: loggingOut ? "default" : "pointer",
          }}
        >
          {loggingOut ? <CircularProgress size={14} sx={{ color: theme.status.danger }} /> : <LogOut size={14} />}
        </button>
      </div>
      <LogoutDialog open={confirming} onClose={() => setConfirming(false)} />
    </div>
  );
}
