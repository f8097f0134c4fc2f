// run_and_watch through the official MCP SDK client against cinderwick-mcp and the daemon it starts:
// a command whose error line comes a moment after its start is answered with that signal, also with
// the smallest wait budget; repeats of one warning do not use up the wait; a finished job's bucket is
// drained past pages cut to fit a frame.
// Usage: node run_and_watch_e2e.mjs <cinderwick-mcp> <cinderwickd>   (after `npm ci` in this folder)
import { mkdtempSync, writeFileSync, chmodSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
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
  console.log("usage: node run_and_watch_e2e.mjs <cinderwick-mcp> <cinderwickd>; binaries missing, skipping");
  process.exit(77);
}

const work = mkdtempSync(join(tmpdir(), "cw-raw-e2e-"));
const stateDir = join(work, "state");
const socket = join(work, "cw.sock");

// The daemon refuses a shell named as the program; the script's first line brings it in.
const late = join(work, "late-error");
writeFileSync(late, "#!/bin/sh\nsleep 0.3\necho 'ERROR: disk full on /dev/sda1'\nsleep 3\n");
chmodSync(late, 0o700);

const errorRule = {
  kind: "keyword",
  keywords: ["ERROR"],
  severity: "high",
  event_kind: "error_line",
  summary_template: "${line}",
};

function stopDaemon(dir = stateDir) {
  const pidFile = join(dir, "cinderwickd.pid");
  if (!existsSync(pidFile)) return;
  try {
    const { pid } = JSON.parse(readFileSync(pidFile, "utf8"));
    if (pid) process.kill(pid, "SIGTERM");
  } catch {}
}

test("a running job's error line a moment after the start is caught whatever the wait budget", { timeout: 120_000 }, async (t) => {
  const transport = new StdioClientTransport({
    command: mcpBinary,
    args: ["--socket", socket, "--state-dir", stateDir, "--daemon-binary", daemonBinary],
    env: { ...process.env },
    stderr: "pipe",
  });
  const client = new Client({ name: "cinderwick-e2e", version: "1.0.0" });
  await client.connect(transport);
  t.after(async () => {
    await client.close();
    stopDaemon();
  });

  for (const wait_ms of [0, 500]) {
    const reply = await client.callTool({ name: "run_and_watch", arguments: { argv: [late], rules: [errorRule], wait_ms } });
    assert.equal(reply.isError ?? false, false);
    const result = JSON.parse(reply.content[0].text);
    assert.equal(result.signal_count, 1, `wait_ms ${wait_ms}: ${reply.content[0].text}`);
    assert.equal(result.signals[0].summary, "ERROR: disk full on /dev/sda1");
    assert.equal(result.state, "running");
    assert.equal(result.wait_exhausted, true);
  }
});

// A job that repeats one warning every 20 ms (each repeat counted into the first warning's event) and
// prints its error after about three seconds: the wait keeps waiting through the repeats.
const retrying = join(work, "retrying");
writeFileSync(
  retrying,
  "#!/bin/sh\ni=0\nwhile [ $i -lt 150 ]; do echo 'WARN: retrying connection'; sleep 0.02; i=$((i+1)); done\n" +
    "echo 'ERROR: gave up'\nexit 3\n",
);
chmodSync(retrying, 0o700);

// Error lines of about 2 KiB each, all distinct: a page of them is cut to fit one frame.
function bigErrors(count) {
  const path = join(work, `errors-${count}`);
  writeFileSync(
    path,
    `#!/bin/sh\ni=0\nwhile [ $i -lt ${count} ]; do echo "ERROR $i: ${"x".repeat(2000)}"; i=$((i+1)); done\n`,
  );
  chmodSync(path, 0o700);
  return path;
}

const warnRule = { kind: "keyword", keywords: ["WARN"], severity: "medium", event_kind: "warn_line", summary_template: "${line}" };

test("waits that wait and drains that drain", { timeout: 180_000 }, async (t) => {
  // A daemon of its own: the one above may still be draining.
  const ownState = join(work, "state-drain");
  const transport = new StdioClientTransport({
    command: mcpBinary,
    args: ["--socket", join(work, "drain.sock"), "--state-dir", ownState, "--daemon-binary", daemonBinary],
    env: { ...process.env },
    stderr: "pipe",
  });
  const client = new Client({ name: "cinderwick-e2e", version: "1.0.0" }, {});
  await client.connect(transport);
  t.after(async () => {
    await client.close();
    stopDaemon(ownState);
  });
  const call = async (args) => {
    const reply = await client.callTool({ name: "run_and_watch", arguments: args }, undefined, { timeout: 90_000 });
    assert.equal(reply.isError ?? false, false);
    return { text: reply.content[0].text, result: JSON.parse(reply.content[0].text) };
  };

  {
    const { text, result } = await call({ argv: [retrying], rules: [warnRule, errorRule], wait_ms: 30000 });
    assert.equal(result.state, "failed", text.slice(0, 2000));  // a non-zero exit
    assert.equal(result.exit_code, 3);
    assert.equal(result.complete, true);
    assert.equal(result.wait_exhausted, false);
    assert.deepEqual(result.signals.map((s) => s.summary), ["WARN: retrying connection", "ERROR: gave up"]);
  }

  for (const [count, cap] of [[300, 500], [600, 500], [600, 100]]) {
    const { text, result } = await call({ argv: [bigErrors(count)], rules: [errorRule], wait_ms: 30000, max_signals: cap });
    const brief = `${count} errors, max_signals ${cap}: ${text.slice(0, 300)}`;
    // Over the cap the call may end while the job still runs; under it, only once the job has ended.
    assert.ok(count > cap ? ["running", "exited"].includes(result.state) : result.state === "exited", brief);
    assert.equal(result.signal_count, Math.min(count, cap), brief);
    assert.deepEqual(
      result.signals.map((s) => Number(/^ERROR (\d+):/.exec(s.summary)[1])),
      [...Array(Math.min(count, cap)).keys()],
      brief,
    );
    // Complete only when every signal of the bucket was delivered.
    assert.equal(result.complete, count <= cap, brief);
    assert.equal(result.wait_exhausted, count > cap, brief);
    assert.equal(result.receipt, null, brief);
  }
});

process.on("exit", () => {
  stopDaemon();
  stopDaemon(join(work, "state-drain"));
  rmSync(work, { recursive: true, force: true });
});
