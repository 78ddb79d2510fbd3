#!/usr/bin/env python3
"""The source tree as committed: no merge left half done in any text file, and
every C and C++ source laid out as .clang-format says.

    source_tree_test.py <source folder> [clang-format program]

The layout is checked with clang-format 14, the version the style was set
with (another version lays some lines out otherwise). Without it the layout
check is skipped (exit 77), or fails when CI is set.
"""
import os
import re
import subprocess
import sys

SKIPPED = {".git", "node_modules", "__pycache__"}
# Libfuzzer's inputs are bytes, not text.
INPUT_FOLDERS = {os.path.join("fuzz", "corpus"), os.path.join("fuzz", "crashes"), os.path.join("fuzz", "corpus-work")}
SOURCES = (".c", ".cpp", ".h", ".mm")
MARKER = re.compile(rb"^(<{7}|>{7})( |$)|^={7}$", re.MULTILINE)


def tree_files(root):
    for folder, subfolders, files in os.walk(root):
        relative = os.path.relpath(folder, root)
        subfolders[:] = sorted(
            s for s in subfolders
            if s not in SKIPPED and not (relative == "." and s.startswith("build"))
            and os.path.normpath(os.path.join(relative, s)) not in INPUT_FOLDERS)
        for name in sorted(files):
            yield os.path.normpath(os.path.join(relative, name))


def main():
    root = sys.argv[1]
    clang_format = sys.argv[2] if len(sys.argv) > 2 else ""
    faults = []
    sources = []
    for path in tree_files(root):
        with open(os.path.join(root, path), "rb") as f:
            data = f.read()
        if b"\0" in data:
            continue
        marker = MARKER.search(data)
        if marker:
            line = data.count(b"\n", 0, marker.start()) + 1
            faults.append(f"{path}:{line}: a merge conflict marker")
        if path.endswith(SOURCES):
            sources.append(path)

    skipped = False
    if not clang_format:
        if os.environ.get("CI"):
            faults.append("clang-format-14 not found (scripts/deps/base.sh installs it)")
        else:
            print("source-tree: clang-format-14 not found; the layout is not checked", file=sys.stderr)
            skipped = True
    elif sources:
        run = subprocess.run([clang_format, "--dry-run", "--Werror", *sources], cwd=root,
                             capture_output=True, text=True)
        unlaid = sorted({l.split(":", 1)[0] for l in run.stderr.splitlines() if ": error: " in l})
        for path in unlaid:
            faults.append(f"{path}: not laid out as .clang-format says; run: "
                          f"{os.path.basename(clang_format)} -i {path}")
        if run.returncode != 0 and not unlaid:
            faults.append(f"clang-format failed: {run.stderr.strip()}")

    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        return 1
    if skipped:
        print("source-tree: no conflict marker; the layout is not checked")
        return 77
    print(f"source-tree: no conflict marker; {len(sources)} sources laid out")
    return 0


if __name__ == "__main__":
    sys.exit(main())
