#!/usr/bin/env python3
"""What the installed documents state, held to the daemon that was built.

Usage: documents_hold.py CHECK SOURCE_DIR DAEMON
  modes   the existing state-directory modes SECURITY.md section 3 lists are used or refused as it says
  config  every TOML block of POLICY.md is a configuration the daemon loads and starts its checks with"""
import os
import re
import stat
import subprocess
import sys
import tempfile

check, source, daemon = sys.argv[1:4]


def text_of(name):
    with open(os.path.join(source, name), encoding="utf-8") as f:
        return f.read()


def run(args, home):
    env = dict(os.environ, CW_SOCKET=os.path.join(home, "d.sock"), HOME=home)
    for name in ("CW_DATA", "CW_SESSION", "LOCALAPPDATA", "XDG_STATE_HOME"):
        env.pop(name, None)
    return subprocess.run([daemon, *args], capture_output=True, text=True, timeout=120, env=env)


def modes(failures):
    words = " ".join(text_of("SECURITY.md").split())
    stated = re.search(r"Existing state directories with modes ([0-7, and]+) are used; ([0-7, and]+) are refused",
                       words)
    if not stated:
        failures.append("SECURITY.md states no modes an existing state directory is used or refused with")
        return
    used, refused = ([int(m, 8) for m in re.findall(r"[0-7]{3,4}", group)] for group in stated.groups())
    for mode, expect_used in [(m, True) for m in used] + [(m, False) for m in refused]:
        with tempfile.TemporaryDirectory() as home:
            state = os.path.join(home, "state")
            os.mkdir(state)
            os.chmod(state, mode)
            done = run(["--data-dir", state, "check"], home)
            after = stat.S_IMODE(os.stat(state).st_mode)
            inside = sorted(os.listdir(state)) if mode & 0o500 == 0o500 else []
            os.chmod(state, 0o700)
            if after != mode:
                failures.append(f"{mode:04o}: the daemon changed the directory to {after:04o}")
            if expect_used and done.returncode != 0:
                failures.append(f"{mode:04o}: documented as used, refused: {done.stderr.strip()}")
            refusal = f"has mode {mode:04o}; an existing data dir is used only when nobody else can write to it"
            if not expect_used and (done.returncode != 1 or refusal not in done.stderr or inside):
                failures.append(f"{mode:04o}: documented as refused, the daemon answered {done.returncode} "
                                f"({done.stderr.strip()}) and left {inside}")


def config(failures):
    blocks = re.findall(r"```toml\n(.*?)```", text_of("POLICY.md"), re.S)
    if not blocks:
        failures.append("POLICY.md has no TOML block")
    for number, block in enumerate(blocks, 1):
        with tempfile.TemporaryDirectory() as home:
            path = os.path.join(home, "cinderwickd.toml")
            with open(path, "w", encoding="utf-8") as f:
                f.write(block)
            for args in (["--config", path, "print-config"],
                         ["--config", path, "--data-dir", os.path.join(home, "state"), "check"]):
                done = run(args, home)
                if done.returncode != 0:
                    failures.append(f"POLICY.md's TOML block {number} ({' '.join(args[2:])}): "
                                    f"{done.stderr.strip()}\n{block}")


failures = []
{"modes": modes, "config": config}[check](failures)
if failures:
    sys.exit(f"documents_hold {check}:\n  " + "\n  ".join(failures))
print(f"documents_hold {check}: ok")
