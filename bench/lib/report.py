"""The Markdown report from the per-round runs: the headline (server CPU per
request, node beside nginx), the full tables, the growth and the targets."""
import math
import statistics

SATURATED = 0.9  # wrk's CPU share of its core from which it bounds the run
DISTURBED = 0.15  # cores used by other processes from which a run is not counted
# The names of the node's and nginx's runs of an interleaved pair, beside
# "node" and "nginx" for the runs in turn.
INTERLEAVED = ("node interleaved", "nginx interleaved")
KEYS = ("rps", "p50_ms", "p99_ms", "cpu_us_per_req", "faults_per_req", "rss_kib",
        "rss_start_kib")


def _median(runs, key):
    """Median of the runs' `key`, leaving out runs where it is unknown."""
    values = [r[key] for r in runs if r[key] is not None]
    return statistics.median(values) if values else None


def _quiet(run):
    return run["other_cores"] < DISTURBED


def summarize(runs):
    """Medians over the rounds of one scenario on one server that nothing
    else disturbed (over all rounds when every one was disturbed)."""
    quiet = [r for r in runs if _quiet(r)]
    used = quiet or runs
    out = {k: _median(used, k) for k in KEYS}
    out["wrk_cpu"] = max(r["wrk_cpu"] for r in used)
    out["rounds_used"] = len(used) if quiet else 0
    out["rounds"] = len(runs)
    out["other_cores"] = max(r["other_cores"] for r in runs)
    out["errors"] = sum(r["socket_errors"] + r["wrong_status"] for r in runs)
    if "idle_bytes_per_conn" in runs[0]:
        out["idle_bytes_per_conn"] = _median(runs, "idle_bytes_per_conn")
    return out


def _ratio(a, b):
    return a / b if a is not None and b else float("nan")


def ms_text(value):
    return "-" if value is None else f"{value:.2f}"


def pair_ratios(per_server, key, servers=("node", "nginx")):
    """node/nginx of `key` for each round's pair that no other process
    disturbed (every pair when all were): the two runs of a pair were
    seconds apart, or interleaved, so a drift of the VM's speed between
    rounds cancels."""
    pairs = list(zip(per_server.get(servers[0], []), per_server.get(servers[1], [])))
    pairs = [(n, g) for n, g in pairs if n[key] is not None and g[key] is not None]
    quiet = [(n, g) for n, g in pairs if _quiet(n) and _quiet(g)]
    return [_ratio(n[key], g[key]) for n, g in quiet or pairs]


def ratio_text(ratios):
    """Median of the per-round ratios with their spread, e.g. 0.97 (0.91-1.02)."""
    if not ratios:
        return "-"
    if len(ratios) == 1:
        return f"{ratios[0]:.2f}"
    return f"{statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})"


def stored_label(count):
    return "empty" if count == 0 else f"{count:,}"


def _rows(scenarios, runs, summary, sizes):
    """(scenario, size, validators stored, per-server runs, per-server summary)
    for every measured pair."""
    for sc in scenarios:
        for size in sizes:
            per = runs[str(size)][sc.name]
            s = summary[str(size)][sc.name]
            if "node" in s and "nginx" in s:
                yield sc, size, max(size, sc.min_fill), per, s


def _flag(share):
    text = "%.0f%%" % (share * 100)
    return f"**{text}**" if share >= SATURATED else text


def cpu_servers(per_server):
    """The runs whose CPU per request compares the two servers: the
    interleaved ones when the scenario has them, else the runs in turn."""
    return INTERLEAVED if per_server.get(INTERLEAVED[0]) else ("node", "nginx")


def headline(scenarios, main, sizes):
    lines = [
        "| scenario | stored | CPU µs/req node | CPU µs/req nginx | node/nginx (range over "
        "rounds) | runs |",
        "|---|---:|---:|---:|---:|---|",
    ]
    for sc, _, stored, per, s in _rows(scenarios, main["runs"], main["summary"], sizes):
        servers = cpu_servers(per)
        n, g = s[servers[0]], s[servers[1]]
        lines.append(f"| {sc.title} | {stored_label(stored)} | {n['cpu_us_per_req']:.1f} | "
                     f"{g['cpu_us_per_req']:.1f} | "
                     f"{ratio_text(pair_ratios(per, 'cpu_us_per_req', servers))} | "
                     f"{'interleaved' if servers == INTERLEAVED else 'in turn'} |")
    return "\n".join(lines)


