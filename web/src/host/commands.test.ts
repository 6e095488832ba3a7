import { readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { expect, test } from "vitest";
import { NATIVE_COMMANDS, type CommandName } from "./commands";
import { invoke } from "./host";

// The names the native command table registers (`table.add…("name", …)`).
function registeredNames(dir: string): string[] {
  const out: string[] = [];
  for (const entry of readdirSync(dir)) {
    const full = path.join(dir, entry);
    if (statSync(full).isDirectory()) out.push(...registeredNames(full));
    else if (full.endsWith(".cpp"))
      for (const m of readFileSync(full, "utf8").matchAll(/\.add\w*\(\s*"([a-z0-9_]+)"/g)) out.push(m[1]);
  }
  return out;
}

test("the page's command names are the native table's", () => {
  const native = [...new Set(registeredNames(path.resolve(__dirname, "../../../src/commands")))].sort();
  expect(native.length).toBeGreaterThan(50);
  expect([...NATIVE_COMMANDS].sort()).toEqual(native);
});

// Calls the type checker must refuse (the build runs `tsc`, which fails on an
// expected error that does not come): a name made at run time, a name the
// host does not have.
function callsTheCheckerRefuses(kind: string) {
  // @ts-expect-error a name put together from a string
  void invoke(`local_${kind}_get`);
  // @ts-expect-error a name the native table does not have
  void invoke("local_project_rename");
  const fixed: CommandName = "trovel_exports_list";
  void fixed;
}

test("command names are fixed names", () => {
  expect(callsTheCheckerRefuses).toBeTypeOf("function");
});
