// Bundles a module of the web interface into one ES module file for a
// benchmark, with the web project's own Vite.
import { createRequire } from "node:module";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

export const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const requireWeb = createRequire(join(root, "web/package.json"));

export async function bundle(entry, format = "es", name = "HxBench") {
  const { build } = await import(pathToFileURL(requireWeb.resolve("vite")).href);
  const result = await build({
    configFile: false,
    logLevel: "silent",
    root: join(root, "web"),
    build: { write: false, minify: false, target: "es2022", lib: { entry: join(root, entry), formats: [format], name, fileName: "bundle" } },
  });
  const outputs = Array.isArray(result) ? result : [result];
  return outputs.flatMap((o) => o.output).find((o) => o.type === "chunk").code;
}

export async function importBundle(entry) {
  const dir = mkdtempSync(join(tmpdir(), "halvex-bench-"));
  const file = join(dir, "bundle.mjs");
  writeFileSync(file, await bundle(entry));
  return import(pathToFileURL(file).href);
}

export function stats(values) {
  const s = [...values].sort((a, b) => a - b);
  return { min: s[0], median: s[s.length >> 1], max: s[s.length - 1] };
}

export const requireFromWeb = requireWeb;

// A module of the web tree (a test support module, say) bundled for Node and
// imported.
export async function importNodeModule(entry) {
  const { build } = await import(pathToFileURL(requireWeb.resolve("vite")).href);
  const result = await build({ configFile: false, logLevel: "silent", root: join(root, "web"), build: { ssr: join(root, entry), write: false, minify: false, target: "node20" } });
  const code = (Array.isArray(result) ? result : [result]).flatMap((o) => o.output).find((o) => o.type === "chunk").code;
  const dir = mkdtempSync(join(tmpdir(), "halvex-bench-"));
  writeFileSync(join(dir, "m.mjs"), code);
  return import(pathToFileURL(join(dir, "m.mjs")).href);
}

// The same as `bundle` as a classic script, with the style sheets the module
// imports (the caption fonts' faces among them).
export async function bundleWithStyles(entry, name) {
  const { build } = await import(pathToFileURL(requireWeb.resolve("vite")).href);
  const result = await build({
    configFile: false,
    logLevel: "silent",
    root: join(root, "web"),
    build: { write: false, minify: false, target: "es2022", cssCodeSplit: false, lib: { entry: join(root, entry), formats: ["iife"], name, fileName: "bundle" } },
  });
  const files = (Array.isArray(result) ? result : [result]).flatMap((o) => o.output);
  const text = (o) => (typeof o.source === "string" ? o.source : new TextDecoder().decode(o.source));
  return {
    script: files.find((o) => o.type === "chunk").code,
    styles: files.filter((o) => o.type === "asset" && o.fileName.endsWith(".css")).map(text).join("\n"),
  };
}
