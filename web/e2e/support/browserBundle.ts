// Bundles one module for a test page: Vite's build API without writing to
// disk, as a classic script that puts the module's exports on one global,
// with the styles it imports (fonts inlined) as one style sheet.
import { fileURLToPath } from "node:url";
import { build, type Rolldown } from "vite";

export interface BrowserBundle {
  script: string;
  styles: string;
}

export async function bundleForBrowser(entry: string, globalName: string): Promise<BrowserBundle> {
  const result = await build({
    configFile: false,
    logLevel: "silent",
    build: {
      write: false,
      minify: false,
      target: "es2022",
      cssCodeSplit: false,
      lib: { entry, formats: ["iife"], name: globalName, fileName: "bundle" },
    },
  });
  const outputs = (Array.isArray(result) ? result : [result]) as Rolldown.RolldownOutput[];
  const files = outputs.flatMap((o) => o.output);
  const chunk = files.find((o) => o.type === "chunk");
  if (!chunk || chunk.type !== "chunk") throw new Error(`bundling ${entry} produced no script`);
  const styles = files
    .filter((o) => o.type === "asset" && o.fileName.endsWith(".css"))
    .map((o) =>
      o.type === "asset" ? String(typeof o.source === "string" ? o.source : new TextDecoder().decode(o.source)) : "",
    )
    .join("\n");
  return { script: chunk.code, styles };
}

// One of the page tests' fixture modules (e2e/fixtures/<file>), bundled.
export const bundleFixture = (file: string, globalName: string): Promise<BrowserBundle> =>
  bundleForBrowser(fileURLToPath(new URL(`../fixtures/${file}`, import.meta.url)), globalName);
