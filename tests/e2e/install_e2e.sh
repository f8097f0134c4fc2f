#!/usr/bin/env bash
# The installed programs: `cmake --install BUILD --prefix P` into a temporary prefix, then the three
# programs run from P/bin: their versions, the adapter starting the daemon installed beside it and
# answering a tool call through it, the client's status against that daemon, and the doctor describing
# an installation. Usage: install_e2e.sh CMAKE BUILD_DIR
set -euo pipefail
cmake_command=$1
build=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/cw-install-e2e-XXXXXX")
prefix=$work/prefix
cleanup() {
  if [ -f "$work/state/cinderwickd.pid" ]; then
    pid=$(sed -n 's/.*"pid": *\([0-9]*\).*/\1/p' "$work/state/cinderwickd.pid")
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "install_e2e: $*" >&2
  exit 1
}

"$cmake_command" --install "$build" --prefix "$prefix" >"$work/install.log" || fail "install failed: $(cat "$work/install.log")"

for program in cinderwickd cinderwick-mcp cinderwick; do
  [ -x "$prefix/bin/$program" ] || fail "$program is not installed in $prefix/bin"
done
for pack in apt cargo cleanup gcc generic.terminal make npm pytest; do
  [ -f "$prefix/share/cinderwick/rules/$pack.json" ] || fail "rule pack $pack is not installed"
done
docs=$prefix/share/doc/cinderwick
for document in LICENSE README.md SECURITY.md POLICY.md docs/ARCHITECTURE.md docs/RULES.md \
    docs/security/PRIVILEGE_MODEL.md; do
  [ -f "$docs/$document" ] || fail "$document is not installed"
done
# Every relative link of an installed document leads to an installed file.
broken=$(python3 - "$docs" <<'PY'
import pathlib, re, sys
root = pathlib.Path(sys.argv[1])
for document in sorted(root.rglob("*.md")):
    for target in re.findall(r"\]\(([^)\s]+)\)", document.read_text()):
        if re.match(r"[a-z]+:", target) or target.startswith("#"):
            continue
        path = target.split("#")[0]
        if not (document.parent / path).exists():
            print(f"{document.relative_to(root)} -> {target}")
PY
)
[ -z "$broken" ] || fail "installed documents link to files that are not there: $broken"

[ "$("$prefix/bin/cinderwickd" --version)" = "cinderwickd 0.1.46" ] || fail "cinderwickd --version"
[ "$("$prefix/bin/cinderwick" --version)" = "cinderwick 0.1.46" ] || fail "cinderwick --version"
[ "$("$prefix/bin/cinderwick-mcp" --version)" = "cinderwick-mcp 0.1.46" ] || fail "cinderwick-mcp --version"

# The adapter as a host starts it, with nothing but a state directory and an endpoint of its own: it
# finds the daemon beside itself.
export CW_SOCKET=$work/cw.sock CW_DATA=$work/state
unset CW_SESSION CW_SUPERVISOR_ALLOW_SPAWN
answers=$(printf '%s\n' \
  '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"install-e2e","version":"1"}}}' \
  '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"health"}}' |
  "$prefix/bin/cinderwick-mcp" 2>"$work/adapter.err")
grep -q '"id":2,"result":{"content":\[{"type":"text","text":"{\\"ok\\":true' <<<"$answers" ||
  fail "the installed adapter did not answer health: $answers $(cat "$work/adapter.err")"
grep -q "^cinderwick-mcp: daemon started; log: $work/state/logs/cinderwickd.log\$" "$work/adapter.err" ||
  fail "the adapter did not start a daemon: $(cat "$work/adapter.err")"
pid=$(sed -n 's/.*"pid": *\([0-9]*\).*/\1/p' "$work/state/cinderwickd.pid")
[ "$(readlink "/proc/$pid/exe")" = "$prefix/bin/cinderwickd" ] ||
  fail "the daemon that runs is $(readlink "/proc/$pid/exe"), not the installed one"

status=$("$prefix/bin/cinderwick" status) || fail "cinderwick status: $status"
grep -q '^  daemon        : running$' <<<"$status" || fail "cinderwick status: $status"

# Run outside any source tree, the doctor reports an installation.
doctor=$(cd "$prefix" && "$prefix/bin/cinderwick" doctor) || fail "doctor: $doctor"
grep -q 'installed package mode (repo docs not applicable)' <<<"$doctor" || fail "doctor: $doctor"

"$prefix/bin/cinderwick" session reap default >/dev/null || fail "session reap"
echo "install_e2e: ok"
