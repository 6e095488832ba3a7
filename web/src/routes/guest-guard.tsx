// The sign-in page is for guests: it waits until the sign-in state is
// known, and a signed-in user goes on to the projects.
import type { ReactNode } from "react";
import { Navigate } from "react-router";
import { useAuthStore } from "../account/auth-store";
import { PendingPage } from "../frame/pending-page";

export function GuestGuard({ children }: { children: ReactNode }) {
  const tried = useAuthStore((s) => s.hasTriedInit);
  const signedIn = useAuthStore((s) => !!s.user && s.isAuthenticated);
  if (signedIn) return <Navigate to="/trovel" replace />;
  if (!tried) return <PendingPage message="Verifying session..." />;
  return <>{children}</>;
}
