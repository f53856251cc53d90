#!/usr/bin/env python3
"""Load benchmark of the node against nginx on port 8080, in turn.

Each server is pinned to CPU 0 and wrk (one thread) to CPU 1. Every
scenario of a round runs on both servers back to back (node first in odd
rounds, nginx first in even ones), so the two runs of a pair are seconds
apart: this VM's speed drifts over minutes. Each node lives for one run,
started afresh; a run short enough to end before the node's epoch-1 reward
distribution at 10 s starts at once, a longer one after the distribution,
so the distribution never falls inside a run. Medians over rounds go to a
Markdown report. Run it under the port lock:
flock /tmp/relay-port.lock bench/run.py --build build
"""
import argparse
import datetime
import json
import os
import platform
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lib import measure, report, scenarios, servers  # noqa: E402

# The longest wrk run (s) that, with the node's start, the idle connections'
# set-up and the checks, still ends before the distribution at 10 s.
LONGEST_RUN_BEFORE_REWARDS = 6


def options():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", required=True, help="build directory holding relay-chain")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--duration", type=int, default=5, help="seconds per wrk run")
    p.add_argument("--connections", type=int, default=64)
    p.add_argument("--idle", type=int, default=2000, help="idle connections held open")
    p.add_argument("--stakes", type=int, default=100000, help="stakes of the memory run")
    p.add_argument("--startup-runs", type=int, default=20)
    p.add_argument("--scenarios", default="", help="comma-separated names (default: all)")
    p.add_argument("--skip-memory", action="store_true")
    p.add_argument("--skip-startup", action="store_true")
    p.add_argument("--out", default="", help="results directory (default: BUILD/bench-results)")
    return p.parse_args()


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


def main():
    opts = options()
    binary = os.path.abspath(os.path.join(opts.build, "relay-chain"))
    probe = os.path.abspath(os.path.join(opts.build, "bench", "startup_probe"))
    out_dir = os.path.abspath(opts.out or os.path.join(opts.build, "bench-results"))
    os.makedirs(out_dir, exist_ok=True)
    if os.cpu_count() < 2:
        sys.exit("the benchmark needs two CPUs: one for the server, one for wrk")
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool) and not os.path.exists(f"/usr/sbin/{tool}"):
            sys.exit(f"{tool} is missing (scripts/run-bench installs it)")
    wanted = [s for s in opts.scenarios.split(",") if s]
    chosen = [sc for sc in scenarios.SCENARIOS if not wanted or sc.name in wanted]

    node = servers.Node(binary, out_dir)
    nginx = servers.Nginx(out_dir)
    before = conditions(binary)
    # Start-up is timed first and again at the end: after the load runs have
    # grown and freed hundreds of MiB, the VM's first touches of memory are
    # slower for every process for a while, whichever server it is.
    startup = None
    if not opts.skip_startup:
        startup = startup_times(probe, opts.startup_runs, binary, nginx.single_process_argv())
    runs = {sc.name: {"node": [], "nginx": []} for sc in chosen}
    before_rewards = opts.duration <= LONGEST_RUN_BEFORE_REWARDS
    for rnd in range(1, opts.rounds + 1):
        order = [node, nginx] if rnd % 2 else [nginx, node]
        for sc in chosen:
            for server in order:
                server.start(wait_for_rewards=not before_rewards)
                try:
                    fig = measure.run(server, sc, opts, tag=f"{sc.name[:2]}{rnd}-")
                    if server is node and before_rewards and node.log_holds("Total Stake:"):
                        raise RuntimeError("the node's reward distribution fell inside a run")
                finally:
                    server.stop()
                runs[sc.name][server.name].append(fig)
                print(f"round {rnd} {server.name:5} {sc.name:16} {fig['rps']:9.0f} rps  "
                      f"p99 {fig['p99_ms']:6.2f} ms  {fig['cpu_us_per_req']:5.1f} us/req  "
                      f"wrk {fig['wrk_cpu'] * 100:3.0f}%", flush=True)

    memory = None if opts.skip_memory else measure.stake_memory(node, opts)
    if startup:
        startup["after_load"] = startup_times(probe, opts.startup_runs, binary,
                                              nginx.single_process_argv())
    after_load = " ".join(open("/proc/loadavg").read().split()[:3])

    summary = {sc.name: {name: report.summarize(r) for name, r in runs[sc.name].items() if r}
               for sc in chosen}
    text = "\n\n".join(filter(None, [
        f"Rounds: {opts.rounds} x {opts.duration} s per scenario and server; wrk -t1 "
        f"-c{opts.connections}; {opts.idle} idle connections; medians over the rounds "
        "that no other process disturbed.",
        report.table(chosen, summary),
        report.targets(chosen, summary, memory, startup),
        report.per_round(chosen, runs),
        report.saturation(chosen, summary),
        report.disturbance(chosen, summary, opts.rounds),
        report.errors(chosen, summary),
        f"Machine: {before['cpu']}, Linux {before['kernel']}; {before['nginx']}; {before['wrk']}; "
        f"node at {before['commit']}; load average {before['load_average']} before, "
        f"{after_load} after; {before['date']}.",
    ]))
    with open(os.path.join(out_dir, "results.md"), "w") as f:
        f.write(text + "\n")
    with open(os.path.join(out_dir, "results.json"), "w") as f:
        json.dump({"conditions": before, "runs": runs, "summary": summary, "memory": memory,
                   "startup": startup}, f, indent=1)
    print("\n" + text)
    print(f"\nresults: {out_dir}/results.md, node log of the last round: {node.log_path}")


if __name__ == "__main__":
    main()
