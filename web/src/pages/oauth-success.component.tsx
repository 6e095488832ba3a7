// Finishes a desktop sign-in: exchanges the deep link's one-time ticket (or
// asks the server for the session), then returns to where the user was.
import { useEffect, useRef } from "react";
import { useLocation, useNavigate } from "react-router";
import { account } from "../account/auth-store";
import { exchangeTicketOnce, parseCallbackQuery } from "../auth/callbacks";
import { CallbackStatusScreen } from "../auth/CallbackStatusScreen";
import { consumeReturnPath } from "../auth/return-path";
import { notify } from "../theme/toasts";

export default function OAuthSuccess() {
  const navigate = useNavigate();
  const { search } = useLocation();
  const ran = useRef(false);

  useEffect(() => {
    if (ran.current) return;
    ran.current = true;
    const query = parseCallbackQuery(search);
    const acc = account();
    (async () => {
      if (query.ticket) await exchangeTicketOnce(query.ticket, query.nonce, acc, () => {});
      else await acc.store.getState().checkAuthStatus();
      notify.success("Logged in successfully", "Welcome to the application! You can now manage your projects.");
      navigate(consumeReturnPath(), { replace: true });
    })().catch(() => {
      notify.error("Login error", "Failed to finalize login. Try again.", { duration: 5000 });
      navigate("/auth", { replace: true });
    });
  }, [navigate, search]);

  return <CallbackStatusScreen status="connecting" />;
}
