"""One measured wrk run of one scenario against one server, and the memory
runs that need a fresh node.
"""
import os
import re
import subprocess
import sys
import time

from . import procs, scenarios

WRK_CPU = 1
BENCH_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WRK_DIR = os.path.join(BENCH_DIR, "wrk")
HOLDER = os.path.join(BENCH_DIR, "tools", "hold_idle.py")
URL = f"http://127.0.0.1:{procs.PORT}"


def parse_result(out):
    match = re.search(r"^RESULT (.*)$", out, re.M)
    if not match:
        raise RuntimeError(f"wrk printed no result:\n{out}")
    return {k: int(v) for k, v in (kv.split("=") for kv in match.group(1).split())}


def wrk(script, duration, connections, env_extra=None):
    """Runs wrk (one thread) pinned to its own core: (result, wall, wrk CPU s)."""
    env = dict(os.environ, **(env_extra or {}))
    argv = ["wrk", "-t1", f"-c{connections}", f"-d{duration}s", "--timeout", "5s", "-s", script,
            URL]
    out, wall, cpu = procs.run_measured(argv, WRK_CPU, cwd=WRK_DIR, env=env)
    return parse_result(out), wall, cpu


class IdleConnections:
    """COUNT idle keep-alive connections held by a helper process."""

    def __init__(self, count):
        self.proc = subprocess.Popen([sys.executable, HOLDER, str(count), str(procs.PORT)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     preexec_fn=procs.pinned(WRK_CPU))
        line = self.proc.stdout.readline()
        if not line.startswith("READY"):
            procs.stop_process(self.proc)
            raise RuntimeError("the idle-connection helper failed")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(30)


def run(server, scenario, opts, tag):
    """Measures `scenario` on the running `server`; a dict of figures."""
    server.prepare(scenario)
    scenarios.check(scenario, server.name)
    figures = {}
    idle = None
    if scenario.idle:
        before = procs.rss_kib(server.pids())
        idle = IdleConnections(opts.idle)
        time.sleep(0.5)
        figures["idle_bytes_per_conn"] = (procs.rss_kib(server.pids()) - before) * 1024 / opts.idle
    try:
        pids = server.pids()
        cpu_before = procs.cpu_seconds(pids)
        busy_before = procs.machine_busy_seconds()
        sampler = procs.RssSampler(pids)
        result, wall, wrk_cpu = wrk(scenario.script, opts.duration, opts.connections,
                                    {"BENCH_PREFIX": tag})
        figures["rss_kib"] = sampler.stop()
        server_cpu = procs.cpu_seconds(pids) - cpu_before
        # Whatever else ran on the machine meanwhile, in cores: other
        # processes on the two pinned cores make a run meaningless.
        busy = procs.machine_busy_seconds() - busy_before
        figures["other_cores"] = max(0.0, busy - server_cpu - wrk_cpu) / wall
    finally:
        if idle:
            idle.close()

    requests = result["requests"]
    seconds = result["duration_us"] / 1e6
    expected_errors = requests if scenario.status >= 400 else 0
    figures.update(
        rps=requests / seconds,
        p50_ms=result["p50_us"] / 1000,
        p99_ms=result["p99_us"] / 1000,
        cpu_us_per_req=server_cpu * 1e6 / max(requests, 1),
        wrk_cpu=wrk_cpu / wall,
        socket_errors=result["connect_errors"] + result["read_errors"] + result["write_errors"] +
        result["timeouts"],
        wrong_status=abs(result["status_errors"] - expected_errors),
    )
    return figures


def stake_memory(node, opts):
    """RSS growth per stored validator stake over opts.stakes new stakes, on a
    fresh node, after a warm-up that sizes the connection buffers and tells
    how long the stakes will take (wrk runs for its whole duration even
    after the script's limit stopped it)."""
    node.start()
    try:
        warm, _, _ = wrk("stake.lua", 2, opts.connections, {"BENCH_PREFIX": "w"})
        rate = warm["requests"] / (warm["duration_us"] / 1e6)
        before = procs.rss_kib(node.pids())
        duration = int(opts.stakes / max(rate, 1) * 1.5) + 2
        result, _, _ = wrk("stake.lua", duration, opts.connections,
                           {"BENCH_PREFIX": "m", "BENCH_LIMIT": str(opts.stakes)})
        after = procs.rss_kib(node.pids())
    finally:
        node.stop()
    stakes = min(result["requests"], opts.stakes)
    return {"stakes": stakes, "bytes_per_stake": (after - before) * 1024 / max(stakes, 1)}


def startup(probe, runs, argv):
    """Milliseconds from exec of argv to port 8080 accepting, over `runs`."""
    out, _, _ = procs.run_measured([probe, "--runs", str(runs), "--cpu", "0"] + argv, WRK_CPU)
    match = re.search(r"startup_ms median=([\d.]+) min=([\d.]+) max=([\d.]+)", out)
    if not match:
        raise RuntimeError(f"startup_probe printed no summary:\n{out}")
    return {"median_ms": float(match.group(1)), "min_ms": float(match.group(2)),
            "max_ms": float(match.group(3)), "runs": runs}
