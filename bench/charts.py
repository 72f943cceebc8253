#!/usr/bin/python3
"""Draws the benchmark tables as SVG charts.

    charts.py OUTDIR CAPTION TABLE...

TABLE is what bench/run.sh prints (or a Markdown file holding its rows): rows of the form
"| part | case | result |". Each chart is drawn only when the tables hold its rows:
  latency-by-mode.svg    reactions on X11 by mode and rule count, beside busy loops, against
                         the alternatives (median, p95, p99 and the longest, log scale)
  latency-by-desktop.svg reactions on X11, wlroots Wayland, GNOME and through the portals
  cpu.svg                the program's CPU (with the display server's) on a still and a
                         changing screen, against the alternatives
  pass-cost.svg          what a pass costs against the number of rules
CAPTION goes under every chart (the run's date, machine and command).
"""
import re
import sys
from pathlib import Path

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402

matplotlib.rcParams["svg.hashsalt"] = "pixelpress"  # the same chart from the same figures
matplotlib.rcParams["svg.fonttype"] = "none"  # text as text: small files, searchable
matplotlib.rcParams["font.size"] = 9

DIST = re.compile(r"median ([\d.]+) ms, p95 ([\d.]+)(?: ms)?, p99 ([\d.]+)(?: ms)?, "
                  r"max ([\d.]+)")
CPU_X = re.compile(r"CPU ([\d.]+) % \(program ([\d.]+) % \+ X server ([\d.]+) %\)")
CPU_W = re.compile(r"program ([\d.]+) %, (\w+) ([\d.]+) % of a core")


def rows(paths):
    for path in paths:
        for line in Path(path).read_text(errors="replace").splitlines():
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if line.startswith("| ") and len(cells) >= 3:
                yield cells[0], cells[1], cells[2]


def distribution(result):
    m = DIST.search(result)
    return tuple(float(v) for v in m.groups()) if m else None


def caption(fig, text):
    fig.text(0.01, 0.005, text, fontsize=7, color="#555555", ha="left", va="bottom")


def latency_chart(cases, title, path, text):
    """cases: (label, (median, p95, p99, max), colour); one line per case, first on top."""
    if not cases:
        return False
    fig, ax = plt.subplots(figsize=(8, 0.32 * len(cases) + 1.3))
    for y, (label, (med, p95, p99, top), colour) in enumerate(reversed(cases)):
        ax.plot([med, p99], [y, y], color=colour, linewidth=5, solid_capstyle="butt", alpha=0.45)
        ax.plot([p99, top], [y, y], color=colour, linewidth=1)
        ax.plot(med, y, "o", color=colour, markersize=5)
        ax.plot(p95, y, "|", color=colour, markersize=9)
        ax.plot(top, y, "x", color=colour, markersize=4)
        ax.text(top * 1.15, y, f"{med:g} ms", va="center", fontsize=7, color="#333333")
    ax.set_yticks(range(len(cases)))
    ax.set_yticklabels([c[0] for c in reversed(cases)])
    ax.set_xscale("log")
    ax.set_xlabel("ms from the colour's change to the key's arrival (log scale)\n"
                  "dot: median; bar: to p99; |: p95; x: the longest")
    ax.set_title(title)
    ax.grid(axis="x", which="both", color="#dddddd", linewidth=0.5)
    ax.set_axisbelow(True)
    lo = min(c[1][0] for c in cases)
    hi = max(c[1][3] for c in cases)
    ax.set_xlim(lo / 2, hi * 4)
    fig.tight_layout(rect=(0, 0.03, 1, 1))
    caption(fig, text)
    fig.savefig(path, metadata={"Date": None})
    plt.close(fig)
    return True


OURS, ALT, LOADED = "#1f6fb4", "#c0392b", "#7d5ba6"


def by_mode(table):
    cases = []
    for part, case, result in table:
        d = distribution(result)
        if not d:
            continue
        if part == "latency by mode" and ":" not in case:
            label = case.replace("1000 ticks a second, ", "").replace(" acting on every pass", "")
            label = re.sub(r"^1 rules", "1 rule", label)
            cases.append((label.replace('"', "") + ", X11", d, OURS))
        elif part == "beside busy loops":
            cases.append((case.replace(" (the default)", ""), d, LOADED))
    for part, case, result in table:
        d = distribution(result)
        if d and part == "alternatives":
            cases.append((case.replace(", latency", ""), d, ALT))
    return cases


def by_desktop(table):
    """Taps at 1, 10 and 100 rules on each desktop, then the alternatives."""
    cases = []
    for part, case, result in table:
        d = distribution(result)
        tap = re.match(r"1000 ticks a second, (\d+) rules?, tap", case)
        if d and part == "latency by mode" and tap and ":" not in case:
            cases.append((f"X11: {tap.group(1)} rule{'s' if tap.group(1) != '1' else ''}, tap",
                          d, OURS))
        elif d and part.endswith(" reaction") and re.match(r"\d+ rules?, tap,", case):
            where = part[: -len(" reaction")].replace("Wayland", "sway").replace(
                "GNOME through the portals", "portals on mutter").replace("GNOME", "GNOME (mutter)")
            cases.append((f"{where}: {case.replace(', 1000 ticks a second', '')}", d, OURS))
    for part, case, result in table:
        d = distribution(result)
        if d and (part == "alternatives" or "shell loop" in case):
            where = "sway: " if part.endswith(" reaction") else "X11: "
            cases.append((where + case.replace(", latency", ""), d, ALT))
    return cases


