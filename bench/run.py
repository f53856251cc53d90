#!/usr/bin/env python3
"""Load benchmark of the node against nginx, in turn on port 8080 and interleaved.

Each server is pinned to CPU 0 and wrk (one thread) to CPU 1. Every
scenario of a round runs on both servers back to back (node first in odd
rounds, nginx first in even ones), so the two runs of a pair are seconds
apart: this VM's speed drifts over minutes. Each node lives for one run,
started afresh; a run short enough to end before the node's epoch-1 reward
distribution at 10 s starts at once, a longer one after the distribution,
so the distribution never falls inside a run. Each round then runs each
scenario once more on both at once, the node on 8080 and nginx on 8090, the
load switched between them every 100 ms, which the server CPU per request
is taken from (see measure.interleaved). The scenarios run once per
--fills value (an empty registry, one of a million validators filled by
bench/tools/filled_node), the growth scenarios once per --growth size.
Medians over rounds go to a Markdown report and every run to JSON
(bench/charts.py draws it). Run it under the port lock:
flock /tmp/relay-port.lock bench/run.py --build build
"""
import argparse
import dataclasses
import datetime
import json
import os
import platform
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lib import measure, procs, report, scenarios, servers  # noqa: E402

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
DEBIAN_PYTHON = "/usr/bin/python3"

# The longest wrk run (s) that, with the node's start, the idle connections'
# set-up and the checks, still ends before the distribution at 10 s.
LONGEST_RUN_BEFORE_REWARDS = 6
# nginx's port while it runs beside the node (the interleaved runs).
BESIDE_PORT = 8090


def options():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", required=True, help="build directory holding relay-chain")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--duration", type=int, default=5, help="seconds per wrk run")
    p.add_argument("--connections", type=int, default=64)
    p.add_argument("--idle", type=int, default=2000, help="idle connections held open")
    p.add_argument("--stakes", type=int, default=100000, help="stakes of the memory run")
    p.add_argument("--startup-runs", type=int, default=20)
    p.add_argument("--scenarios", default="",
                   help="comma-separated names (default: all; 'none': only the growth)")
    p.add_argument("--fills", default="0,1000000",
                   help="validators stored before each run of the scenarios, one set of runs "
                   "per value (0: the plain node, empty)")
    p.add_argument("--growth", default="",
                   help="registry sizes of the growth runs, comma-separated "
                   "(e.g. 1000,1000000,5000000,10000000; default: none)")
    p.add_argument("--growth-rounds", type=int, default=3)
    p.add_argument("--growth-scenarios", default="", help="comma-separated names (default: all)")
    p.add_argument("--api-fill", type=int, default=1000000,
                   help="with --growth: stakes through the API whose RSS is set beside the "
                   "filler's (0: none)")
    p.add_argument("--no-interleave", action="store_true",
                   help="no interleaved runs: server CPU per request from the runs in turn")
    p.add_argument("--skip-memory", action="store_true")
    p.add_argument("--skip-startup", action="store_true")
    p.add_argument("--out", default="", help="results directory (default: BUILD/bench-results)")
    opts = p.parse_args()
    opts.fill_sizes = [int(v) for v in opts.fills.split(",") if v]
    opts.slice_ms = round(measure.SLICE * 1000)
    opts.growth_sizes = [int(v) for v in opts.growth.split(",") if v]
    return opts


def pick(all_scenarios, names):
    wanted = [n for n in names.split(",") if n]
    if wanted == ["none"]:
        return []
    unknown = set(wanted) - {sc.name for sc in all_scenarios}
    if unknown:
        sys.exit(f"unknown scenarios: {', '.join(sorted(unknown))}")
    return [sc for sc in all_scenarios if not wanted or sc.name in wanted]


def conditions(binary):
    def run(*argv):
        r = subprocess.run(argv, capture_output=True, text=True)
        return (r.stdout + r.stderr).strip()

    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo")
                if l.startswith("model name")), platform.processor())
    return {
        "date": datetime.datetime.now().isoformat(timespec="seconds"),
        "cpu": f"{cpu}, {os.cpu_count()} CPUs",
        "kernel": platform.release(),
        "load_average": " ".join(open("/proc/loadavg").read().split()[:3]),
        "commit": run("git", "-C", os.path.dirname(binary), "rev-parse", "--short", "HEAD"),
        "nginx": run("nginx", "-v"),
        "wrk": run("wrk", "-v").splitlines()[0],
    }


def startup_times(probe, runs, binary, nginx_argv):
    """Start-up of the node and of nginx, timed the same way."""
    times = measure.startup(probe, runs, [binary])
    times["nginx"] = measure.startup(probe, runs, nginx_argv)
    return times


