#!/usr/bin/env python3
"""Writes golden/NAME.FORMAT: what `kestrum report --format FORMAT` gives
for each saved document NAME.json here. replay_test.py checks that the
current kestrum still gives exactly these bytes, so run this only for a
change to an output that is meant, and say which in the commit.

    KESTRUM_CLI=build/default/cli/kestrum tests/data/documents/regen.py

A result document's json is the document itself and has no golden file;
a merged document renders only as html.
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
GOLDEN = os.path.join(HERE, "golden")
RESULT_FORMATS = ["text", "markdown", "csv", "html", "openmetrics"]
MERGED_FORMATS = ["html"]
# The outputs are made for this locale: µ and the bars in UTF-8.
ENV = dict(os.environ, LC_ALL="C.UTF-8", TZ="UTC")
ENV.pop("NO_COLOR", None)


def documents():
    """(name, path, formats) of every document here, by name."""
    out = []
    for entry in sorted(os.listdir(HERE)):
        if not entry.endswith(".json"):
            continue
        path = os.path.join(HERE, entry)
        with open(path) as f:
            schema = json.load(f)["schema"]
        formats = MERGED_FORMATS if schema.startswith("kestrum-merge/") else RESULT_FORMATS
        out.append((entry[:-len(".json")], path, formats))
    return out


def report(cli, fmt, path):
    """kestrum report's stdout for `path` in `fmt`, as bytes."""
    r = subprocess.run([cli, "report", "--format", fmt, path], capture_output=True, env=ENV,
                       cwd="/", timeout=60)
    if r.returncode != 0:
        raise SystemExit(f"kestrum report --format {fmt} {path}: exit {r.returncode}: "
                         f"{r.stderr.decode(errors='replace')}")
    return r.stdout


def main():
    cli = os.path.abspath(os.environ.get("KESTRUM_CLI", ""))
    if not os.environ.get("KESTRUM_CLI"):
        sys.exit("set KESTRUM_CLI to the kestrum binary")
    os.makedirs(GOLDEN, exist_ok=True)
    for name, path, formats in documents():
        for fmt in formats:
            with open(os.path.join(GOLDEN, f"{name}.{fmt}"), "wb") as f:
                f.write(report(cli, fmt, path))


if __name__ == "__main__":
    main()
