#!/usr/bin/python3
"""Draws the load benchmark's results (results.json of bench/run.py) as PNG
charts beside it:

    cpu_per_request.png  server CPU per request, node beside nginx, per scenario
    p99.png              p99 latency, node beside nginx, per scenario
    pipelined_rps.png    requests per second of the pipelined scenarios
    growth.png           CPU per request, p99 and RSS per validator against
                         the registry's size

    /usr/bin/python3 bench/charts.py [RESULTS_DIR]   (default build/bench-results)

Needs Debian's python3-matplotlib, importable from /usr/bin/python3 only
(scripts/run-bench installs it). A chart whose figures the run did not take
is not drawn.
"""
import json
import os
import sys

import matplotlib
import matplotlib.ticker

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

NODE, NGINX = "#1f77b4", "#9a9a9a"


@matplotlib.ticker.FuncFormatter
def _thousands(value, _position):
    return f"{value / 1000:g}k" if value >= 10000 else f"{value:g}"


def stored_label(count):
    return "empty registry" if count == 0 else f"{count:,} validators stored"


def _values(runs, key):
    return [r[key] for r in runs if r.get(key) is not None]


INTERLEAVED = ("node interleaved", "nginx interleaved")


def _in_turn(per):
    return ("node", "nginx")


def _interleaved_first(per):
    """The interleaved runs when the scenario has them (the CPU per request
    the report compares), else the runs in turn."""
    return INTERLEAVED if per.get(INTERLEAVED[0]) else ("node", "nginx")


def _bar_panels(results, key, unit, path, pick, servers=_in_turn):
    """One panel per registry: a horizontal pair of bars (node, nginx) per
    scenario, the median over rounds with the lowest and highest round;
    `servers` names the two runs of a scenario to draw."""
    main = results.get("main", {})
    sizes = [s for s in main.get("runs", {}) if main["runs"][s]]
    titles = {name: sc["title"] for name, sc in results["scenarios"].items()}
    panels = []
    for size in sizes:
        rows = []
        for name, per in main["runs"][size].items():
            a, b = servers(per)
            if not pick(name) or not per.get(a) or not per.get(b):
                continue
            node, nginx = _values(per[a], key), _values(per[b], key)
            if node and nginx:
                title = titles[name]
                least = results["scenarios"][name]["min_fill"]
                if least > int(size):
                    title += f" ({least:,} stored)"
                rows.append((title, node, nginx))
        if rows:
            panels.append((int(size), rows))
    if not panels:
        return False
    height = max(len(rows) for _, rows in panels) * 0.55 + 1.2
    fig, axes = plt.subplots(1, len(panels), figsize=(6.5 * len(panels), height), squeeze=False)
    for ax, (size, rows) in zip(axes[0], panels):
        ys = range(len(rows))
        for offset, index, colour, label in ((-0.2, 1, NODE, "node"), (0.2, 2, NGINX, "nginx")):
            med = [sorted(r[index])[len(r[index]) // 2] for r in rows]
            lo = [m - min(r[index]) for m, r in zip(med, rows)]
            hi = [max(r[index]) - m for m, r in zip(med, rows)]
            ax.barh([y + offset for y in ys], med, height=0.38, color=colour, label=label,
                    xerr=[lo, hi], capsize=2, error_kw={"elinewidth": 0.8})
        ax.set_yticks(list(ys))
        ax.set_yticklabels([r[0] for r in rows], fontsize=8)
        ax.invert_yaxis()
        ax.set_xlabel(unit)
        ax.xaxis.set_major_formatter(_thousands)
        ax.set_title(stored_label(size), fontsize=10)
        ax.grid(axis="x", alpha=0.3)
    axes[0][0].legend(loc="lower right", fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def _growth(results, path):
    growth = results.get("growth")
    if not growth:
        return False
    sizes = sorted(int(s) for s in growth["runs"])
    titles = {name: sc["title"] for name, sc in results["scenarios"].items()}
    names = list(growth["runs"][str(sizes[0])])
    fig, axes = plt.subplots(1, 3, figsize=(16, 4.6))
    for ax, key, unit in ((axes[0], "cpu_us_per_req", "server CPU µs per request"),
                          (axes[1], "p99_ms", "p99 ms")):
        for i, name in enumerate(names):
            colour = f"C{i}"
            for server, style in (("node", "-o"), ("nginx", ":x")):
                xs, ys = [], []
                for size in sizes:
                    s = growth["summary"][str(size)][name].get(server)
                    if s and s.get(key) is not None:
                        xs.append(size)
                        ys.append(s[key])
                if xs:
                    ax.plot(xs, ys, style, color=colour, markersize=4,
                            label=f"{titles[name]} ({server})")
        ax.set_xscale("log")
        ax.set_xlabel("validators stored")
        ax.set_ylabel(unit)
        ax.set_ylim(bottom=0)
        ax.grid(alpha=0.3)
    axes[0].legend(fontsize=6.5)
    memory = growth.get("memory") or []
    ax = axes[2]
    if memory:
        xs = [m["size"] for m in memory]
        ax.plot(xs, [m["bytes_per_validator"] for m in memory], "-o", markersize=4,
                label="filler's own RSS, validators only")
        ax.plot(xs, [m["node_bytes_per_validator"] for m in memory], "--s", markersize=4,
                label="node less an empty node, with delegations")
        api = growth.get("api_fill")
        if api:
            ax.plot([api["stakes"]], [api["bytes_per_stake"]], "D", color="C3",
                    label="through the API")
        ax.axhline(300, color="C3", linewidth=0.8, linestyle=":", label="300 B")
        ax.legend(fontsize=7)
    ax.set_xscale("log")
    ax.set_xlabel("validators stored")
    ax.set_ylabel("RSS bytes per validator stake")
    ax.set_ylim(bottom=0)
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "bench-results")
    with open(os.path.join(out, "results.json")) as f:
        results = json.load(f)
    pipelined = lambda name: results["scenarios"][name]["pipeline"] > 0  # noqa: E731
    drawn = []
    charts = [
        ("cpu_per_request.png",
         lambda p: _bar_panels(results, "cpu_us_per_req", "server CPU µs per request", p,
                               lambda n: True, _interleaved_first)),
        ("p99.png",
         lambda p: _bar_panels(results, "p99_ms", "p99 ms (one request per write)",
                               p, lambda n: not pipelined(n))),
        ("pipelined_rps.png",
         lambda p: _bar_panels(results, "rps", "requests per second, 16 pipelined per write", p,
                               pipelined)),
        ("growth.png", lambda p: _growth(results, p)),
    ]
    for name, draw in charts:
        path = os.path.join(out, name)
        if draw(path):
            drawn.append(path)
    print("charts: " + (", ".join(drawn) if drawn else "none (no figures)"))


if __name__ == "__main__":
    main()
