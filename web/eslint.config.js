// The web tree's lint rules: typescript-eslint's recommended set, the rules of
// hooks, and the module rules of the page (who may name the shell, which
// folders may import which, no import circles). `scripts/format-check` runs
// `npx eslint .` beside Prettier, so `make test` fails on any of them.
import js from "@eslint/js";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";
import { importX, createNodeResolver } from "eslint-plugin-import-x";

// What the window shell puts on the page or calls on it. Only `src/host`
// knows these names; everything else goes through its functions.
const SHELL_GLOBALS = ["__HALVEX_SHELL__", "__HALVEX_HOST_EVENT__", "__HALVEX_NATIVE_JOB_DISPATCH__", "webkit"];
const shellNameSelectors = SHELL_GLOBALS.flatMap((name) => [
  {
    selector: `MemberExpression[property.name="${name}"]`,
    message: `Only src/host names the shell's ${name}; use its functions.`,
  },
  {
    selector: `TSPropertySignature[key.name="${name}"]`,
    message: `Only src/host names the shell's ${name}; use its functions.`,
  },
  {
    selector: `Identifier[name="${name}"]:not(MemberExpression > Identifier.property, TSPropertySignature > Identifier.key)`,
    message: `Only src/host names the shell's ${name}; use its functions.`,
  },
]);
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

// Folders that a folder must not import from (a lower folder never imports a
// higher one).
const forbidden = (folders) => ({
  patterns: folders.map((folder) => ({
    regex: `(^|/)${folder}(/|$)`,
    message: `This folder sits below src/${folder} and must not import it; move the shared piece down.`,
  })),
});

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
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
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
    // src/host.
    files: ["src/**/*.{ts,tsx,js}"],
    ignores: ["src/host/**", "src/**/*.test.{ts,tsx}"],
    rules: {
      "no-restricted-syntax": ["error", ...shellNameSelectors, ...ipcSchemeSelectors],
    },
  },
  {
    files: ["src/widgets/**", "src/captions/**"],
    rules: { "no-restricted-imports": ["error", forbidden(["session", "session-flow", "session-screens", "home"])] },
  },
  {
    files: ["src/session/**"],
    rules: { "no-restricted-imports": ["error", forbidden(["session-flow", "session-screens", "home", "pages"])] },
  },
  {
    files: ["src/session-flow/**"],
    rules: { "no-restricted-imports": ["error", forbidden(["home", "session-screens", "pages"])] },
  },
  {
    // A page is a route's module: the screens below it never import one.
    files: ["src/home/**", "src/session-screens/**", "src/frame/**"],
    rules: { "no-restricted-imports": ["error", forbidden(["pages"])] },
  },
);
