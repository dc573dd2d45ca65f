#!/usr/bin/python3
"""The benchmark still measures: one pair of a few cheap cases.

Runs quorlan-bench (BENCH_PAIRS=1) on the device state, SD create, key check
and command 3, and checks its JSON file: every case ran its pair without an
error, with a command time, a floor of the listed steps for the signed
answers, and the TA's heap peak. Timings are not judged.
Usage: bench/smoke.py PATH/TO/quorlan-bench
"""
import json
import os
import subprocess
import sys
import tempfile

CASES = {
    "GetDeviceTEEStateRequest": ["chain checked", "request signature", "nonce", "rollback anchor",
                                 "answer signature"],
    "CreateSDRequest": ["device-state hash", "request content key", "SP certificate", "database", "nonce"],
    "CheckTEEKeyRequest": ["key store: 3 files opened and closed"],
    "command 3 (nothing)": [],
}


def main():
    bench = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "results.json")
        env = dict(os.environ, BENCH_PAIRS="1", BENCH_QUICK="1", TMPDIR=tmp)
        names = "|".join(n.replace("(", r"\(").replace(")", r"\)") for n in CASES)
        run = subprocess.run([bench, "--benchmark_filter=^(%s)/iterations" % names, "--out=" + out],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if run.returncode != 0:
            print(run.stdout)
            print("smoke: quorlan-bench exited with %d" % run.returncode)
            return 1
        with open(out) as f:
            data = json.load(f)
    failures = []
    got = {r["name"]: r for r in data["results"] if not r["series"]}
    for name, steps in CASES.items():
        r = got.get(name)
        if r is None:
            failures.append("%s: not in the results" % name)
            continue
        if r["pairs"] != 1 or r["error"]:
            failures.append("%s: %d pairs, error %r" % (name, r["pairs"], r["error"]))
        if r["command_ms"] <= 0 or r["heap_peak"] <= 0:
            failures.append("%s: command %s ms, heap peak %s" % (name, r["command_ms"], r["heap_peak"]))
        whats = " | ".join(s["what"] for s in r["floor_steps"])
        for step in steps:
            if step not in whats:
                failures.append("%s: no floor step %r in %s" % (name, step, whats))
        if steps and r["floor_ms"] <= 0:
            failures.append("%s: floor of %s ms" % (name, r["floor_ms"]))
    if data["heap_limit"] != 4 << 20:
        failures.append("heap limit %s" % data["heap_limit"])
    for f in failures:
        print("smoke: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
