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


def folder_of(path, root):
    """The library folder a source belongs to, and its path from the repository's root; the
    object may come from the compiler cache of another clone, whose paths it names."""
    path = os.path.normpath(path)
    for folder in FOLDERS:
        mark = os.sep + folder + os.sep
        at = path.rfind(mark)
        if at < 0 or (os.sep + "tests" + os.sep) in path[:at + 1]:
            continue
        rel = os.path.join(folder, path[at + len(mark):])
        if os.path.exists(os.path.join(root, rel)):
            return folder, rel
    return None, None


def main(argv):
    if len(argv) < 5 or argv[3] != "-object":
        sys.exit(__doc__)
    profdata, root, objects = argv[1], os.path.realpath(argv[2]), argv[3:]
    exported = subprocess.run(["llvm-cov", "export", "-format=text", "-instr-profile=" + profdata, *objects],
                              check=True, capture_output=True, text=True).stdout
    data = json.loads(exported)["data"][0]

    # llvm-cov merges a file that several targets contain into one record.
    lines = {}  # relative path -> (folder, lines, lines reached)
    for f in data["files"]:
        folder, rel = folder_of(f["filename"], root)
        if folder:
            summary = f["summary"]["lines"]
            lines[rel] = (folder, summary["count"], summary["covered"])

    functions = {}  # (folder, relative path, line, mangled name) -> reached
    for fn in data["functions"]:
        folder, rel = folder_of(fn["filenames"][0], root)
        if folder:
            key = (folder, rel, fn["regions"][0][0], fn["name"].split(":")[-1])
            functions[key] = functions.get(key, False) or fn["count"] > 0

    names = sorted({k[3] for k, reached in functions.items() if not reached})
    demangled = dict(zip(names, subprocess.run(["llvm-cxxfilt"], input="\n".join(names), check=True,
                                               capture_output=True, text=True).stdout.splitlines()))

    for folder in FOLDERS:
        total = sum(count for f, count, _ in lines.values() if f == folder)
        reached = sum(covered for f, _, covered in lines.values() if f == folder)
        share = 100.0 * reached / total if total else 0.0
        missed = sorted(k for k, r in functions.items() if not r and k[0] == folder)
        print(f"{folder}/: {share:.1f} % of {total} lines reached; {len(missed)} functions never reached")
        for _, rel, line, name in missed:
            print(f"    {rel}:{line}  {demangled.get(name, name)}")


if __name__ == "__main__":
    main(sys.argv)
