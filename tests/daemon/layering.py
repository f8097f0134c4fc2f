#!/usr/bin/env python3
"""The tree keeps the shape docs/ARCHITECTURE.md gives it; prints every break and fails on any.

- Libraries: a file of src/<module> includes headers of the modules that module depends on, directly or
  through others, as the module table of docs/ARCHITECTURE.md says, and of no other.
- The daemon's layers: host, handlers, server, services, in that order; a file of one layer includes the
  headers of its own layer and of those after it, never of one before it.
- Namespaces follow folders: a namespace named like a folder of its library is declared only by the files
  of that folder (src/daemon/server declares nothing in cw::daemon::handlers), and a library's files
  declare names in cw::<module> alone, apart from the few places argument-dependent lookup needs (a
  forward declaration of another module's type is no declaration there).
Usage: layering.py SOURCE_DIR"""
import pathlib
import re
import sys

source = pathlib.Path(sys.argv[1])
src = source / "src"

DAEMON_LAYERS = ["host", "handlers", "server", "services"]

# Declarations that must stand in another module's namespace for argument-dependent lookup to find them.
FOREIGN_NAMESPACES = {("ipc/codecs.h", "core")}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
NAMESPACE = re.compile(r"\bnamespace\s+([A-Za-z_][\w:]*)\s*\{")
COMMENT = re.compile(r"/\*.*?\*/|//[^\n]*", re.S)
# A block that only names another module's types ahead of their use declares nothing there.
FORWARD_ONLY = re.compile(r"\bnamespace\s+[\w:]+\s*\{(?:\s*(?:struct|class)\s+\w+\s*;)*\s*\}")


def module_table():
    """Each module's direct dependencies, from the table under "Modules and their one-way dependencies"."""
    text = (source / "docs" / "ARCHITECTURE.md").read_text(encoding="utf-8")
    section = text.split("## Modules and their one-way dependencies", 1)
    if len(section) != 2:
        sys.exit("docs/ARCHITECTURE.md: no section 'Modules and their one-way dependencies'")
    table = {}
    order = []
    for line in section[1].splitlines():
        row = re.match(r"^\| `(\w+)` \|.*\| ([^|]+) \|$", line)
        if not row:
            if table and not line.startswith("|"):
                break
            continue
        name, deps = row.group(1), row.group(2).strip()
        if deps == "nothing":
            table[name] = set()
        elif deps == "everything above":
            table[name] = set(order)
        else:
            # A dependency may carry a remark in parentheses: "platform (its UTF-8 rules)".
            table[name] = {re.sub(r"\s*\(.*?\)", "", d).strip() for d in deps.split(",")}
        order.append(name)
    if not table:
        sys.exit("docs/ARCHITECTURE.md: the module table has no rows")
    return table


def closure(table):
    reach = {}

    def visit(name, path):
        if name in reach:
            return reach[name]
        if name in path:
            sys.exit(f"docs/ARCHITECTURE.md: the module table has a cycle through {name}")
        found = set()
        for dep in table.get(name, ()):
            found |= {dep} | visit(dep, path | {name})
        reach[name] = found
        return found

    for name in table:
        visit(name, frozenset())
    return reach


def sources():
    for path in sorted(src.rglob("*")):
        if path.suffix in (".h", ".cpp") and path.is_file():
            yield path, path.relative_to(src).parts


def main():
    table = module_table()
    reach = closure(table)
    modules = {p.name for p in src.iterdir() if p.is_dir()}
    breaks = []
    for missing in sorted(modules - set(table)):
        breaks.append(f"src/{missing}: not in the module table of docs/ARCHITECTURE.md")

    for path, parts in sources():
        module = parts[0]
        where = "src/" + "/".join(parts)
        text = COMMENT.sub("", path.read_text(encoding="utf-8", errors="replace"))

        for header in INCLUDE.findall(text):
            target = header.split("/")
            if len(target) < 2 or target[0] not in modules:
                continue
            if target[0] != module:
                if target[0] not in reach.get(module, set()):
                    breaks.append(f"{where}: {module} includes {header}, but {module} does not depend "
                                  f"on {target[0]}")
            elif module == "daemon" and len(parts) > 2 and len(target) > 2:
                mine, theirs = parts[1], target[1]
                if mine in DAEMON_LAYERS and theirs in DAEMON_LAYERS and \
                        DAEMON_LAYERS.index(theirs) < DAEMON_LAYERS.index(mine):
                    breaks.append(f"{where}: the daemon's {mine} includes {header}, of a layer above it")

        folders = {p.name for p in (src / module).rglob("*") if p.is_dir()}
        for declared in sorted(set(NAMESPACE.findall(FORWARD_ONLY.sub("", text)))):
            names = declared.split("::")
            if names[0] == "cw" and len(names) > 1 and names[1] != module and \
                    ("/".join(parts), names[1]) not in FOREIGN_NAMESPACES:
                breaks.append(f"{where}: declares namespace {declared} in module {module}")
        for declared in sorted(set(NAMESPACE.findall(text))):
            names = declared.split("::")
            for name in names:
                if name in folders and name not in parts[1:-1]:
                    breaks.append(f"{where}: declares namespace {declared}, named for the folder "
                                  f"{name}/ it is not in")

    for line in breaks:
        print(line)
    if breaks:
        print(f"{len(breaks)} break(s) of the layering")
        return 1
    print("layering holds")
    return 0


sys.exit(main())
