#!/usr/bin/env python3
"""Checks that clang, the fuzz build's compiler, accepts every source file the
fuzz targets link, without building them.

    scripts/fuzz-syntax-check.py <build dir> [jobs]

The fuzz targets are built with clang 16 (`make fuzz`), everything else with
g++ 12, and the two disagree on some of libstdc++'s C++23 templates: code that
g++ takes can stop the whole fuzz build. A syntax-only pass over the sources
of the fuzz targets' libraries, with the flags of the test build in
<build dir> (its compile_commands.json), finds that in a fraction of a
build's time. Exits 1 listing the files clang refused, 0 when all passed, and
77 (skipped, for ctest) when clang 16 is not installed.
"""

import concurrent.futures
import json
import os
import shlex
import shutil
import subprocess
import sys

CLANG = os.environ.get("KELD_FUZZ_CXX", "clang++-16")
# libstdc++ 12 declares std::expected only for __cpp_concepts >= 202002L,
# which clang 16 implements but does not report (see scripts/fuzz.sh).
EXTRA = ["-D__cpp_concepts=202002L", "-Wno-macro-redefined", "-Wno-unknown-warning-option"]


def fuzz_objects(build_dir):
    """The object files every fuzz_* target links, from ninja's build graph."""
    targets = subprocess.run(
        ["ninja", "-C", build_dir, "-t", "targets", "all"], check=True, capture_output=True, text=True
    ).stdout
    names = sorted(
        {
            line.split(":", 1)[0]
            for line in targets.splitlines()
            if os.path.basename(line.split(":", 1)[0]).startswith("fuzz_") and "EXECUTABLE_LINKER" in line
        }
    )
    objects = set()
    for name in names:
        inputs = subprocess.run(
            ["ninja", "-C", build_dir, "-t", "inputs", name], check=True, capture_output=True, text=True
        ).stdout
        objects.update(line for line in inputs.splitlines() if line.endswith(".o"))
    return names, objects


def clang_command(entry):
    """The test build's compile command as a clang syntax-only check."""
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    out = [CLANG, "-fsyntax-only", *EXTRA]
    skip = False
    for i, arg in enumerate(args):
        if i == 0:
            continue
        if skip:
            skip = False
        elif arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif arg == "-include" and args[i + 1].endswith("cmake_pch.hxx"):
            # g++'s precompiled header; the fuzz build has none, so each
            # source must stand without it.
            skip = True
        elif arg in ("-c", "-MD", "-MMD", "-Werror", "-Winvalid-pch") or arg.startswith("-fsanitize"):
            continue
        elif arg == "-std=c++23":
            out.append("-std=c++2b")
        else:
            out.append(arg)
    return out


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    build_dir = os.path.abspath(sys.argv[1])
    jobs = int(sys.argv[2]) if len(sys.argv) == 3 else os.cpu_count() or 1
    if shutil.which(CLANG) is None:
        print(f"fuzz-syntax-check: {CLANG} not installed, skipped")
        return 77
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    names, objects = fuzz_objects(build_dir)
    checks = []
    for entry in entries:
        output = entry.get("output")
        if output is None:
            command = shlex.split(entry["command"])
            output = command[command.index("-o") + 1] if "-o" in command else ""
        if output in objects:
            checks.append(entry)
    if not checks:
        print("fuzz-syntax-check: no sources found for the fuzz targets", file=sys.stderr)
        return 1

    def run(entry):
        done = subprocess.run(clang_command(entry), cwd=entry["directory"], capture_output=True, text=True)
        return entry["file"], done.returncode, done.stderr

    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for path, code, errors in pool.map(run, checks):
            if code != 0:
                failed.append(path)
                sys.stderr.write(f"--- {path}\n{errors}")
    print(f"fuzz-syntax-check: {len(checks)} sources of {len(names)} fuzz targets, {len(failed)} refused by {CLANG}")
    for path in failed:
        print(f"  {path}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
