// The frame with the loading screen: what a page shows until its own
// content is built.
import { TrovelLayout } from "./trovel-layout.component";
import { LoadingScreen } from "../theme/screens";

export function PendingPage({ message }: { message?: string }) {
  return (
    <TrovelLayout>
      <LoadingScreen message={message} />
    </TrovelLayout>
  );
}
