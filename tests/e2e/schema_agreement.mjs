// Every published input schema compiles under Ajv (draft 2020-12, strict), and the agreement table
// that the C++ readers pass gives the same verdicts under the schemas, except the cases the table marks
// as differing on purpose. Run after `npm ci` in this folder: node --test schema_agreement.mjs
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import test from "node:test";
import assert from "node:assert/strict";

const here = dirname(fileURLToPath(import.meta.url));
const mcpTests = join(here, "..", "mcp");

let Ajv2020;
try {
  ({ default: Ajv2020 } = await import("ajv/dist/2020.js"));
} catch {
  console.log("ajv is not installed (npm ci in tests/e2e); skipping");
  process.exit(77);
}

const U64_MAX = 18446744073709551615;
const integerFormats = {
  uint: U64_MAX,
  uint16: 65535,
  uint32: 4294967295,
  uint64: U64_MAX,
};

function makeAjv() {
  // Strict, with the union types the schemas use for nullable fields.
  const ajv = new Ajv2020({ strict: true, allowUnionTypes: true, allErrors: false });
  for (const [name, max] of Object.entries(integerFormats))
    ajv.addFormat(name, { type: "number", validate: (x) => Number.isInteger(x) && x >= 0 && x <= max });
  return ajv;
}

const tools = JSON.parse(readFileSync(join(mcpTests, "golden", "tools_list.json"), "utf8")).tools;
const table = JSON.parse(readFileSync(join(mcpTests, "agreement.json"), "utf8")).cases;

test("the catalogue publishes 37 tools", () => {
  assert.equal(tools.length, 37);
});

const validators = new Map();
test("every published schema compiles under Ajv 2020-12 strict", () => {
  for (const tool of tools) {
    const ajv = makeAjv();
    validators.set(tool.name, ajv.compile(tool.inputSchema));
  }
  assert.equal(validators.size, 37);
});

test("the schemas agree with the readers on the agreement table", () => {
  const disagreements = [];
  for (const c of table) {
    const validate = validators.get(c.tool);
    assert.ok(validate, `no schema for ${c.tool}`);
    const args = c.arguments_text !== undefined ? JSON.parse(c.arguments_text) : c.arguments ?? {};
    const expected = c.schema !== undefined ? c.schema === "accepts" : c.reader === "ok";
    const valid = validate(args);
    if (valid !== expected)
      disagreements.push(`${c.tool}: ${c.case}: schema ${valid ? "accepts" : "refuses"}, table says ${expected ? "accepts" : "refuses"}`);
  }
  assert.deepEqual(disagreements, []);
});
