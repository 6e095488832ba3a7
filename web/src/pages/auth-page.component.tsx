// The sign-in page: sign-in happens in the user's default browser on the
// account server, which comes back through a deep link.
import Button from "@mui/material/Button";
import { Globe } from "lucide-react";
import { useSearchParams } from "react-router";
import { account } from "../account/auth-store";
import { peekReturnPath } from "../auth/return-path";
import { TrovelLayout } from "../frame/trovel-layout.component";
import { notify } from "../theme/toasts";

const CANCELLED = /os error 1223|cancell?ed by the user/i;

function streaks(delay: number) {
  return (
    <div
      aria-hidden
      className="auth-streaks"
      style={{ position: "absolute", inset: 0, pointerEvents: "none", overflow: "hidden" }}
    >
      {[0, 1, 2, 3].map((i) => (
        <span
          key={i}
          style={{
            position: "absolute",
            top: `${15 + i * 20}%`,
            left: "-40%",
            width: "40%",
            height: 2,
            background: "linear-gradient(90deg, transparent, rgba(30,144,255,0.6), transparent)",
            animation: `auth-streak 6s linear ${delay + i * 1.3}s infinite`,
          }}
        />
      ))}
    </div>
  );
}

export default function AuthPage() {
  const [params] = useSearchParams();
  const intent = params.get("intent") ?? undefined;

  async function signIn() {
    try {
      await account().authApi.beginGoogleLogin(intent);
    } catch (error) {
      const text = error instanceof Error ? error.message : String(error);
      if (!CANCELLED.test(text))
        notify.error("Could not open sign-in", "Try again or check your default browser settings.");
    }
  }

  return (
    <TrovelLayout backLink={{ label: "Back", to: peekReturnPath() }}>
      <style>{"@keyframes auth-streak { from { transform: translateX(0) } to { transform: translateX(350%) } }"}</style>
      <div
        style={{
          position: "relative",
          flex: 1,
          minHeight: "100%",
          background: "#050505",
          display: "flex",
          justifyContent: "center",
          alignItems: "center",
        }}
      >
        {streaks(0)}
        <div
          style={{
            position: "relative",
            maxWidth: 480,
            width: "100%",
            padding: 24,
            display: "flex",
            flexDirection: "column",
            alignItems: "center",
            gap: 16,
            textAlign: "center",
          }}
        >
          <img
            src="/01kelvra.webp"
            alt="Kelvra Logo"
            style={{ height: 220, transform: "rotate(15deg)" }}
            draggable={false}
          />
          {streaks(0.6)}
          <h1 style={{ margin: 0, color: "#fff" }}>Welcome</h1>
          <p style={{ margin: 0, color: "rgba(255,255,255,0.7)" }}>Log in to continue working on your projects.</p>
          <Button
            variant="contained"
            size="large"
            startIcon={<Globe size={18} />}
            onClick={signIn}
            data-testid="google-sign-in"
          >
            Continue with Google
          </Button>
        </div>
      </div>
    </TrovelLayout>
  );
}
