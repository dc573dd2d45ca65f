#!/usr/bin/python3
"""Draws the results of quorlan-bench (results.json) as a PNG.

Left: latency against database size, one line per command and series (the
scale series; size 0 is drawn at the left edge of a symmetric-log axis).
Right: each command's median time beside its floor on the device as
provisioned. Usage: bench/plot.py RESULTS.json OUT.png
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(sys.argv[1]) as f:
        data = json.load(f)
    rows = [r for r in data["results"] if r["pairs"] > 0]
    series = {}
    for r in rows:
        if r["series"]:
            series.setdefault((r["name"], r["series"]), []).append((r["scale"], r["command_ms"]))
    base = [r for r in rows if not r["series"] and r["floor_ms"] > 0]

    fig, (left, right) = plt.subplots(1, 2, figsize=(15, 6), width_ratios=[3, 2])
    for (name, ser), points in sorted(series.items()):
        points.sort()
        left.plot([p[0] for p in points], [p[1] for p in points], marker="o", label="%s, %s" % (name, ser))
    left.set_xscale("symlog", linthresh=10)
    left.set_yscale("log")
    left.set_xlabel("database size (SDs, SPs or TAs added)")
    left.set_ylabel("median latency, ms")
    left.set_title("latency against database size")
    left.grid(True, which="both", alpha=0.3)
    if series:
        left.legend(fontsize=7)

    names = [r["name"] for r in base]
    ys = range(len(base))
    right.barh([y + 0.2 for y in ys], [r["command_ms"] for r in base], height=0.4, label="command")
    right.barh([y - 0.2 for y in ys], [r["floor_ms"] for r in base], height=0.4, label="floor")
    for y, r in zip(ys, base):
        right.text(r["command_ms"], y + 0.2, "  %.1fx" % r["ratio"], va="center", fontsize=7)
    right.set_yticks(list(ys))
    right.set_yticklabels(names, fontsize=7)
    right.invert_yaxis()
    right.set_xscale("log")
    right.set_xlabel("median ms (ratio: median of per-pair command/floor)")
    right.set_title("commands against their floor")
    right.legend(fontsize=7)
    fig.suptitle("quorlan-bench on %s, %d pairs per case" % (data["machine"], data["pairs"]), fontsize=9)
    fig.tight_layout()
    fig.savefig(sys.argv[2], dpi=90)
    print("plot: %s" % sys.argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main())
