#!/usr/bin/env python3
"""Plays the agent against built programs: starts cinderwick-mcp the way an MCP host does (JSON-RPC over
its stdin and stdout, with a temporary state directory), which starts the daemon; lists the tools; runs a
real failing compile through `run_and_watch`; and prints the signals it got back, the exit state and the
size of the answer against the compiler's raw output.

Usage: demo.py ADAPTER DAEMON [--exchange]
--exchange also prints the run_and_watch call as sent ("→ …") and the adapter's answer line ("← …")."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

SOURCE = """#include <stdio.h>

int main(void) {
    int count = 3;
    printf("%d\\n", count)
    return 0;
}
"""


def main():
    adapter, daemon = sys.argv[1:3]
    exchange = "--exchange" in sys.argv[3:]
    work = tempfile.mkdtemp(prefix="cinderwick-run-", dir=os.environ.get("TMPDIR", "/tmp"))
    try:
        run(adapter, daemon, work, exchange)
    finally:
        stop_daemon(os.path.join(work, "state", "cinderwickd.pid"))
        shutil.rmtree(work, ignore_errors=True)


def stop_daemon(pid_file):
    try:
        with open(pid_file) as f:
            os.kill(int(json.load(f)["pid"]), signal.SIGTERM)
    except (OSError, ValueError, KeyError):
        pass


def run(adapter, daemon, work, exchange):
    with open(os.path.join(work, "main.c"), "w") as f:
        f.write(SOURCE)
    host = subprocess.Popen(
        [adapter, "--socket", f"{work}/cinderwickd.sock", "--state-dir", f"{work}/state",
         "--daemon-binary", daemon],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    next_id = 0

    def send(message):
        line = json.dumps(message, ensure_ascii=False, separators=(",", ":"))
        host.stdin.write(line + "\n")
        host.stdin.flush()
        return line

    def request(method, params):
        nonlocal next_id
        next_id += 1
        sent = send({"jsonrpc": "2.0", "id": next_id, "method": method, "params": params})
        for line in host.stdout:
            message = json.loads(line)
            if message.get("id") == next_id:
                if "error" in message:
                    raise SystemExit(f"run: {method} failed: {json.dumps(message['error'])}")
                return message["result"], sent, line.rstrip("\n")
        raise SystemExit("run: cinderwick-mcp ended: " + host.stderr.read())

    info, _, _ = request("initialize", {"protocolVersion": "2024-11-05", "capabilities": {},
                                        "clientInfo": {"name": "scripts/run", "version": "1"}})
    send({"jsonrpc": "2.0", "method": "notifications/initialized"})
    print(f"run: connected to {info['serverInfo']['name']} {info['serverInfo']['version']}")
    tools = request("tools/list", {})[0]["tools"]
    print(f"run: {len(tools)} tools offered")

    argv = ["cc", "-c", f"{work}/main.c", "-o", f"{work}/main.o"]
    raw = subprocess.run(argv, capture_output=True, text=True)
    rule = {"kind": "regex", "severity": "high", "event_kind": "compile_error", "stream": "stderr",
            "pattern": r"^(?P<file>[^:]+):(?P<line>\d+):(?P<col>\d+): error: (?P<message>.*)$",
            "captures": ["file", "line", "col", "message"], "summary_template": "${file}:${line}: ${message}"}
    arguments = {"argv": argv, "cwd": work, "rules": [rule], "wait_ms": 20000}
    print("run: tools/call run_and_watch " + json.dumps(arguments, ensure_ascii=False))
    result, sent, answered = request("tools/call", {"name": "run_and_watch", "arguments": arguments})
    text = result["content"][0]["text"]
    watched = json.loads(text)
    print(f"run: state {watched['state']}, exit code {watched['exit_code']}, complete {watched['complete']}, "
          f"{watched['signal_count']} signal(s):")
    for event in watched["signals"]:
        captures = event.get("captures") or {}
        print(f"  [{event['severity']}] {event['kind']}: {event['summary']}   "
              f"file={captures.get('file')} line={captures.get('line')}")
    raw_bytes = len((raw.stdout + raw.stderr).encode())
    print(f"run: the answer is {len(text.encode())} bytes; the compiler wrote {raw_bytes} bytes")
    if exchange:
        print("→ " + sent)
        print("← " + answered)
    host.stdin.close()
    host.wait(timeout=10)


if __name__ == "__main__":
    main()
