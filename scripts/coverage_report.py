#!/usr/bin/python3
"""Prints what replayed fuzz corpora reached, from a merged profile and the instrumented targets.

    coverage_report.py PROFDATA SOURCE_ROOT -object BINARY [-object BINARY ...]

For each library folder (avlib, decoder, engine, app): the share of its lines reached, then every
function of it that no input reached (demangled, with its file and line). A function that several
targets contain counts as reached when any of them reached it.
"""
import json
import os
import subprocess
import sys

FOLDERS = ["avlib", "decoder", "engine", "app"]


def main(argv):
    if len(argv) < 5 or argv[3] != "-object":
        sys.exit(__doc__)
    profdata, root, objects = argv[1], os.path.realpath(argv[2]), argv[3:]
    exported = subprocess.run(["llvm-cov", "export", "-format=text", "-instr-profile=" + profdata, *objects],
                              check=True, capture_output=True, text=True).stdout
    data = json.loads(exported)["data"][0]

    # llvm-cov merges a file that several targets contain into one record.
    lines = {}  # path -> (lines, lines reached)
    for f in data["files"]:
        summary = f["summary"]["lines"]
        lines[os.path.realpath(f["filename"])] = (summary["count"], summary["covered"])

    functions = {}  # (path, line, mangled name) -> reached
    for fn in data["functions"]:
        path = os.path.realpath(fn["filenames"][0])
        key = (path, fn["regions"][0][0], fn["name"].split(":")[-1])
        functions[key] = functions.get(key, False) or fn["count"] > 0

    names = sorted({k[2] for k, reached in functions.items() if not reached})
    demangled = dict(zip(names, subprocess.run(["llvm-cxxfilt"], input="\n".join(names), check=True,
                                               capture_output=True, text=True).stdout.splitlines()))

    for folder in FOLDERS:
        prefix = os.path.join(root, folder) + os.sep
        total = reached = 0
        for path, (count, covered) in lines.items():
            if path.startswith(prefix):
                total += count
                reached += covered
        share = 100.0 * reached / total if total else 0.0
        missed = sorted((k for k, r in functions.items() if not r and k[0].startswith(prefix)), key=lambda k: k[:2])
        print(f"{folder}/: {share:.1f} % of {total} lines reached; {len(missed)} functions never reached")
        for path, line, name in missed:
            print(f"    {os.path.relpath(path, root)}:{line}  {demangled.get(name, name)}")


if __name__ == "__main__":
    main(sys.argv)
