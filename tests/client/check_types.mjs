// The client's TypeScript declarations: the committed client/types/ must be
// what tsc makes from the modules' JSDoc now, and a page written in
// TypeScript against the installed package (exports and types of
// client/package.json) must type-check. Needs `npm ci` in the source folder.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, test } from "node:test";

const source = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const tsc = path.join(source, "node_modules/typescript/bin/tsc");
const folder = fs.mkdtempSync(path.join(os.tmpdir(), "quillmark-types-"));
after(() => fs.rmSync(folder, { recursive: true, force: true }));

function runTsc(...args) {
  assert.ok(fs.existsSync(tsc), `typescript is not installed: run "npm ci" in ${source}`);
  try {
    execFileSync(process.execPath, [tsc, ...args], { cwd: source, stdio: ["ignore", "pipe", "pipe"] });
  } catch (error) {
    assert.fail(`tsc ${args.join(" ")}:\n${error.stdout}${error.stderr}`);
  }
}

test("the committed declarations are the ones the JSDoc makes", () => {
  runTsc("-p", "client", "--outDir", folder);
  const committed = path.join(source, "client/types");
  const made = fs.readdirSync(folder).sort();
  assert.deepEqual(fs.readdirSync(committed).sort(), made, "run: npx tsc -p client");
  for (const name of made) {
    assert.equal(fs.readFileSync(path.join(committed, name), "utf8"), fs.readFileSync(path.join(folder, name), "utf8"),
      `client/types/${name} is out of date: run npx tsc -p client`);
  }
});

test("a TypeScript page that uses the package type-checks", () => {
  runTsc("-p", "tests/client/types");
});
