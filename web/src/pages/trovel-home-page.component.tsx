import { PendingPage } from "./pending-page";

export default function Page() {
  return <PendingPage />;
}
