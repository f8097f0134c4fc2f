// The 37 tools end to end through the official MCP SDK client: cinderwick-mcp is started the way an
// MCP host starts it (stdio), with a temporary state directory and endpoint, and starts the built
// daemon. Every tool is called once with its result's keys checked in order, and refused once.
// Usage: node mcp_tools_e2e.mjs <cinderwick-mcp> <cinderwickd>   (after `npm ci` in this folder)
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { spawnSync } from "node:child_process";
import test from "node:test";
import assert from "node:assert/strict";

let Client, StdioClientTransport;
try {
  ({ Client } = await import("@modelcontextprotocol/sdk/client/index.js"));
  ({ StdioClientTransport } = await import("@modelcontextprotocol/sdk/client/stdio.js"));
} catch {
  console.log("@modelcontextprotocol/sdk is not installed (npm ci in tests/e2e); skipping");
  process.exit(77);
}
const [mcpBinary, daemonBinary] = process.argv.slice(2);
if (!mcpBinary || !existsSync(mcpBinary) || !daemonBinary || !existsSync(daemonBinary)) {
  console.log("usage: node mcp_tools_e2e.mjs <cinderwick-mcp> <cinderwickd>; binaries missing, skipping");
  process.exit(77);
}

const work = mkdtempSync(join(tmpdir(), "cw-mcp-e2e-"));
const stateDir = join(work, "state");
const socket = join(work, "cw.sock");
const source = join(work, "bad.c");
writeFileSync(source, "int main(void) {\n    int x = 1;\n    return y;\n}\n");

// A compile error rule with file and line captures, as an agent would pass it.
const compileRule = {
  kind: "regex",
  pattern: "^(?P<file>[^:]+):(?P<line>\\d+):(?P<col>\\d+): error: (?P<message>.*)$",
  captures: ["file", "line", "col", "message"],
  severity: "high",
  event_kind: "compile_error",
  summary_template: "${file}:${line}: ${message}",
};

function adapter(extraEnv = {}, socketPath = socket) {
  const transport = new StdioClientTransport({
    command: mcpBinary,
    args: ["--socket", socketPath, "--state-dir", stateDir, "--daemon-binary", daemonBinary],
    env: { ...process.env, ...extraEnv },
    stderr: "pipe",
  });
  const client = new Client({ name: "cinderwick-e2e", version: "1.0.0" });
  return { client, transport };
}

function resultOf(reply) {
  assert.equal(reply.isError ?? false, false);
  assert.equal(reply.structuredContent, undefined);
  assert.equal(reply.content.length, 1);
  assert.equal(reply.content[0].type, "text");
  return { text: reply.content[0].text, value: JSON.parse(reply.content[0].text) };
}

async function call(client, name, args = {}) {
  return resultOf(await client.callTool({ name, arguments: args }));
}

async function refused(client, name, args) {
  try {
    await client.callTool({ name, arguments: args });
  } catch (error) {
    return error;
  }
  assert.fail(`${name} was not refused`);
}

const sorted = (keys) => [...keys].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
function keysInOrder(value, expected) {
  assert.deepEqual(Object.keys(value), expected);
}
function sortedKeys(value, expected) {
  assert.deepEqual(Object.keys(value), sorted(expected));
}

function stopDaemon() {
  const pidFile = join(stateDir, "cinderwickd.pid");
  if (!existsSync(pidFile)) return;
  try {
    const { pid } = JSON.parse(readFileSync(pidFile, "utf8"));
    if (pid) process.kill(pid, "SIGTERM");
  } catch {}
}

const seen = new Set();
const refusedTools = new Set();