def full_table(scenarios, main, sizes):
    lines = [
        "| scenario | stored | node rps | nginx rps | rps node/nginx | node p50 / p99 ms | "
        "nginx p50 / p99 ms | p99 node/nginx | peak RSS MiB node / nginx | "
        "faults/req node | wrk CPU node / nginx | quiet rounds node / nginx |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for sc, _, stored, per, s in _rows(scenarios, main["runs"], main["summary"], sizes):
        n, g = s["node"], s["nginx"]
        # A pipelined run's latencies are a batch's, and wrk's are unsure.
        latency = ("- | - | -" if sc.pipeline else
                   f"{ms_text(n['p50_ms'])} / {ms_text(n['p99_ms'])} | "
                   f"{ms_text(g['p50_ms'])} / {ms_text(g['p99_ms'])} | "
                   f"{ratio_text(pair_ratios(per, 'p99_ms'))}")
        lines.append(
            f"| {sc.title} | {stored_label(stored)} | {n['rps']:,.0f} | {g['rps']:,.0f} | "
            f"{ratio_text(pair_ratios(per, 'rps'))} | {latency} | "
            f"{n['rss_kib'] / 1024:.1f} / {g['rss_kib'] / 1024:.1f} | "
            f"{n['faults_per_req']:.3f} | {_flag(n['wrk_cpu'])} / {_flag(g['wrk_cpu'])} | "
            f"{n['rounds_used']} / {g['rounds_used']} |")
    return "\n".join(lines)


def pipelined_table(scenarios, main, sizes):
    lines = ["| scenario | stored | node rps | nginx rps | node/nginx (range over rounds) | "
             "wrk CPU node / nginx |", "|---|---:|---:|---:|---:|---:|"]
    for sc, _, stored, per, s in _rows(scenarios, main["runs"], main["summary"], sizes):
        if sc.pipeline:
            n, g = s["node"], s["nginx"]
            lines.append(f"| {sc.title} | {stored_label(stored)} | {n['rps']:,.0f} | "
                         f"{g['rps']:,.0f} | {ratio_text(pair_ratios(per, 'rps'))} | "
                         f"{_flag(n['wrk_cpu'])} / {_flag(g['wrk_cpu'])} |")
    return "\n".join(lines) if len(lines) > 2 else ""


def growth_cpu_ratios(summary, sc, smallest, size):
    """The node's CPU per request at `size` over its CPU at `smallest`, and
    nginx's ratio of the same two runs. The runs of two sizes are minutes
    apart, and this VM's speed drifts over minutes by as much as the registry
    moves the node; nginx, answering a fixed text, moves only with the VM, so
    the first over the second is the node's change less that drift."""
    first, last = summary[str(smallest)][sc.name], summary[str(size)][sc.name]

    def ratio(server):
        if not (first.get(server) and last.get(server)):
            return float("nan")
        return _ratio(last[server]["cpu_us_per_req"], first[server]["cpu_us_per_req"])

    return ratio("node"), ratio("nginx")


def growth_table(scenarios, growth, sizes):
    lines = [
        "| scenario | stored | CPU µs/req node / nginx | node CPU / smallest registry's "
        "(over nginx's own) | "
        "p99 ms node / nginx | p99 node/nginx (range) | faults/req node | rps node / nginx | "
        "wrk CPU node |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    summary = growth["summary"]
    for sc, size, stored, per, s in _rows(scenarios, growth["runs"], summary, sizes):
        n, g = s["node"], s["nginx"]
        rel, drift = growth_cpu_ratios(summary, sc, sizes[0], size)
        lines.append(
            f"| {sc.title} | {stored_label(stored)} | {n['cpu_us_per_req']:.1f} / "
            f"{g['cpu_us_per_req']:.1f} | {rel:.2f} ({rel / drift:.2f}) | "
            f"{ms_text(n['p99_ms'])} / {ms_text(g['p99_ms'])} | "
            f"{ratio_text(pair_ratios(per, 'p99_ms'))} | {n['faults_per_req']:.3f} | "
            f"{n['rps']:,.0f} / {g['rps']:,.0f} | {_flag(n['wrk_cpu'])} |")
    return "\n".join(lines)


def growth_memory(growth, sizes):
    """Per size: RSS per validator stake from the filler's own readings
    (validators only) and from the node's RSS less an empty node's (with the
    delegations), medians over the node runs."""
    rows = []
    for size in sizes:
        fills = [r["fill"] for per in growth["runs"][str(size)].values() for r in per["node"]
                 if "fill" in r]
        starts = [r["rss_start_kib"] for per in growth["runs"][str(size)].values()
                  for r in per["node"]]
        if not fills:
            continue
        validators = statistics.median(
            (f["rss_validators_kib"] - f["rss_start_kib"]) * 1024 / f["validators"] for f in fills)
        delegations = fills[0]["delegations"]
        per_delegation = statistics.median(
            (f["rss_delegations_kib"] - f["rss_validators_kib"]) * 1024 / f["delegations"]
            for f in fills) if delegations else float("nan")
        node = (statistics.median(starts) - growth["empty_rss_kib"]) * 1024 / size
        rows.append({"size": size, "delegations": int(delegations),
                     "fill_s": statistics.median(f["seconds"] for f in fills),
                     "bytes_per_validator": validators, "bytes_per_delegation": per_delegation,
                     "node_bytes_per_validator": node})
    return rows


def growth_memory_table(rows, api_fill):
    lines = [
        "| stored validators | delegations | fill s | RSS per validator stake (filler, "
        "validators only) | RSS per delegation (filler) | node RSS less an empty node's, per "
        "validator |",
        "|---:|---:|---:|---:|---:|---:|",
    ]
    for r in rows:
        lines.append(f"| {r['size']:,} | {r['delegations']:,} | {r['fill_s']:.1f} | "
                     f"{r['bytes_per_validator']:.0f} B | {r['bytes_per_delegation']:.0f} B | "
                     f"{r['node_bytes_per_validator']:.0f} B |")
    text = "\n".join(lines)
    if api_fill:
        text += (f"\n\nThrough the API instead (a fresh node, {api_fill['stakes']:,} new "
                 f"validator stakes under wrk): {api_fill['bytes_per_stake']:.0f} B per "
                 "validator stake.")
    return text


def _holds(ratios, test):
    """The target on the median of the per-round ratios; None when unmeasured."""
    return test(statistics.median(ratios)) if ratios else None


def targets(opts, chosen, growth_scenarios, results):
    """(description, value text, holds) for each target that was measured."""
    rows = []
    sizes = opts.fill_sizes
    main, growth = results["main"], results.get("growth")
    for sc, _, stored, per, _s in _rows(chosen, main["runs"], main["summary"], sizes):
        r = pair_ratios(per, "cpu_us_per_req", cpu_servers(per))
        rows.append((f"server CPU per request node/nginx <= 1.00: {sc.title}, "
                     f"{stored_label(stored)}", ratio_text(r), _holds(r, lambda m: m <= 1.0)))
    for sc, _, stored, per, _s in _rows(chosen, main["runs"], main["summary"], sizes):
        if sc.pipeline:
            r = pair_ratios(per, "rps")
            rows.append((f"rps node/nginx >= 1.00: {sc.title}, {stored_label(stored)}",
                         ratio_text(r), _holds(r, lambda m: m >= 1.0)))
    for sc, _, stored, per, _s in _rows(chosen, main["runs"], main["summary"], sizes):
        if not sc.pipeline:
            r = pair_ratios(per, "p99_ms")
            rows.append((f"p99 node/nginx <= 2.0: {sc.title}, {stored_label(stored)}",
                         ratio_text(r), _holds(r, lambda m: m <= 2.0)))
    names = {sc.name for sc in chosen}
    for size in sizes if {"stake", "stake-idle"} <= names else []:
        s = main["summary"][str(size)]
        if "node" not in s["stake-idle"] or "node" not in s["stake"]:
            continue
        idle = s["stake-idle"]["node"]
        r = _ratio(idle["rps"], s["stake"]["node"]["rps"])
        rows.append((f"node rps with 2,000 idle / without >= 0.9, {stored_label(size)}",
                     f"{r:.2f}", r >= 0.9))
        b = idle["idle_bytes_per_conn"]
        rows.append((f"node memory per idle connection <= 2 KiB, {stored_label(size)}",
                     f"{b:,.0f} B", b <= 2048))
    memory = results.get("memory")
    if memory:
        b = memory["bytes_per_stake"]
        rows.append((f"node RSS per stored validator stake <= 400 B ({memory['stakes']:,} stakes "
                     "through the API)", f"{b:,.0f} B", b <= 400))
    if growth:
        gs = opts.growth_sizes
        for sc, size, stored, per, s in _rows(growth_scenarios, growth["runs"],
                                             growth["summary"], gs):
            r = pair_ratios(per, "p99_ms")
            rows.append((f"p99 node/nginx <= 2.0: {sc.title}, {stored_label(stored)}",
                         ratio_text(r), _holds(r, lambda m: m <= 2.0)))
        for sc in growth_scenarios:
            r, drift = growth_cpu_ratios(growth["summary"], sc, gs[0], gs[-1])
            if len(gs) < 2 or math.isnan(r):  # one size, or a node run missing
                continue
            rows.append((f"CPU per request at {gs[-1]:,} / at {gs[0]:,} <= 1.5: {sc.title} "
                         "(in brackets: over nginx's own ratio of the same runs)",
                         f"{r:.2f} ({r / drift:.2f})", r <= 1.5))
        # Below a million records the shards' first buckets and the heap's
        # granularity weigh too much for a figure per record.
        for row in (r for r in growth["memory"] if r["size"] >= 1000000):
            b = row["bytes_per_validator"]
            rows.append((f"RSS per stored validator stake <= 300 B at {row['size']:,}",
                         f"{b:.0f} B", b <= 300))
    startup = results.get("startup")
    if startup:
        m = startup["median_ms"]
        text = (f"start-up, exec to port accepting <= 5 ms (median of {startup['runs']}, before "
                f"the load runs; nginx: {startup['nginx']['median_ms']:.2f} ms")
        later = startup.get("after_load")
        if later:
            text += (f"; after them node {later['median_ms']:.2f} ms, "
                     f"nginx {later['nginx']['median_ms']:.2f} ms")
        rows.append((text + ")", f"{m:.2f} ms", m <= 5))
    lines = ["| target | measured | holds |", "|---|---:|---|"]
    verdict = {True: "yes", False: "**no**", None: "not measured"}
    lines += [f"| {d} | {v} | {verdict[ok]} |" for d, v, ok in rows]
    return "\n".join(lines)


def notes(scenario_sets, results):
    """Saturation, disturbance, errors and skipped scenarios, in sentences."""
    saturated, disturbed, errors = [], [], []
    for scenarios, part in scenario_sets:
        for size, by_name in part["summary"].items():
            for sc in scenarios:
                for server, s in by_name.get(sc.name, {}).items():
                    where = f"{sc.title}, {stored_label(max(int(size), sc.min_fill))}, {server}"
                    if s["wrk_cpu"] >= SATURATED and server not in INTERLEAVED:
                        saturated.append(where)
                    if s["other_cores"] >= DISTURBED:
                        left = s["rounds"] - s["rounds_used"] if s["rounds_used"] else s["rounds"]
                        disturbed.append(f"{where}: {left} of {s['rounds']}, up to "
                                         f"{s['other_cores']:.2f} cores")
                    if s["errors"]:
                        errors.append(f"{where}: {s['errors']}")
    out = []
    if saturated:
        out.append("wrk used 90 % or more of its core (the load generator set the rate, not the "
                   "server) in: " + "; ".join(saturated) + ".")
    if disturbed:
        out.append("Runs during which other processes used 0.15 of a core or more are left out "
                   "of the medians (0 quiet rounds: only disturbed ones, the figure means "
                   "little): " + "; ".join(disturbed) + ".")
    else:
        out.append("No other process used 0.15 of a core or more during any run.")
    if errors:
        out.append("Unexpected socket errors or statuses: " + "; ".join(errors) + ".")
    out += results.get("skipped", [])
    return "\n\n".join(out)


def document(opts, chosen, growth_scenarios, results):
    main = results["main"]
    growth = results.get("growth")
    parts = [
        f"Rounds: {opts.rounds} x {opts.duration} s per scenario and server; wrk -t1 "
        f"-c{opts.connections}; {opts.idle} idle connections; medians over the rounds "
        "that no other process disturbed; node/nginx ratios are medians of the per-round "
        "ratios, their range in brackets.",
    ]
    if chosen:
        pipelined = pipelined_table(chosen, main, opts.fill_sizes)
        parts += ["Server CPU per request (user plus system time of the server's threads over "
                  "the run, divided by the requests; interleaved: both servers running, the "
                  "load switched from one to the other every "
                  f"{opts.slice_ms} ms for {opts.duration} s in all):",
                  headline(chosen, main, opts.fill_sizes),
                  pipelined and ("Requests per second with 16 requests in each write (wrk times "
                                 "a batch, not a request, so these have no latency figures of "
                                 "their own):\n\n" + pipelined),
                  "Every scenario:", full_table(chosen, main, opts.fill_sizes)]
    if growth:
        parts += [f"Growth ({opts.growth_rounds} rounds; registries filled by "
                  "bench/tools/filled_node, a tenth as many delegations as validators):",
                  growth_table(growth_scenarios, growth, opts.growth_sizes),
                  growth_memory_table(growth["memory"], growth.get("api_fill"))]
    parts.append(targets(opts, chosen, growth_scenarios, results))
    parts.append(notes([(chosen, main)] + ([(growth_scenarios, growth)] if growth else []),
                       results))
    c = results["conditions"]
    parts.append(f"Machine: {c['cpu']}, Linux {c['kernel']}; {c['nginx']}; {c['wrk']}; "
                 f"node at {c['commit']}; load average {c['load_average']} before, "
                 f"{c['load_average_after']} after; {c['date']}.")
    return "\n\n".join(p for p in parts if p)
