// The adapter brings its daemon back, through the official MCP SDK client: after the daemon reaped
// itself when idle, after its socket was lost, and when it is wedged (stopped by SIGSTOP); and with
// CW_SUPERVISOR_ALLOW_SPAWN=0 it never starts one.
// Usage: node adapter_recovery_e2e.mjs <cinderwick-mcp> <cinderwickd>   (after `npm ci` in this folder)
import { mkdtempSync, readFileSync, readdirSync, rmSync, existsSync, unlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { spawn } from "node:child_process";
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
  console.log("usage: node adapter_recovery_e2e.mjs <cinderwick-mcp> <cinderwickd>; binaries missing, skipping");
  process.exit(77);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// A call may wait for a wedged daemon to be judged (10 s of silence) and replaced.
const callOptions = { timeout: 90_000 };
const pids = new Set();

/// A sandbox of its own: state directory, socket, and the adapter started on it as a host starts it.
async function connect(extraEnv = {}) {
  const work = mkdtempSync(join(tmpdir(), "cw-recovery-e2e-"));
  const stateDir = join(work, "state");
  const socket = join(work, "cw.sock");
  const env = { ...process.env, CW_DATA: stateDir, ...extraEnv };
  delete env.CW_SESSION;
  const transport = new StdioClientTransport({
    command: mcpBinary,
    args: ["--socket", socket, "--state-dir", stateDir, "--daemon-binary", daemonBinary],
    env,
    stderr: "pipe",
  });
  let stderr = "";
  transport.stderr.on("data", (chunk) => (stderr += chunk));
  const client = new Client({ name: "cinderwick-recovery-e2e", version: "1.0.0" });
  await client.connect(transport);
  return {
    client,
    work,
    stateDir,
    socket,
    stderr: () => stderr,
    daemonPid: () => {
      const pidFile = join(stateDir, "cinderwickd.pid");
      if (!existsSync(pidFile)) return null;
      const { pid } = JSON.parse(readFileSync(pidFile, "utf8"));
      pids.add(pid);
      return pid;
    },
    async close() {
      await client.close();
      const pidFile = join(stateDir, "cinderwickd.pid");
      if (existsSync(pidFile)) {
        try {
          process.kill(JSON.parse(readFileSync(pidFile, "utf8")).pid, "SIGTERM");
        } catch {}
      }
    },
  };
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

async function health(client) {
  const reply = await client.callTool({ name: "health", arguments: {} }, undefined, callOptions);
  assert.equal(reply.isError ?? false, false);
  const value = JSON.parse(reply.content[0].text);
  assert.equal(value.ok, true);
  return value;
}

async function refused(client) {
  try {
    await client.callTool({ name: "health", arguments: {} }, undefined, callOptions);
  } catch (error) {
    return error;
  }
  assert.fail("health was not refused");
}

/// Waits until `check` holds (a guard against hangs, not a timing check).
async function until(check, what, limitMs = 30_000) {
  const end = Date.now() + limitMs;
  while (!check()) {
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

/// Whether every thread of `pid` is in the stopped state ("T" after the last ") " of its stat line).
function allThreadsStopped(pid) {
  let threads;
  try {
    threads = readdirSync(`/proc/${pid}/task`);
  } catch {
    return false;
  }
  let any = false;
  for (const tid of threads) {
    let line;
    try {
      line = readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8");
    } catch {
      continue; // a thread that ended
    }
    const close = line.lastIndexOf(") ");
    if (close < 0) continue;
    if (line[close + 2] !== "T") return false;
    any = true;
  }
  return any;
}

/// SIGSTOP, then waits for the stop to take hold: the kill returns when one thread has been told to
/// begin the group stop, and the others go on running (and may answer a request) until it has.
async function stop(pid) {
  process.kill(pid, "SIGSTOP");
  await until(() => allThreadsStopped(pid), `every thread of pid ${pid} to stop`);
}

test("after the daemon reaped itself when idle, the next calls bring it back", { timeout: 120_000 }, async (t) => {
  const session = await connect({ CW_IDLE_TTL_SECS: "3" });
  t.after(() => session.close());
  await health(session.client);
  await until(() => session.daemonPid(), "the daemon's pid file");
  const first = session.daemonPid();
  await sleep(7000);
  await until(() => !alive(first), "the idle daemon to exit");
  for (let i = 0; i < 5; i++) await health(session.client);
  // The new daemon writes its pid file once it answers.
  await until(() => [null, first].indexOf(session.daemonPid()) < 0, "the new daemon's pid file");
});

test("after the daemon's socket was lost, the call answers", { timeout: 120_000 }, async (t) => {
  const session = await connect();
  t.after(() => session.close());
  await health(session.client);
  await until(() => session.daemonPid(), "the daemon's pid file");
  const first = session.daemonPid();
  unlinkSync(session.socket);
  await health(session.client);
  // The daemon binds its path again within a second or so, and then it is never taken for wedged; a
  // daemon that could not would be replaced after ten silent seconds. Either way the call answered.
  const lines = session.stderr().split("\n").filter((line) => line.includes("did not answer health"));
  if (session.daemonPid() === first && alive(first)) {
    assert.deepEqual(lines, [], session.stderr());
  } else {
    await until(() => [null, first].indexOf(session.daemonPid()) < 0, "the new daemon's pid file");
    await until(() => !alive(first), "the unreachable daemon to be stopped");
    assert.equal(lines.length, 1, session.stderr());
  }
  await health(session.client);
});

test("a wedged daemon is replaced through the replace path, with one line on stderr", { timeout: 120_000 }, async (t) => {
  const session = await connect();
  t.after(() => session.close());
  await health(session.client);
  await until(() => session.daemonPid(), "the daemon's pid file");
  const first = session.daemonPid();
  await stop(first);
  t.after(() => {
    try {
      process.kill(first, "SIGKILL");
    } catch {}
  });
  await health(session.client);
  // The new daemon writes its pid file once it answers.
  await until(() => [null, first].indexOf(session.daemonPid()) < 0, "the new daemon's pid file");
  await until(() => !alive(first), "the wedged daemon to be killed");
  const lines = session.stderr().split("\n").filter((line) => line.includes("did not answer health"));
  assert.deepEqual(lines, [`cinderwick-mcp: daemon pid ${first} did not answer health for 10s; replaced it`]);
  await health(session.client);
});

test("a command start whose reply is lost is not retried, and its error says so", { timeout: 120_000 }, async (t) => {
  const session = await connect();
  t.after(() => session.close());
  await health(session.client);
  await until(() => session.daemonPid(), "the daemon's pid file");
  const pid = session.daemonPid();
  let stopped = true;
  const resume = () => {
    if (stopped) process.kill(pid, "SIGCONT");
    stopped = false;
  };
  t.after(resume);
  await stop(pid);
  let error;
  try {
    await session.client.callTool(
      { name: "command_start_combed", arguments: { argv: ["true"] } },
      undefined,
      callOptions,
    );
  } catch (caught) {
    error = caught;
  } finally {
    resume();
  }
  assert.ok(error, "the call was answered although the daemon was stopped");
  assert.equal(error.code, -32603);
  assert.equal(error.data.code, "daemon_unavailable");
  assert.deepEqual(error.data.details, {
    phase: "mid_call_transport",
    recovery: "not retried: the request had been sent and running it twice is not safe",
    remedy:
      "the request may have run in the daemon: before calling the tool again, look for it with probe_list " +
      "or runtime_state, or in the audit log (cinderwick audit, the audit_since rows) -- the adapter " +
      "re-establishes the daemon on the next call",
  });
  // The same daemon goes on serving once it runs again.
  await health(session.client);
  assert.equal(session.daemonPid(), pid);
});

test("with CW_SUPERVISOR_ALLOW_SPAWN=0 the adapter never starts a daemon", { timeout: 120_000 }, async (t) => {
  const work = mkdtempSync(join(tmpdir(), "cw-recovery-e2e-"));
  const stateDir = join(work, "state");
  const socket = join(work, "cw.sock");
  const daemon = spawn(daemonBinary, ["--data-dir", stateDir, "start"], {
    // Long enough that the adapter's first call, slow to start on a busy machine, still finds it.
    env: { ...process.env, CW_SOCKET: socket, CW_IDLE_TTL_SECS: "12" },
    stdio: "ignore",
  });
  const exited = new Promise((resolve) => daemon.on("exit", resolve));
  await until(() => existsSync(join(stateDir, "cinderwickd.pid")), "the daemon's pid file");
  const env = { ...process.env, CW_SUPERVISOR_ALLOW_SPAWN: "0" };
  const transport = new StdioClientTransport({
    command: mcpBinary,
    args: ["--socket", socket, "--state-dir", stateDir, "--daemon-binary", daemonBinary],
    env,
    stderr: "pipe",
  });
  const client = new Client({ name: "cinderwick-recovery-e2e", version: "1.0.0" });
  await client.connect(transport);
  t.after(async () => {
    await client.close();
    daemon.kill("SIGKILL");
    rmSync(work, { recursive: true, force: true });
  });
  await health(client);
  await exited;
  for (let i = 0; i < 2; i++) {
    const error = await refused(client);
    assert.equal(error.code, -32603);
    assert.equal(error.message, "MCP error -32603: daemon_unavailable");
  }
  assert.equal(existsSync(join(stateDir, "cinderwickd.pid")), false, "no daemon was started");
});

process.on("exit", () => {
  for (const pid of pids) {
    try {
      process.kill(pid, "SIGCONT");
      process.kill(pid, "SIGKILL");
    } catch {}
  }
});