def cpu_chart(table, path, text):
    bars = []  # (label, program, display server, an alternative)
    for part, case, result in table:
        m = CPU_X.search(result)
        if m and (part in ("resources", "alternatives") and "spread rules at 1000" in case
                  or part == "alternatives"):
            label = case.replace("pixelpress, ", "").replace(" at 1000 ticks a second", "")
            label = label.replace(", CPU on an unchanging screen", ", still screen")
            bars.append((label + " (X11)", float(m.group(2)), float(m.group(3)),
                         part == "alternatives"))
        m = CPU_W.search(result)
        if m and part.endswith(" CPU") and "run stopped" not in case:
            where = part[: -len(" CPU")]
            bars.append((f"{where}: {case.replace(', 10 s', '')}", float(m.group(1)),
                         float(m.group(3)), False))
    if not bars:
        return False
    fig, ax = plt.subplots(figsize=(8, 0.3 * len(bars) + 1.3))
    ys = range(len(bars))
    program = [b[1] for b in reversed(bars)]
    server = [b[2] for b in reversed(bars)]
    alternative = [b[3] for b in reversed(bars)]
    ax.barh(ys, program, color=[ALT if a else OURS for a in alternative],
            label="the program (red: an alternative)")
    ax.barh(ys, server, left=program, color="#9ab8d6", label="the display server")
    for y, (p, s) in enumerate(zip(program, server)):
        ax.text(p + s + 1, y, f"{p + s:.1f} %", va="center", fontsize=7)
    ax.set_yticks(list(ys))
    ax.set_yticklabels([b[0] for b in reversed(bars)], fontsize=7)
    ax.set_xlabel("CPU, % of one core")
    ax.set_title("CPU on a still and a changing screen")
    ax.legend(loc="upper right", fontsize=7)
    ax.set_xlim(0, max(p + s for p, s in zip(program, server)) * 1.15 + 2)
    ax.grid(axis="x", color="#dddddd", linewidth=0.5)
    ax.set_axisbelow(True)
    fig.tight_layout(rect=(0, 0.03, 1, 1))
    caption(fig, text)
    fig.savefig(path, metadata={"Date": None})
    plt.close(fig)
    return True


def pass_chart(table, path, text):
    series = {}
    for part, case, result in table:
        n = re.match(r"(\d+) (?:rules spread|spread rules)", case)
        if part == "pass cost" and n:
            for name, pattern in (("one X request per rule", r"one read per rule ([\d.]+) us"),
                                  ("a pass read afresh", r"read afresh ([\d.]+) us"),
                                  ("a pass, screen unchanged", r"unchanged ([\d.]+) us")):
                m = re.search(pattern, result)
                if m:
                    series.setdefault(name, []).append((int(n.group(1)), float(m.group(1))))
        elif part == "scale" and n:
            m = re.search(r"pass median ([\d.]+) us", result)
            what = {"screen still": "running program, still screen (median)",
                    "the whole screen changing 60 times a second":
                        "running program, whole screen changing (median)"}
            for end, name in what.items():
                if m and case.endswith(end):
                    series.setdefault(name, []).append((int(n.group(1)), float(m.group(1))))
    if not series:
        return False
    fig, ax = plt.subplots(figsize=(7, 4.2))
    for name, points in series.items():
        points.sort()
        ax.plot([p[0] for p in points], [p[1] for p in points], marker="o", markersize=3,
                label=name)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("rules")
    ax.set_ylabel("one pass, microseconds (log scale)")
    ax.set_title("A pass's cost against the number of rules (X11)")
    ax.grid(which="both", color="#dddddd", linewidth=0.5)
    ax.legend(fontsize=7)
    fig.tight_layout(rect=(0, 0.03, 1, 1))
    caption(fig, text)
    fig.savefig(path, metadata={"Date": None})
    plt.close(fig)
    return True


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    out, text = Path(argv[1]), argv[2]
    table = list(rows(argv[3:]))
    out.mkdir(parents=True, exist_ok=True)
    made = []
    if latency_chart(by_mode(table), "Reactions by mode and rule count, against the "
                     "alternatives", out / "latency-by-mode.svg", text):
        made.append("latency-by-mode.svg")
    if latency_chart(by_desktop(table), "Reactions by desktop, against the alternatives",
                     out / "latency-by-desktop.svg", text):
        made.append("latency-by-desktop.svg")
    if cpu_chart(table, out / "cpu.svg", text):
        made.append("cpu.svg")
    if pass_chart(table, out / "pass-cost.svg", text):
        made.append("pass-cost.svg")
    print(f"charts in {out}: {', '.join(made) if made else 'none (no rows to draw)'}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