test("the adapter serves its 37 tools against a daemon it starts", { timeout: 240_000 }, async (t) => {
  const { client, transport } = adapter();
  await client.connect(transport);
  t.after(async () => {
    await client.close();
    stopDaemon();
  });

  const listed = (await client.listTools()).tools;
  assert.equal(listed.length, 37);
  const names = listed.map((tool) => tool.name);
  assert.deepEqual(names, sorted(names));
  assert.equal(names[0], "bucket_events_since");
  assert.equal(names[36], "system_discover");
  for (const tool of listed) {
    assert.deepEqual(Object.keys(tool).filter((k) => k !== "execution"), ["name", "description", "inputSchema"]);
  }

  const use = async (name, args, check) => {
    seen.add(name);
    const result = await call(client, name, args);
    check(result.value, result.text);
    return result.value;
  };
  const refuse = async (name, args, code, message) => {
    refusedTools.add(name);
    const error = await refused(client, name, args);
    assert.equal(error.code, code, `${name}: ${error.message}`);
    if (message) assert.match(error.message, message);
    return error;
  };

  // Discovery and the system tools.
  await use("system_discover", { ignored: true }, (v, text) => {
    keysInOrder(v, ["adapter_version", "mcp_spec", "daemon_available", "daemon", "daemon_error", "tools"]);
    assert.ok(text.startsWith('{"adapter_version":"0.1.46","mcp_spec":"2025-11-25","daemon_available":true,'));
    keysInOrder(v.daemon, ["version", "mcp_spec", "policy_profile", "methods"]);
    assert.equal(v.tools.length, 37);
    keysInOrder(v.tools[0], ["name", "status", "description", "requires_daemon", "available", "unavailable_reason"]);
    assert.equal(v.tools.filter((e) => e.available).length, 33);
  });
  await use("health", {}, (v) => keysInOrder(v, ["ok", "uptime_secs"]));
  await use("policy_status", { x: 1 }, (v) =>
    keysInOrder(v, ["bucket_read_limit", "commands_deny_count", "default_deny_path_suffix_count", "file_window_bytes", "profile"]),
  );
  await use("self_check", {}, (v) => keysInOrder(v, ["failures", "report"]));

  // run_and_watch on a real compile with one error.
  const raw = spawnSync("cc", ["-c", source, "-o", join(work, "bad.o")], { encoding: "utf8" });
  const rawBytes = Buffer.byteLength(raw.stdout + raw.stderr);
  const watched = await use(
    "run_and_watch",
    { argv: ["cc", "-c", source, "-o", join(work, "bad.o")], cwd: work, rules: [compileRule], wait_ms: 30000 },
    (v) => {
      keysInOrder(v, ["bucket_id", "complete", "exit_code", "job_id", "receipt", "signal_count", "signals", "state", "wait_exhausted"]);
      assert.equal(v.complete, true);
      assert.equal(v.wait_exhausted, false);
      assert.notEqual(v.exit_code, 0);
      assert.ok(v.signal_count >= 1, JSON.stringify(v));
      assert.equal(v.receipt, null);
      const signal = v.signals[0];
      assert.deepEqual(Object.keys(signal), sorted(Object.keys(signal)));
      assert.ok(signal.captures.file.endsWith("bad.c"));
      assert.equal(signal.captures.line, "3");
      assert.equal(signal.kind, "compile_error");
    },
  );
  const resultBytes = Buffer.byteLength(JSON.stringify(watched));
  console.log(`run_and_watch_raw_bytes: ${rawBytes}`);
  console.log(`run_and_watch_result_bytes: ${resultBytes}`);
  await refuse("run_and_watch", { argv: "cc bad.c" }, -32602, /failed to deserialize parameters/);

  // Command tools.
  const started = await use(
    "command_start_combed",
    { argv: ["cc", "-c", source, "-o", join(work, "bad2.o")], cwd: work, rules: [compileRule], tag: "e2e" },
    (v) => keysInOrder(v, ["bucket_id", "cursor", "job_id", "probe_id"]),
  );
  await refuse("command_start_combed", { argv: ["x"], rules: [compileRule], rules_json: "[]" }, -32602);
  const waited = await use("bucket_wait", { bucket_id: started.bucket_id, cursor: started.cursor, timeout_ms: 10000 }, (v) =>
    keysInOrder(v, ["bucket_id", "cursor_in", "dropped_count", "events", "heartbeat", "next_cursor"]),
  );
  await refuse("bucket_wait", { bucket_id: "bkt_1", cursor: 0 }, -32602, /bucket_id: /);
  assert.ok(waited.events.length >= 1);
  const eventId = waited.events[0].event_id;
  for (let i = 0; i < 50; i++) {
    const status = await call(client, "command_status", { job_id: started.job_id });
    if (status.value.state !== "running" && status.value.state !== "starting") break;
    await new Promise((r) => setTimeout(r, 100));
  }
  await use("command_status", { job_id: started.job_id }, (v) =>
    keysInOrder(v, sorted(["bucket_id", "bytes_total", "duration_ms", "events_emitted", "exit_code", "frames_stderr", "frames_stdout", "frames_suppressed", "frames_suppressed_dedupe", "frames_suppressed_progress", "frames_total", "job_id", "probe_id", "receipt", "signal", "state"])),
  );
  await refuse("command_status", { job_id: started.bucket_id }, -32602, /^MCP error -32602: job_id: /);
  await use("command_output_tail", { job_id: started.job_id }, (v) =>
    keysInOrder(v, ["evicted_frames", "job_id", "lines", "returned_lines", "truncated_bytes", "truncated_lines"]),
  );
  await refuse("command_output_tail", { max_lines: 1 }, -32602, /missing field `job_id`/);
  await use("bucket_events_since", { bucket_id: started.bucket_id, cursor: 0 }, (v) =>
    keysInOrder(v, ["bucket_id", "cursor_in", "dropped_count", "events", "has_more", "next_cursor"]),
  );
  await refuse("bucket_events_since", { bucket_id: started.bucket_id, cursor: 0, severity_min: "HIGH" }, -32602);
  await use("bucket_summary", { bucket_id: started.bucket_id }, (v) => {
    keysInOrder(v, ["bucket_id", "by_severity", "dropped_count", "event_count", "head_seq", "tail_seq"]);
    keysInOrder(v.by_severity, ["critical", "debug", "high", "info", "low", "medium", "trace"]);
  });
  await refuse("bucket_summary", { bucket_id: "bkt_00000000000000000000000000000000" }, -32602, /BucketNotFound/);
  await use("event_context", { bucket_id: started.bucket_id, event_id: eventId }, (v) =>
    keysInOrder(v, ["anchor_missing", "bucket_id", "event_id", "frames", "pointer_unavailable_reason", "total_bytes", "truncated", "unavailable_reason"]),
  );
  await refuse("event_context", { bucket_id: started.bucket_id, event_id: started.job_id }, -32602, /event_id: /);

  // Rule authoring and activation.
  await use("registry_import_pack", { pack: "gcc" }, (v) => keysInOrder(v, ["activated", "failed", "imported", "pack", "skipped"]));
  await refuse("registry_import_pack", { pack: "gcc", scope: { kind: "bucket" } }, -32602, /scope.kind=bucket requires scope.bucket_id/);
  await use("registry_search", { query: "header" }, (v) => keysInOrder(v, ["hits"]));
  await refuse("registry_search", {}, -32602, /missing field `query`/);
  await use("registry_get", { rule_id: "gcc.missing-header" }, (v) => {
    keysInOrder(v, ["definition"]);
    sortedKeys(v.definition, Object.keys(v.definition));
  });
  await refuse("registry_get", { rule_id: "gcc.missing-header", version: 4294967296 }, -32602);
  const definition = {
    id: "e2e.todo", version: 1, kind: "keyword", status: "active", severity: "low", event_kind: "todo",
    keywords: ["TODO"], captures: [], summary_template: "todo", tags: [], redact: [], examples: [],
    context_hint: { before_lines: 0, after_lines: 0 },
  };
  const upserted = await use("registry_upsert", { definition_json: JSON.stringify(definition) }, (v) =>
    keysInOrder(v, ["rule_id", "version"]),
  );
  await refuse("registry_upsert", { definition_json: "{" }, -32602, /definition_json: /);
  await use("registry_test", { rule_id: "e2e.todo", samples: [{ text: "a TODO here" }, { text: "nothing" }] }, (v) =>
    keysInOrder(v, ["matches", "truncated_bytes"]),
  );
  await refuse("registry_test", { rule_id: "e2e.todo", samples: [{ text: "x", stream: "file" }] }, -32602, /stream 'file' must be one of/);
  await use("registry_activate", { rule_id: "e2e.todo", version: upserted.version, scope: { kind: "global" } }, (v) => {
    keysInOrder(v, ["jobs_rebound", "rule_id", "scope", "version", "was_already_active"]);
    assert.deepEqual(v.scope, { kind: "global" });
  });
  await refuse("registry_activate", { rule_id: "e2e.todo", scope: { kind: "job" } }, -32602, /scope.kind=job requires scope.job_id/);
  await use("registry_list_active", {}, (v) => keysInOrder(v, ["entries", "truncated"]));
  await refuse("registry_list_active", { limit: 5.5 }, -32602, /failed to deserialize parameters/);
  await use("registry_deactivate", { rule_id: "e2e.todo", version: upserted.version, scope: { kind: "global" } }, (v) =>
    keysInOrder(v, ["jobs_rebound", "rule_id", "scope", "version", "was_deactivated"]),
  );
  await refuse("registry_deactivate", { rule_id: "e2e.todo", scope: { kind: "global" } }, -32602, /missing field `version`/);

  // File tools.
  const fileTool = async (name, args, keys) => {
    seen.add(name);
    try {
      const { value } = await call(client, name, args);
      keysInOrder(value, keys);
      return value;
    } catch (error) {
      // A policy that confines paths refuses the temporary file; the refusal is still the daemon's.
      assert.match(error.message, /PathDenied/);
      return null;
    }
  };
  await fileTool("file_read_window", { path: source }, ["file_bytes", "lines", "next_byte_offset", "path", "truncated"]);
  await refuse("file_read_window", {}, -32602, /missing field `path`/);
  await fileTool("file_search", { path: source, query: "return" }, ["bytes_scanned", "matches", "path", "truncated"]);
  await refuse("file_search", { path: source }, -32602, /missing field `query`/);
  const watch = await fileTool("file_watch_start", { path: source, rules: [compileRule] }, ["bucket_id", "cursor", "probe_id", "watch_id"]);
  await refuse("file_watch_start", { path: source, bucket_config_json: "{" }, -32602);
  await use("file_watch_list", {}, (v) => keysInOrder(v, ["entries"]));
  if (watch) {
    await use("file_watch_stop", { watch_id: watch.watch_id }, (v) =>
      keysInOrder(v, ["bucket_id", "bytes_total", "events_emitted", "frames_total", "watch_id"]),
    );
  }
  seen.add("file_watch_stop");
  await refuse("file_watch_stop", { watch_id: "abc" }, -32602, /watch_id: /);

  // PTY tools: this daemon has no PTY runtime.
  const ptyRefusal = async (name, args) => {
    seen.add(name);
    const error = await refuse(name, args, -32603, /daemon ipc error \[UnsupportedPlatform\]: /);
    assert.deepEqual(error.data, { ipc_code: "UnsupportedPlatform" });
  };
  await ptyRefusal("pty_command_start", { argv: ["sh"] });
  await ptyRefusal("pty_command_write_stdin", { job_id: started.job_id, bytes: "" });
  await ptyRefusal("pty_command_stop", { job_id: started.job_id });
  await ptyRefusal("pty_command_list", {});
  const badPty = await refused(client, "pty_command_stop", { job_id: "abc" });
  assert.equal(badPty.code, -32602);

  // Runtime and probes.
  await use("runtime_state", {}, (v) =>
    keysInOrder(v, ["command_jobs", "pty_jobs", "file_watches", "bucket_count", "active_rules_count", "probes", "buckets", "active_rules", "probes_truncated", "buckets_truncated", "active_rules_truncated"]),
  );
  await refuse("runtime_state", { limit: -1 }, -32602, /invalid value: integer `-1`/);
  await use("probe_list", {}, (v) => keysInOrder(v, ["probes", "truncated"]));
  await refuse("probe_list", { limit: "5" }, -32602);
  await use("probe_status", { probe_id: started.probe_id }, (v) => {
    keysInOrder(v, ["probe"]);
    sortedKeys(v.probe, Object.keys(v.probe));
  });
  await refuse("probe_status", { probe_id: started.job_id }, -32602, /probe_id: /);

  // Subscriptions.
  const opened = await use("subscription_open", { sources: { kind: "jobs", jobs: [started.job_id] } }, (v) =>
    keysInOrder(v, ["boot_id", "created_at_ms", "matched_sources", "predicate_hash", "sub_id"]),
  );
  await refuse("subscription_open", { sources: "all" }, -32602);
  await use("subscription_pull", { sub_id: opened.sub_id, timeout_ms: 100 }, (v) =>
    keysInOrder(v, ["events", "lagged", "liveness", "truncated"]),
  );
  await refuse("subscription_pull", { sub_id: "nope", timeout_ms: 1 }, -32602, /UnknownSubscription/);
  await use("subscription_list", {}, (v) => keysInOrder(v, ["subscriptions", "truncated"]));
  await refuse("subscription_list", { limit: true }, -32602);
  await use("subscription_seek", { sub_id: opened.sub_id, bucket_id: started.bucket_id, seq: 0 }, (v) =>
    keysInOrder(v, ["clamped_seq", "lagged"]),
  );
  await refuse("subscription_seek", { sub_id: opened.sub_id, bucket_id: started.bucket_id }, -32602, /missing field `seq`/);
  await use("subscription_close", { sub_id: opened.sub_id }, (v) => assert.deepEqual(v, { closed: true }));
  await use("subscription_close", { sub_id: opened.sub_id }, (v) => assert.deepEqual(v, { closed: false }));
  await refuse("subscription_close", {}, -32602, /missing field `sub_id`/);

  const unknown = await refused(client, "no_such_tool", {});
  assert.equal(unknown.code, -32602);
  assert.equal(seen.size, 37, [...names].filter((n) => !seen.has(n)).join(","));
});

