#!/usr/bin/python3
"""Draws the results of quorlan-bench (results.json) as a PNG.

Left: latency against database size, one line per command and series (the
scale series; size 0 is drawn at the left edge of a symmetric-log axis).
Right: each command's median time beside its floor on the device as
provisioned. Usage: bench/plot.py RESULTS.json OUT.png
       bench/plot.py --table RESULTS.json   (the tables as Markdown, for the README)
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def fmt(v, digits):
    return ("{:,.%df}" % digits).format(v)


def table(data):
    rows = data["results"]
    print("| command | command ms | floor ms | ratio | ratio IQR | heap peak | w/ region | buffer heap |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        if r["series"]:
            continue
        if r["pairs"] == 0:
            print("| %s | failed: %s | | | | | | |" % (r["name"], r["error"][-160:].replace("|", "/")))
            continue
        ratio = fmt(r["ratio"], 2) if r["floor_ms"] > 0 else "-"
        iqr = "%s-%s" % (fmt(r["ratio_q1"], 2), fmt(r["ratio_q3"], 2)) if r["floor_ms"] > 0 else "-"
        floor = fmt(r["floor_ms"], 3 if r["floor_ms"] < 1 else 1) if r["floor_ms"] > 0 else "-"
        print("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
            r["name"], fmt(r["command_ms"], 1), floor, ratio, iqr, fmt(r["heap_peak"], 0),
            fmt(r["heap_peak_region"], 0), fmt(r["buffer_heap_peak"], 0)))
    print()
    print("| series | size | command | command ms | yardstick ms | ratio | x empty | x empty (raw) | heap live | "
          "heap peak |")
    print("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        if not r["series"]:
            continue
        if r["pairs"] == 0:
            heap = r["error"].rsplit("heap peak ", 1)[-1].rstrip(")") if "heap peak" in r["error"] else ""
            live = heap.split(" above ")[-1].replace(" live before", "") if " above " in heap else ""
            peak = heap.split(" above ")[0].replace(" bytes", "")
            print("| %s | %s | %s | failed | | | | | %s | %s |" % (
                r["series"], fmt(r["scale"], 0), r["name"], fmt(int(live), 0) if live.isdigit() else "",
                fmt(int(peak), 0) if peak.isdigit() else ""))
            continue
        print("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            r["series"], fmt(r["scale"], 0), r["name"], fmt(r["command_ms"], 1), fmt(r["floor_ms"], 1),
            fmt(r["ratio"], 2), fmt(r["vs_empty"], 2), fmt(r["vs_empty_raw"], 2), fmt(r["heap_live"], 0),
            fmt(r["heap_peak"], 0)))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--table":
        with open(sys.argv[2]) as f:
            table(json.load(f))
        return 0
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(sys.argv[1]) as f:
        data = json.load(f)
    rows = [r for r in data["results"] if r["pairs"] > 0]
    series, failed = {}, {}
    for r in data["results"]:
        if not r["series"]:
            continue
        key = (r["name"], r["series"])
        if r["pairs"] > 0:
            series.setdefault(key, []).append(r)
        else:
            failed.setdefault(key, []).append(r["scale"])
    base = [r for r in rows if not r["series"] and r["floor_ms"] > 0]

    fig, (left, right) = plt.subplots(1, 2, figsize=(15, 6), width_ratios=[3, 2])
    for key in sorted(set(series) | set(failed)):
        points = sorted(series.get(key, []), key=lambda r: r["scale"])
        empty = next((r for r in points if r["scale"] == 0), None)
        xs = [r["scale"] for r in points]
        # Load-corrected: the size-0 median times the point's ratio against
        # the same yardstick, which was timed in the same pairs.
        ys = [empty["command_ms"] * r["vs_empty"] if empty and r["vs_empty"] > 0 else r["command_ms"]
              for r in points]
        line, = left.plot(xs, ys, marker="o", label="%s, %s" % key)
        left.plot(xs, [r["command_ms"] for r in points], linestyle=":", color=line.get_color(), alpha=0.5)
        for x in failed.get(key, []):
            y = ys[-1] if ys else 1
            left.plot([x], [y], marker="x", markersize=10, color=line.get_color())
            left.annotate("fails", (x, y), textcoords="offset points", xytext=(4, 4), fontsize=7,
                          color=line.get_color())
    left.set_xscale("symlog", linthresh=10)
    left.set_yscale("log")
    left.set_xlabel("database size (SDs, SPs or TAs added)")
    left.set_ylabel("median latency, ms (solid: load-corrected; dotted: raw)")
    left.set_title("latency against database size")
    left.grid(True, which="both", alpha=0.3)
    if series or failed:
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
