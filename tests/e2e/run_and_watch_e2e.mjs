// run_and_watch through the official MCP SDK client against cinderwick-mcp and the daemon it starts:
// a command whose error line comes a moment after its start is answered with that signal, also with
// the smallest wait budget.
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

function stopDaemon() {
  const pidFile = join(stateDir, "cinderwickd.pid");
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

process.on("exit", () => {
  stopDaemon();
  rmSync(work, { recursive: true, force: true });
});