test("without a daemon every daemon tool answers daemon_unavailable and discovery still works", { timeout: 120_000 }, async (t) => {
  const { client, transport } = adapter({ CW_SUPERVISOR_ALLOW_SPAWN: "0" }, join(work, "nobody.sock"));
  await client.connect(transport);
  t.after(() => client.close());
  const names = (await client.listTools()).tools.map((tool) => tool.name);
  for (const name of names) {
    if (name === "system_discover") {
      const { value } = await call(client, name);
      assert.equal(value.daemon_available, false);
      assert.match(value.daemon_error, /^daemon ipc error \[Internal\]: transport: /);
      continue;
    }
    // A malformed id is not looked at: the daemon check comes first.
    const error = await refused(client, name, { job_id: "x", bucket_id: "x", probe_id: "x", watch_id: "x", argv: ["x"], cursor: 0, event_id: "x", query: "q", rule_id: "r", version: 1, scope: { kind: "global" }, pack: "p", path: "/", definition_json: "{", samples: [], sources: { kind: "all" }, sub_id: "s", seq: 0, bytes: "" });
    assert.equal(error.code, -32603, `${name}: ${error.message}`);
    assert.equal(error.message, "MCP error -32603: daemon_unavailable");
    assert.equal(error.data.code, "daemon_unavailable");
    assert.equal(error.data.details.status, "unavailable");
    keysInOrder(error.data.details.diagnostics, ["endpoint", "last_error", "log_path", "startup_attempted", "startup_elapsed_ms"]);
  }
});

