#!/usr/bin/python3
"""chart.py - turns kwelsp-bench's CSV into one SVG per test between
processes: rtt.svg (round trip), stream.svg (streaming) and streams.svg
(streaming from several senders into one receiver). Each has a panel
per payload size with a group of bars per transport, one bar per waiting
strategy, each bar the row's first figure as a ratio to that of the raw pipe
of the same size and wait (round trip: median time, lower is better;
streaming: messages per second, higher is better; several senders: to the
raw pipe with one sender, which is as fast as the pipe goes). Skipped and
failed rows, and groups without a raw-pipe row, are left out.

usage: /usr/bin/python3 bench/chart.py BENCH.csv [--out DIR] [--title TEXT]

Needs matplotlib (Debian: python3-matplotlib). The SVGs carry no date and
fixed element ids, so one CSV always gives the same files.
"""

import argparse
import csv
import os
import sys

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter  # noqa: E402

# test: (heading, the test whose raw-pipe rows are the reference)
TESTS = {
    "rtt": ("Round trip, median: ratio to the raw pipe (lower is better)", "rtt"),
    "stream": ("Streaming, messages per second: ratio to the raw pipe (higher is better)", "stream"),
    "streams": ("Several senders into one receiver, messages per second: ratio to the raw pipe "
                "with one sender (higher is better)", "stream"),
}
WAIT_COLOURS = {"busy": "#4c72b0", "wait": "#dd8452", "spin": "#55a868"}
WAIT_LABELS = {"busy": "busy (poll, timeout 0)", "wait": "wait (poll, no timeout)",
               "spin": "spin (receive in a loop, no poll)"}


def size_key(label):
    """Orders "16B", "1KiB", "16KiB" by their byte counts."""
    for suffix, factor in (("KiB", 1024), ("MiB", 1024 * 1024), ("B", 1)):
        if label.endswith(suffix):
            try:
                return int(label[: -len(suffix)]) * factor
            except ValueError:
                break
    return sys.maxsize


def read_rows(path):
    with open(path, newline="") as f:
        rows = [r for r in csv.DictReader(f)]
    need = {"test", "size", "wait", "transport", "value_a", "skipped"}
    if rows and not need <= set(rows[0]):
        raise SystemExit(f"chart.py: {path}: not a kwelsp-bench CSV (columns {sorted(need)})")
    return [r for r in rows if r["skipped"] == "0" and r["value_a"] not in ("", "0")]


def chart(all_rows, test, out_dir, title_suffix):
    heading, reference = TESTS[test]
    rows = [r for r in all_rows if r["test"] == test]
    if not rows:
        return None
    sizes = sorted({r["size"] for r in rows}, key=size_key)
    waits = [w for w in ("busy", "wait", "spin") if any(r["wait"] == w for r in rows)]
    # Transports in the order the benchmark ran them.
    transports = []
    for r in rows:
        if r["transport"] not in transports:
            transports.append(r["transport"])
    # Every bar against the raw pipe of its size and wait, whatever the
    # table's own reference for the row (kwelsp-cxx is set against kwelsp
    # there).
    raw = {(r["size"], r["wait"]): float(r["value_a"]) for r in all_rows
           if r["test"] == reference and r["transport"] == "raw-pipe"}
    ratio = {(r["size"], r["wait"], r["transport"]): float(r["value_a"]) / raw[(r["size"], r["wait"])]
             for r in rows if (r["size"], r["wait"]) in raw}
    if not ratio:
        return None

    fig, axes = plt.subplots(1, len(sizes), figsize=(4.6 * len(sizes), 4.8), squeeze=False)
    width = 0.8 / max(1, len(waits))
    for ax, size in zip(axes[0], sizes):
        for k, wait in enumerate(waits):
            xs, ys = [], []
            for i, t in enumerate(transports):
                v = ratio.get((size, wait, t))
                if v is not None:
                    xs.append(i - 0.4 + width * (k + 0.5))
                    ys.append(v)
            bars = ax.bar(xs, ys, width, color=WAIT_COLOURS.get(wait, "grey"),
                          label=WAIT_LABELS.get(wait, wait))
            for bar, v in zip(bars, ys):
                ax.annotate(f"{v:.2f}", (bar.get_x() + bar.get_width() / 2, v),
                            ha="center", va="bottom", fontsize=6, rotation=90,
                            xytext=(0, 2), textcoords="offset points")
        ax.axhline(1.0, color="black", linewidth=0.8, linestyle="--")
        values = [v for (s, _, _), v in ratio.items() if s == size]
        # Log scale: the batched rows (streaming) and ZeroMQ (round trip) sit
        # far from the others, and the rows near the raw pipe stay readable.
        ax.set_yscale("log")
        ax.yaxis.set_major_locator(LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
        ax.yaxis.set_minor_formatter(NullFormatter())
        ax.set_ylim(min(values + [1.0]) / 1.5, max(values + [1.0]) * 2.5)
        ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}x"))
        ax.set_title(size)
        ax.set_xticks(range(len(transports)))
        ax.set_xticklabels(transports, rotation=45, ha="right", fontsize=8)
        ax.set_ylabel("ratio to raw-pipe" + (" (one sender)" if reference != test else ""))
        ax.grid(axis="y", linewidth=0.3, alpha=0.6)
    handles, labels = axes[0][0].get_legend_handles_labels()
    fig.legend(handles, labels, fontsize=8, loc="lower center", ncol=len(waits), frameon=False)
    fig.suptitle(heading + (f"\n{title_suffix}" if title_suffix else ""), fontsize=10)
    fig.tight_layout(rect=(0, 0.05, 1, 1))
    path = os.path.join(out_dir, f"{test}.svg")
    fig.savefig(path, format="svg", metadata={"Date": None})
    plt.close(fig)
    return path


def main():
    p = argparse.ArgumentParser(description="kwelsp-bench CSV to one SVG per test")
    p.add_argument("csv", help="the CSV written by kwelsp-bench --csv")
    p.add_argument("--out", default=".", help="directory for rtt.svg, stream.svg and streams.svg")
    p.add_argument("--title", default="", help="a second title line (the machine, the run)")
    a = p.parse_args()
    matplotlib.rcParams["svg.hashsalt"] = "kwelsp-bench"
    rows = read_rows(a.csv)
    os.makedirs(a.out, exist_ok=True)
    written = [path for t in TESTS if (path := chart(rows, t, a.out, a.title))]
    if not written:
        print(f"chart.py: {a.csv}: no rtt or stream rows", file=sys.stderr)
        return 1
    for path in written:
        print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
