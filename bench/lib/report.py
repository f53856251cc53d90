"""The figures table and the targets, in Markdown, from the per-round runs."""
import statistics

SATURATED = 0.9  # wrk's CPU share of its core from which it bounds the run


def _median(runs, key):
    return statistics.median(r[key] for r in runs)


DISTURBED = 0.15  # cores used by other processes from which a run is not counted


def summarize(runs):
    """Medians over the rounds of one scenario on one server that nothing
    else disturbed (over all rounds when every one was disturbed)."""
    quiet = [r for r in runs if r["other_cores"] < DISTURBED]
    used = quiet or runs
    out = {k: _median(used, k) for k in ("rps", "p50_ms", "p99_ms", "cpu_us_per_req", "rss_kib")}
    out["wrk_cpu"] = max(r["wrk_cpu"] for r in used)
    out["rounds_used"] = len(used) if quiet else 0
    out["other_cores"] = max(r["other_cores"] for r in runs)
    out["errors"] = sum(r["socket_errors"] + r["wrong_status"] for r in runs)
    if "idle_bytes_per_conn" in runs[0]:
        out["idle_bytes_per_conn"] = _median(runs, "idle_bytes_per_conn")
    return out


def _ratio(a, b):
    return a / b if b else float("nan")


def table(scenarios, summary):
    lines = [
        "| scenario | node rps | nginx rps | rps node/nginx | node p50 / p99 ms | "
        "nginx p50 / p99 ms | p99 node/nginx | peak RSS MiB node / nginx | "
        "CPU µs/req node / nginx | wrk CPU node / nginx | quiet rounds node / nginx |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for sc in scenarios:
        n = summary[sc.name].get("node")
        g = summary[sc.name].get("nginx")
        if not n or not g:
            continue
        flag = lambda s: "**%.0f%%**" % (s * 100) if s >= SATURATED else "%.0f%%" % (s * 100)
        lines.append(
            f"| {sc.title} | {n['rps']:,.0f} | {g['rps']:,.0f} | {_ratio(n['rps'], g['rps']):.2f} | "
            f"{n['p50_ms']:.2f} / {n['p99_ms']:.2f} | {g['p50_ms']:.2f} / {g['p99_ms']:.2f} | "
            f"{_ratio(n['p99_ms'], g['p99_ms']):.2f} | "
            f"{n['rss_kib'] / 1024:.1f} / {g['rss_kib'] / 1024:.1f} | "
            f"{n['cpu_us_per_req']:.1f} / {g['cpu_us_per_req']:.1f} | "
            f"{flag(n['wrk_cpu'])} / {flag(g['wrk_cpu'])} | "
            f"{n['rounds_used']} / {g['rounds_used']} |")
    return "\n".join(lines)


def targets(scenarios, summary, memory, startup):
    """(description, value text, holds) for each target that was measured."""
    rows = []
    both = [sc for sc in scenarios if "node" in summary[sc.name] and "nginx" in summary[sc.name]]
    for sc in both:
        n, g = summary[sc.name]["node"], summary[sc.name]["nginx"]
        r = _ratio(n["rps"], g["rps"])
        rows.append((f"rps node/nginx >= 0.9: {sc.title}", f"{r:.2f}", r >= 0.9))
    for sc in both:
        n, g = summary[sc.name]["node"], summary[sc.name]["nginx"]
        r = _ratio(n["p99_ms"], g["p99_ms"])
        rows.append((f"p99 node/nginx <= 2.0: {sc.title}", f"{r:.2f}", r <= 2.0))
    names = {sc.name for sc in scenarios}
    if {"stake", "stake-idle"} <= names and "node" in summary["stake-idle"]:
        idle = summary["stake-idle"]["node"]
        r = _ratio(idle["rps"], summary["stake"]["node"]["rps"])
        rows.append(("node rps with 2,000 idle / without >= 0.9", f"{r:.2f}", r >= 0.9))
        b = idle["idle_bytes_per_conn"]
        rows.append(("node memory per idle connection <= 2 KiB", f"{b:,.0f} B", b <= 2048))
    if memory:
        b = memory["bytes_per_stake"]
        rows.append((f"node RSS per stored validator stake <= 400 B ({memory['stakes']:,} stakes)",
                     f"{b:,.0f} B", b <= 400))
    if startup:
        m = startup["median_ms"]
        text = (f"start-up, exec to port accepting <= 10 ms (median of {startup['runs']}, before "
                f"the load runs; nginx: {startup['nginx']['median_ms']:.2f} ms")
        later = startup.get("after_load")
        if later:
            text += (f"; after them node {later['median_ms']:.2f} ms, "
                     f"nginx {later['nginx']['median_ms']:.2f} ms")
        rows.append((text + ")", f"{m:.2f} ms", m <= 10))
    lines = ["| target | measured | holds |", "|---|---:|---|"]
    lines += [f"| {d} | {v} | {'yes' if ok else '**no**'} |" for d, v, ok in rows]
    return "\n".join(lines)


def per_round(scenarios, runs):
    """The node/nginx ratios of each round on its own: the two servers of a
    round ran back to back, so a change of the VM's speed between rounds,
    which moves both medians, cancels out here. Rounds that another process
    disturbed are shown in brackets."""
    lines = ["| scenario | rps node/nginx per round | p99 node/nginx per round |",
             "|---|---|---|"]
    for sc in scenarios:
        pairs = list(zip(runs[sc.name].get("node", []), runs[sc.name].get("nginx", [])))
        if not pairs:
            continue

        def cells(key):
            out = []
            for n, g in pairs:
                text = f"{_ratio(n[key], g[key]):.2f}"
                quiet = max(n["other_cores"], g["other_cores"]) < DISTURBED
                out.append(text if quiet else f"({text})")
            return " ".join(out)

        lines.append(f"| {sc.title} | {cells('rps')} | {cells('p99_ms')} |")
    return "\n".join(lines)


def saturation(scenarios, summary):
    notes = [f"{sc.title} ({server})" for sc in scenarios
             for server, s in summary[sc.name].items() if s["wrk_cpu"] >= SATURATED]
    if not notes:
        return "wrk was not saturated in any run (its CPU stayed below 90 % of its core)."
    return ("wrk itself was saturated (>= 90 % of its core), so these figures are bounded by the "
            "load generator, not the server: " + "; ".join(notes) + ".")


def disturbance(scenarios, summary, rounds):
    """Says which figures other processes on the machine disturbed."""
    bad = [f"{sc.title} ({server}: {rounds - s['rounds_used'] if s['rounds_used'] else rounds} "
           f"of {rounds}, up to {s['other_cores']:.2f} cores)"
           for sc in scenarios for server, s in summary[sc.name].items()
           if s["other_cores"] >= DISTURBED]
    if not bad:
        return "No other process used 0.15 of a core or more during any run."
    return ("Runs during which other processes used 0.15 of a core or more are left out of the "
            "medians (a row with 0 quiet rounds has only disturbed ones and means little): " +
            "; ".join(bad) + ".")


def errors(scenarios, summary):
    bad = [f"{sc.title} ({server}: {s['errors']})" for sc in scenarios
           for server, s in summary[sc.name].items() if s["errors"]]
    return "Unexpected socket errors or statuses: " + "; ".join(bad) + "." if bad else ""