class Runner:
    """Runs scenarios on both servers, pair by pair, and keeps every figure."""

    def __init__(self, node, nginx, beside, opts, partial_path):
        self.node, self.nginx, self.beside, self.opts = node, nginx, beside, opts
        self.partial_path = partial_path
        self.resolved = {}  # (scenario name, fill): the scenario with the node's answer
        self.skipped = {}  # (scenario name, fill): why it was not run
        self.taken = {}  # tag: the runs of measure(tag) so far, kept should a run fail

    def measure(self, chosen, sizes, rounds, tag, interleave=False):
        """runs[size][scenario][server]: one figures dict per round; with
        `interleave`, also an interleaved pair per round (report.INTERLEAVED)."""
        runs = {size: {sc.name: {"node": [], "nginx": []} for sc in chosen} for size in sizes}
        self.taken[tag or "main"] = runs
        for rnd in range(1, rounds + 1):
            order = [self.node, self.nginx] if rnd % 2 else [self.nginx, self.node]
            for size in sizes:
                for sc in chosen:
                    fill = max(size, sc.min_fill)
                    if (sc.name, fill) in self.skipped:
                        continue
                    for server in order:
                        fig = self._run(server, sc, fill, f"{tag}{sc.name[:2]}{rnd}-")
                        if fig is None:
                            break  # the node lacks the route
                        self._keep(runs[size][sc.name], server.name, fig, rnd, sc, fill)
                    if interleave and (sc.name, fill) not in self.skipped:
                        figs = self._interleaved(sc, fill, f"{tag}{sc.name[:2]}{rnd}x-", rnd % 2)
                        for name, fig in zip(report.INTERLEAVED, figs or ()):
                            self._keep(runs[size][sc.name], name, fig, rnd, sc, fill)
        return runs

    def _keep(self, per, name, fig, rnd, sc, fill):
        per.setdefault(name, []).append(fig)
        self.save_partial()
        print(f"round {rnd} {name:17} {sc.name:16} {fill:>9,} stored "
              f"{fig['rps']:9.0f} rps  p99 {report.ms_text(fig['p99_ms']):>6} ms  "
              f"{fig['cpu_us_per_req']:5.1f} us/req  "
              f"wrk {fig['wrk_cpu'] * 100:3.0f}%", flush=True)

    def save_partial(self):
        """Every run so far, rewritten after each run: a full run takes most
        of an hour, and what it measured stays for a look if it is stopped."""
        with open(self.partial_path, "w") as f:
            json.dump({k: {str(size): v for size, v in r.items()} for k, r in self.taken.items()},
                      f)

    def _start_node(self, sc, fill):
        """Starts a fresh node for `sc`; returns the scenario as this node
        answers it (a read's answer is its own), or None when it lacks the
        route (the node is then stopped)."""
        self.node.start(wait_for_rewards=not self._before_rewards(), validators=fill or None,
                        delegations=fill // 10)
        if not sc.read:
            return sc
        key = (sc.name, fill)
        # Every node run is a fresh node with a key, and so an address, of
        # its own (the first of the validators in byte order): its answer is
        # taken anew and checked against itself; nginx keeps the first one,
        # the same length and shape.
        try:
            scenarios.set_up(sc)
            answer = scenarios.resolve(sc)
        except BaseException:
            self.node.stop()
            raise
        if answer is None:
            self.skipped[key] = (f"{sc.title} with {report.stored_label(fill)} "
                                 "stored not run: the node answers "
                                 f"{sc.path.split('?')[0]} with 404.")
            print(self.skipped[key], flush=True)
            self.node.stop()
            return None
        self.resolved.setdefault(key, answer)
        return answer

    def _before_rewards(self):
        return self.opts.duration <= LONGEST_RUN_BEFORE_REWARDS

    def _check_rewards_outside(self):
        if self._before_rewards() and self.node.log_holds("Total Stake:"):
            raise RuntimeError("the node's reward distribution fell inside a run")

    def _env(self, tag, fill):
        return {"BENCH_PREFIX": tag, "BENCH_VALIDATORS": str(fill),
                "BENCH_DELEGATIONS": str(fill // 10)}

    def _run(self, server, sc, fill, tag):
        key = (sc.name, fill)
        if sc.read and key not in self.resolved and server is self.nginx:
            raise RuntimeError(f"{sc.name}: nginx would run before the node's answer is known")
        if server is self.node:
            sc = self._start_node(sc, fill)
            if sc is None:
                return None
        else:
            server.start()
            if sc.read:
                sc = self.resolved[key]
        try:
            # The node has answered the set-up requests of a read already.
            run_sc = dataclasses.replace(sc, setup=()) if sc.read else sc
            fig = measure.run(server, run_sc, self.opts, self._env(tag, fill))
            if server is self.node:
                self._check_rewards_outside()
                if server.fill:
                    fig["fill"] = server.fill
        finally:
            server.stop()
        return fig

    def _interleaved(self, sc, fill, tag, node_first):
        """The node and nginx (on a port of its own) under load at once,
        switched every slice; figures for each, node first, or None."""
        answer = self._start_node(sc, fill)
        if answer is None:
            return None
        try:
            nginx_sc = self.resolved[(sc.name, fill)] if sc.read else sc
            self.beside.prepare(nginx_sc)
            if not sc.read:
                scenarios.set_up(sc)
            pair = [(answer, self.node, procs.PORT), (nginx_sc, self.beside, self.beside.port)]
            envs = [self._env(tag + "n", fill), self._env(tag + "g", fill)]
            order = slice(None) if node_first else slice(None, None, -1)
            figs = measure.interleaved(pair[order], sc, self.opts, envs[order])[order]
            self._check_rewards_outside()
        finally:
            self.beside.stop()
            self.node.stop()
        return figs


def summarize(runs):
    return {str(size): {name: {srv: report.summarize(r) for srv, r in per.items() if r}
                        for name, per in by_name.items()}
            for size, by_name in runs.items()}


def main():
    opts = options()
    binary = os.path.abspath(os.path.join(opts.build, "relay-chain"))
    filler = os.path.abspath(os.path.join(opts.build, "bench", "filled_node"))
    probe = os.path.abspath(os.path.join(opts.build, "bench", "startup_probe"))
    out_dir = os.path.abspath(opts.out or os.path.join(opts.build, "bench-results"))
    os.makedirs(out_dir, exist_ok=True)
    if os.cpu_count() < 2:
        sys.exit("the benchmark needs two CPUs: one for the server, one for wrk")
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool) and not os.path.exists(f"/usr/sbin/{tool}"):
            sys.exit(f"{tool} is missing (scripts/run-bench installs it)")
    chosen = pick(scenarios.SCENARIOS, opts.scenarios)
    growth = pick(scenarios.GROWTH, opts.growth_scenarios) if opts.growth_sizes else []
    filled = growth or any(max(size, sc.min_fill) for size in opts.fill_sizes for sc in chosen)
    if filled and opts.duration > LONGEST_RUN_BEFORE_REWARDS:
        # A filled registry's distribution would log every record: each run
        # on one ends before it.
        sys.exit("runs on a filled registry must end before its reward distribution: "
                 f"--duration at most {LONGEST_RUN_BEFORE_REWARDS}")

    node = servers.Node(binary, filler, out_dir)
    nginx = servers.Nginx(out_dir)
    partial_path = os.path.join(out_dir, "results-partial.json")
    runner = Runner(node, nginx, servers.Nginx(out_dir, BESIDE_PORT), opts, partial_path)
    # A SIGTERM unwinds like an error, so the server running at the time is
    # stopped and not left on the port.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("bench/run.py: terminated"))
    before = conditions(binary)
    # Start-up is timed first and again at the end: after the load runs have
    # grown and freed hundreds of MiB, the VM's first touches of memory are
    # slower for every process for a while, whichever server it is.
    startup = None
    if not opts.skip_startup:
        startup = startup_times(probe, opts.startup_runs, binary, nginx.single_process_argv())
    results = {"conditions": before, "options": vars(opts),
               "scenarios": {sc.name: {"title": sc.title, "pipeline": sc.pipeline,
                                       "min_fill": sc.min_fill} for sc in chosen + growth}}
    try:
        measure_all(runner, opts, chosen, growth, results, startup, probe, binary, nginx)
    except BaseException:
        print(f"the runs so far: {partial_path}", file=sys.stderr)
        raise
    if os.path.exists(partial_path):
        os.remove(partial_path)

    text = report.document(opts, chosen, growth, results)
    with open(os.path.join(out_dir, "results.md"), "w") as f:
        f.write(text + "\n")
    with open(os.path.join(out_dir, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    print("\n" + text)
    print(f"\nresults: {out_dir}/results.md, node log of the last round: {node.log_path}")
    # Debian's matplotlib is importable from Debian's python3 only.
    charts = subprocess.run([DEBIAN_PYTHON, os.path.join(BENCH_DIR, "charts.py"), out_dir])
    if charts.returncode != 0:
        print(f"no charts: {DEBIAN_PYTHON} bench/charts.py failed (python3-matplotlib missing?)")


def measure_all(runner, opts, chosen, growth, results, startup, probe, binary, nginx):
    """The load runs, the memory runs and the second start-up probe, into
    `results`."""
    node = runner.node
    runs = runner.measure(chosen, opts.fill_sizes, opts.rounds, "",
                          interleave=not opts.no_interleave)
    results["main"] = {"runs": {str(k): v for k, v in runs.items()}, "summary": summarize(runs)}
    memory = None if opts.skip_memory or not chosen else measure.stake_memory(node, opts,
                                                                            opts.stakes)
    if growth:
        gruns = runner.measure(growth, opts.growth_sizes, opts.growth_rounds, "g")
        results["growth"] = {
            "runs": {str(k): v for k, v in gruns.items()},
            "summary": summarize(gruns),
            "empty_rss_kib": measure.empty_rss_kib(node),
            "api_fill": measure.stake_memory(node, opts, opts.api_fill) if opts.api_fill else None,
        }
        results["growth"]["memory"] = report.growth_memory(results["growth"], opts.growth_sizes)
    if startup:
        startup["after_load"] = startup_times(probe, opts.startup_runs, binary,
                                              nginx.single_process_argv())
    results["conditions"]["load_average_after"] = " ".join(
        open("/proc/loadavg").read().split()[:3])
    results.update(memory=memory, startup=startup,
                   skipped=[note for _, note in sorted(runner.skipped.items())])


if __name__ == "__main__":
    main()
