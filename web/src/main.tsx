import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { invoke } from "./host/host";
import { ensureFrontendReady } from "./jobs/nativeJobs";

function App() {
  const [title, setTitle] = useState("");
  const [error, setError] = useState("");

  useEffect(() => {
    let live = true;
    (async () => {
      // The page's session becomes the native side's active one.
      await ensureFrontendReady();
      const [name, version] = await Promise.all([invoke<string>("get_app_name"), invoke<string>("get_app_version")]);
      if (live) setTitle(`${name} ${version}`);
    })().catch((e: unknown) => live && setError(String(e)));
    return () => {
      live = false;
    };
  }, []);

  return (
    <main style={{ padding: "2rem" }}>
      <h1 data-testid="app-title">{title}</h1>
      {error && <p role="alert">{error}</p>}
    </main>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
