#!/usr/bin/env python3
"""Plays the agent against built programs: starts cinderwick-mcp the way an MCP host does (JSON-RPC over
its stdin and stdout, with a temporary state directory), which starts the daemon; lists the tools; runs a
real build through `run_and_watch` (`make -k` of a few C files: many warnings and one error); and prints
the signals it got back, the exit state and the size of the answer against the build's raw output.

Usage: demo.py ADAPTER DAEMON [--exchange]
--exchange also prints the run_and_watch call as sent ("→ …") and the adapter's answer line ("← …")."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

MAIN = """#include <stdio.h>

int main(void) {
    int count = 3;
    printf("%d\\n", count)
    return 0;
}
"""

UNITS = 8  # each with five functions that draw two warnings apiece


def unit(number):
    return "".join(f"int unit{number}_{n}(int value, int scale) {{\n    int spare;\n    return value * {n};\n}}\n\n"
                   for n in range(1, 6))


def write_project(directory):
    os.mkdir(directory)
    files = {"main.c": MAIN, **{f"unit{n}.c": unit(n) for n in range(1, UNITS + 1)}}
    objects = " ".join(name[:-2] + ".o" for name in files)
    files["Makefile"] = f"CFLAGS = -Wall -Wextra\nOBJECTS = {objects}\n\napp: $(OBJECTS)\n\t$(CC) -o $@ $(OBJECTS)\n"
    for name, text in files.items():
        with open(os.path.join(directory, name), "w") as f:
            f.write(text)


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
    project = os.path.join(work, "project")
    write_project(project)
    write_project(os.path.join(work, "raw"))  # the same build outside Cinderwick, to measure its output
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

    argv = ["make", "-k"]
    raw = subprocess.run(argv, cwd=os.path.join(work, "raw"), capture_output=True, text=True)
    rule = {"kind": "regex", "severity": "high", "event_kind": "compile_error", "stream": "stderr",
            "pattern": r"^(?P<file>[^:]+):(?P<line>\d+):(?P<col>\d+): error: (?P<message>.*)$",
            "captures": ["file", "line", "col", "message"], "summary_template": "${file}:${line}: ${message}"}
    arguments = {"argv": argv, "cwd": project, "rules": [rule], "wait_ms": 60000}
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
    output = raw.stdout + raw.stderr
    errors = output.count(": error: ")
    print(f"run: the answer is {len(text.encode())} bytes; the build wrote {len(output.encode())} bytes in "
          f"{output.count(chr(10))} lines ({output.count(': warning: ')} warnings, {errors} "
          f"error{'' if errors == 1 else 's'})")
    if exchange:
        print("→ " + sent)
        print("← " + answered)
    host.stdin.close()
    host.wait(timeout=10)


if __name__ == "__main__":
    main()
