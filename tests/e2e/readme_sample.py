#!/usr/bin/env python3
"""The README's sample exchange is what scripts/run prints: its lines, in order, with the same shape once
what changes from run to run (the temporary directory, ids, times, sizes, the version) is set aside.
Usage: readme_sample.py SOURCE_DIR ADAPTER DAEMON"""
import json
import pathlib
import re
import subprocess
import sys

source, adapter, daemon = sys.argv[1:4]

VARYING = [
    (re.compile(r"/tmp/cinderwick-run-[A-Za-z0-9_]+"), "<work>"),
    (re.compile(r"\b(bkt|job|evt|frm|prb|rul)_[0-9a-f]{32}\b"), r"\1_<id>"),
    (re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z"), "<time>"),
    (re.compile(r"\b\d+ bytes\b"), "<n> bytes"),
    (re.compile(r"\b\d+ lines\b"), "<n> lines"),
    (re.compile(r"(cinderwick-mcp) \d+\.\d+\.\d+"), r"\1 <version>"),
    (re.compile(r"(?<=:)\d+(?=:)"), "<n>"),  # the column and line of the compiler's message
]


def shape(line):
    for pattern, replacement in VARYING:
        line = pattern.sub(replacement, line)
    return line


def readme_blocks():
    text = open(f"{source}/README.md", encoding="utf-8").read()
    start = text.index("One real exchange, as `scripts/run` plays it")
    blocks = re.findall(r"```text\n(.*?)```", text[start:], re.S)
    return blocks[0].splitlines(), blocks[1].splitlines()


printed, wire = readme_blocks()
run = subprocess.run([sys.executable, f"{source}/scripts/demo.py", adapter, daemon, "--exchange"],
                     capture_output=True, text=True, timeout=120)
if run.returncode != 0:
    sys.exit(f"readme_sample: scripts/demo.py failed ({run.returncode}): {run.stderr}")
lines = run.stdout.splitlines()
got_printed = [line for line in lines if not line.startswith(("→ ", "← "))]
got_wire = [line for line in lines if line.startswith(("→ ", "← "))]

failures = []
# The README names every benchmark there is, and no other.
benches = sorted(p.name for p in pathlib.Path(source, "bench").iterdir() if (p / "CMakeLists.txt").exists())
listed = re.search(r"Benchmarks: (.*?)\(each prints", open(f"{source}/README.md", encoding="utf-8").read(), re.S)
named = sorted(re.findall(r"`([a-z_]+)`", listed.group(1))) if listed else []
if named != benches:
    failures.append(f"the README lists the benchmarks {named}, bench/ has {benches}")
if [shape(l) for l in printed] != [shape(l) for l in got_printed]:
    failures.append("the printed lines differ:\nREADME:\n  " + "\n  ".join(map(shape, printed)) +
                    "\nscripts/run:\n  " + "\n  ".join(map(shape, got_printed)))
if len(wire) != 2 or len(got_wire) != 2:
    failures.append(f"expected a sent and an answered line, README has {len(wire)}, the run {len(got_wire)}")
else:
    # The sent call is the same JSON; the answer has the same members, the tool text the same keys.
    sent_readme = json.loads(shape(wire[0][2:]))
    sent_run = json.loads(shape(got_wire[0][2:]))
    if sent_readme != sent_run:
        failures.append(f"the sent call differs:\n  README {sent_readme}\n  run    {sent_run}")
    answer_readme = json.loads(wire[1][2:])
    answer_run = json.loads(got_wire[1][2:])

    def keys(value):
        if isinstance(value, dict):
            return {k: keys(v) for k, v in value.items()}
        if isinstance(value, list):
            return [keys(v) for v in value]
        return type(value).__name__

    def tool_text(answer):
        return json.loads(answer["result"]["content"][0]["text"])

    if keys(answer_readme) != keys(answer_run) or keys(tool_text(answer_readme)) != keys(tool_text(answer_run)):
        failures.append(f"the answer's shape differs:\n  README {wire[1]}\n  run    {got_wire[1]}")
if failures:
    sys.exit("readme_sample: " + "\n".join(failures))
print("readme_sample: ok")
