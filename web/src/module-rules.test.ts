// The page's module rules as ESLint applies them to the tree: one file that
// breaks each rule is refused by the rule meant for it, and a file that keeps
// to the order passes.
import path from "node:path";
import { ESLint } from "eslint";
import { describe, expect, test } from "vitest";

const web = path.resolve(import.meta.dirname, "..");
const eslint = new ESLint({ cwd: web });

async function problems(file: string, code: string): Promise<string[]> {
  const [result] = await eslint.lintText(code, { filePath: path.join(web, file) });
  return result.messages.map((m) => `${m.ruleId}: ${m.message}`);
}

const SHELL = "__HALVEX_" + "SHELL__";

describe("module rules", () => {
  test.each([
    ["src/host/probe.ts", `export { OUTPUT_FORMATS } from "../session/formats";`, "no-restricted-paths", "src/host"],
    [
      "src/store/probe.ts",
      `export type { PageStep } from "../session-flow/pageModel";`,
      "no-restricted-paths",
      "src/store",
    ],
    [
      "src/render/probe.ts",
      `import { viewOf } from "../session-flow/pageModel";\nexport const v = viewOf;`,
      "no-restricted-paths",
      "src/render",
    ],
    [
      "src/session-screens/probe.ts",
      `export { PAGE_SIZE } from "../home/projects";`,
      "no-restricted-paths",
      "src/session-screens (floor",
    ],
    [
      "src/timeline/probe.ts",
      `export { OUTPUT_FORMATS } from "../session/formats";`,
      "no-restricted-paths",
      "src/timeline",
    ],
    [
      "src/frame/probe.ts",
      `export { wordIndexAt } from "../session-screens/wordHit";`,
      "no-restricted-paths",
      "src/frame",
    ],
    [
      "src/widgets/probe.ts",
      `export const load = () => import("../session/formats");`,
      "no-restricted-paths",
      "src/widgets",
    ],
    [
      "src/widgets/probe.ts",
      `const name = "../session/formats";\nexport const load = () => import(name);`,
      "no-restricted-syntax",
      "fixed string",
    ],
    [
      "src/session/probe.ts",
      `export const shell = (window as never as Record<string, unknown>)["${SHELL}"];`,
      "no-restricted-syntax",
      "src/host",
    ],
    ["src/session/probe.ts", `export const inShell = "webkit" in window;`, "no-restricted-syntax", "src/host"],
    [
      "src/session/probe.ts",
      `const key = "__HALVEX_" + "SHELL__";\nexport const shell = (globalThis as never as Record<string, unknown>)[key];`,
      "no-restricted-syntax",
      "fixed name",
    ],
    [
      "src/session-flow/probe.ts",
      `import { invoke } from "../host/host";\nexport const get = () => invoke("local_record_get", { namespace: "n", key: "k" });`,
      "no-restricted-syntax",
      "src/store",
    ],
    [
      "src/home/probe.ts",
      'import { invoke } from "../host/host";\nexport const list = () => invoke(`local_project_list`, {});',
      "no-restricted-syntax",
      "src/store",
    ],
  ])("%s: %s", async (file, code, rule, said) => {
    const found = await problems(file, code);
    expect(found.filter((p) => p.includes(rule) && p.includes(said))).toHaveLength(1);
  });

  test("imports down the order and the store's own commands pass", async () => {
    expect(
      await problems(
        "src/home/probe.ts",
        `import { OUTPUT_FORMATS } from "../session/formats";\nexport const load = () => import("../session-screens/wordHit");\nexport const n = OUTPUT_FORMATS.length;`,
      ),
    ).toEqual([]);
    expect(
      await problems(
        "src/store/probe.ts",
        `import { invoke } from "../host/host";\nexport const get = () => invoke("local_record_get", {});`,
      ),
    ).toEqual([]);
  });
});