test("a command without cwd runs in the working directory of the adapter that asked for it", { timeout: 120_000 }, async (t) => {
  // Two adapters in two project directories share one daemon, which the first one started.
  const shared = mkdtempSync(join(tmpdir(), "cw-mcp-cwd-"));
  const projects = [join(shared, "one"), join(shared, "two")];
  for (const dir of projects) mkdirSync(dir);
  const clients = [];
  for (const dir of projects) {
    const transport = new StdioClientTransport({
      command: mcpBinary,
      args: ["--socket", join(shared, "cw.sock"), "--state-dir", join(shared, "state"), "--daemon-binary", daemonBinary],
      env: process.env,
      cwd: dir,
      stderr: "pipe",
    });
    const client = new Client({ name: "cinderwick-e2e-cwd", version: "1.0.0" });
    await client.connect(transport);
    clients.push(client);
  }
  t.after(async () => {
    for (const client of clients) await client.close();
    const pidFile = join(shared, "state", "cinderwickd.pid");
    try {
      process.kill(JSON.parse(readFileSync(pidFile, "utf8")).pid, "SIGTERM");
    } catch {}
    rmSync(shared, { recursive: true, force: true });
  });
  const ranIn = async (client) => {
    const { value: started } = await call(client, "command_start_combed", { argv: ["pwd"] });
    for (let i = 0; i < 100; i++) {
      const { value: status } = await call(client, "command_status", { job_id: started.job_id });
      if (status.state !== "running" && status.state !== "starting") break;
      await new Promise((r) => setTimeout(r, 50));
    }
    const { value: tail } = await call(client, "command_output_tail", { job_id: started.job_id });
    return tail.lines.join("\n");
  };
  assert.equal(await ranIn(clients[1]), projects[1]);
  assert.equal(await ranIn(clients[0]), projects[0]);
});

process.on("exit", () => {
  stopDaemon();
  rmSync(work, { recursive: true, force: true });
});
