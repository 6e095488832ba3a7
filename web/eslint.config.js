// The web tree's lint rules: typescript-eslint's recommended set, the
// react-hooks plugin's recommended rules, and the module rules of the page
// (who may name the shell and the local store's commands, which folders may
// import which, no import circles). `scripts/format-check` runs `npx eslint .`
// beside Prettier, so `make test` fails on any of them.
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import js from "@eslint/js";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";
import { importX, createNodeResolver } from "eslint-plugin-import-x";

const here = path.dirname(fileURLToPath(import.meta.url));

// The floors of src, lowest first, as docs/ARCHITECTURE.md states them: the
// numbered list after "build on each other in this order", each item's
// folders in backticks before its colon.
function statedOrder() {
  const doc = readFileSync(path.join(here, "..", "docs", "ARCHITECTURE.md"), "utf8").split("\n");
  const start = doc.findIndex((line) => line.includes("build on each other in this order"));
  if (start < 0) throw new Error("docs/ARCHITECTURE.md states no order of the web/src folders");
  const floors = [];
  for (const line of doc.slice(start + 1)) {
    const item = /^\d+\.\s+(.*?):/.exec(line);
    if (item) floors.push([...item[1].matchAll(/`([^`]+)`/g)].map((m) => m[1]));
    else if (floors.length && !/^\s+\S/.test(line)) break;
  }
  const placed = floors.flat();
  const folders = readdirSync(path.join(here, "src"), { withFileTypes: true })
    .filter((e) => e.isDirectory())
    .map((e) => e.name);
  const unplaced = folders.filter((f) => !placed.includes(f));
  const gone = placed.filter((f) => !folders.includes(f));
  if (unplaced.length || gone.length)
    throw new Error(
      `docs/ARCHITECTURE.md's order of the web/src folders does not match the tree: ` +
        [unplaced.length && `not placed: ${unplaced.join(", ")}`, gone.length && `no such folder: ${gone.join(", ")}`]
          .filter(Boolean)
          .join("; "),
    );
  return floors;
}

// One zone per floor: its folders import nothing from a higher floor.
const floors = statedOrder();
const orderZones = floors.slice(0, -1).map((floor, i) => ({
  target: floor.map((f) => `./src/${f}`),
  from: floors
    .slice(i + 1)
    .flat()
    .map((f) => `./src/${f}`),
  message: `src/${floor.join(", src/")} (floor ${i + 1} of the order in docs/ARCHITECTURE.md) import only their own floor and lower ones; move the shared piece down.`,
}));

// Strings and names that only one folder may write.
const onlyIn = (owner, what) => `Only src/${owner} ${what}`;
const named = (value, message) => [
  { selector: `Literal[value="${value}"]`, message },
  { selector: `TemplateElement[value.cooked="${value}"]`, message },
];

// What the window shell puts on the page or calls on it. Only `src/host`
// knows these names, as names, properties or strings (`window["…"]`);
// everything else goes through its functions.
const SHELL_GLOBALS = ["__HALVEX_SHELL__", "__HALVEX_HOST_EVENT__", "__HALVEX_NATIVE_JOB_DISPATCH__", "webkit"];
const shellNameSelectors = SHELL_GLOBALS.flatMap((name) => {
  const message = onlyIn("host", `names the shell's ${name}; use its functions.`);
  return [
    { selector: `MemberExpression[property.name="${name}"]`, message },
    { selector: `TSPropertySignature[key.name="${name}"]`, message },
    {
      selector: `Identifier[name="${name}"]:not(MemberExpression > Identifier.property, TSPropertySignature > Identifier.key)`,
      message,
    },
    ...named(name, message),
  ];
});
const ipcSchemeSelectors = [
  {
    selector: "Literal[value=/ipc:\\/\\//]",
    message: "Only src/host knows the ipc:// command channel; call invoke() from src/host/host.",
  },
  {
    selector: "TemplateElement[value.raw=/ipc:\\/\\//]",
    message: "Only src/host knows the ipc:// command channel; call invoke() from src/host/host.",
  },
];
// A property of the page's global object looked up by a name made at run
// time could be any of the shell's names, so outside src/host the page
// reads its globals by fixed names only.
const PAGE_GLOBAL = "/^(window|globalThis|self)$/";
const computedGlobalSelectors = [
  {
    selector:
      `MemberExpression[computed=true]:matches([object.name=${PAGE_GLOBAL}], [object.expression.name=${PAGE_GLOBAL}], [object.expression.expression.name=${PAGE_GLOBAL}])` +
      ":not([property.type='Literal']):not([property.type='TemplateLiteral'][property.expressions.length=0])",
    message: "Read the page's globals by a fixed name; only src/host reaches the shell's.",
  },
];
const hostOnly = [...shellNameSelectors, ...ipcSchemeSelectors, ...computedGlobalSelectors];

// The local store is the one gateway to the project and record commands.
const localStoreMessage = onlyIn(
  "store",
  "calls the local_record_* and local_project_* commands; use src/store/local-store.ts.",
);
const localStoreOnly = [
  { selector: "Literal[value=/^local_(record|project)_/]", message: localStoreMessage },
  // A name put together at run time from "local_…" could be any of them.
  { selector: "TemplateElement[value.cooked=/^local_/]", message: localStoreMessage },
];

// A dynamic import names its module as a fixed string, so that the order
// rules can follow it.
const fixedImports = [
  {
    selector:
      "ImportExpression[source.type!='Literal']:not([source.type='TemplateLiteral'][source.expressions.length=0])",
    message: "Name a dynamically imported module as a fixed string, so the module order can be checked.",
  },
];

export default tseslint.config(
  { ignores: ["dist/**", "node_modules/**", "public/**", "src/**/golden/**"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["**/*.{ts,tsx,js,mjs}"],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: "module",
      globals: {
        window: "readonly",
        document: "readonly",
        globalThis: "readonly",
        console: "readonly",
        process: "readonly",
      },
    },
    plugins: { "react-hooks": reactHooks, "import-x": importX },
    settings: {
      "import-x/extensions": [".ts", ".tsx", ".js", ".mjs"],
      "import-x/parsers": { "@typescript-eslint/parser": [".ts", ".tsx"] },
      "import-x/resolver-next": [createNodeResolver({ extensions: [".ts", ".tsx", ".js", ".mjs", ".json"] })],
    },
    rules: {
      ...reactHooks.configs.recommended.rules,
      "react-hooks/exhaustive-deps": "error",
      "import-x/no-restricted-paths": ["error", { basePath: here, zones: orderZones }],
      "import-x/no-cycle": ["error", { ignoreExternal: true, includeTypes: true }],
      // TypeScript checks names and globals itself (tsc --noEmit).
      "no-undef": "off",
      // Unused names are refused by tsc (noUnusedLocals/noUnusedParameters);
      // the lint rule would only repeat it, with other exceptions.
      "@typescript-eslint/no-unused-vars": "off",
    },
  },
  {
    // The page and program tests hand functions to page.evaluate and
    // WebDriver's executeScript, where the page's objects have no types; typing
    // every one would rewrite working tests for no check the browser makes.
    files: ["e2e/**"],
    rules: { "@typescript-eslint/no-explicit-any": "off" },
  },
  {
    // The page's own code: the shell and its command channel only through
    // src/host, the project and record commands only through src/store.
    // (Tests name the commands in the stand-in hosts they build.)
    files: ["src/**/*.{ts,tsx,js}"],
    ignores: ["src/**/*.test.{ts,tsx}"],
    rules: { "no-restricted-syntax": ["error", ...hostOnly, ...localStoreOnly, ...fixedImports] },
  },
  {
    files: ["src/host/**/*.{ts,tsx,js}"],
    ignores: ["src/**/*.test.{ts,tsx}"],
    rules: { "no-restricted-syntax": ["error", ...localStoreOnly, ...fixedImports] },
  },
  {
    // The list of the command names the native host answers.
    files: ["src/host/commands.ts"],
    rules: { "no-restricted-syntax": ["error", ...fixedImports] },
  },
  {
    files: ["src/store/**/*.{ts,tsx,js}"],
    ignores: ["src/**/*.test.{ts,tsx}"],
    rules: { "no-restricted-syntax": ["error", ...hostOnly, ...fixedImports] },
  },
);
