"""One measured wrk run of one scenario against one server, and the memory
runs that need a fresh node.
"""
import os
import re
import signal
import subprocess
import sys
import time

from . import procs, scenarios

WRK_CPU = 1
BENCH_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WRK_DIR = os.path.join(BENCH_DIR, "wrk")
HOLDER = os.path.join(BENCH_DIR, "tools", "hold_idle.py")
# The interleaved runs switch the load from one server to the other this
# often (s): far more often than this VM's speed drifts.
SLICE = 0.1


def parse_result(out):
    match = re.search(r"^RESULT (.*)$", out, re.M)
    if not match:
        raise RuntimeError(f"wrk printed no result:\n{out}")
    return {k: int(v) for k, v in (kv.split("=") for kv in match.group(1).split())}


def _wrk_argv(script, duration, connections, port, timeout=5):
    return ["wrk", "-t1", f"-c{connections}", f"-d{duration}s", "--timeout", f"{timeout}s", "-s",
            script, f"http://127.0.0.1:{port}"]


def wrk(script, duration, connections, env_extra=None):
    """Runs wrk (one thread) pinned to its own core: (result, wall, wrk CPU s)."""
    env = dict(os.environ, **(env_extra or {}))
    out, wall, cpu = procs.run_measured(_wrk_argv(script, duration, connections, procs.PORT),
                                        WRK_CPU, cwd=WRK_DIR, env=env)
    return parse_result(out), wall, cpu


class IdleConnections:
    """COUNT idle keep-alive connections held by a helper process."""

    def __init__(self, count, port=procs.PORT):
        self.proc = subprocess.Popen([sys.executable, HOLDER, str(count), str(port)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     preexec_fn=procs.pinned(WRK_CPU))
        line = self.proc.stdout.readline()
        if not line.startswith("READY"):
            procs.stop_process(self.proc)
            raise RuntimeError("the idle-connection helper failed")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(30)


def run(server, scenario, opts, env):
    """Measures `scenario` on the running `server`; a dict of figures. `env`
    goes to the wrk script (run tag, the filled registry's sizes)."""
    server.prepare(scenario)
    if server.name == "node":
        scenarios.set_up(scenario)
    scenarios.check(scenario, server.name)
    figures = {"rss_start_kib": procs.rss_kib(server.pids())}
    idle = None
    if scenario.idle:
        before = procs.rss_kib(server.pids())
        idle = IdleConnections(opts.idle)
        time.sleep(0.5)
        figures["idle_bytes_per_conn"] = (procs.rss_kib(server.pids()) - before) * 1024 / opts.idle
    try:
        pids = server.pids()
        cpu_before = procs.cpu_seconds(pids)
        faults_before = procs.faults(pids)
        busy_before = procs.machine_busy_seconds()
        sampler = procs.RssSampler(pids)
        result, wall, wrk_cpu = wrk(scenario.script, opts.duration, opts.connections,
                                    dict(scenario.env, **env))
        figures["rss_kib"] = sampler.stop()
        server_cpu = procs.cpu_seconds(pids) - cpu_before
        server_faults = procs.faults(pids) - faults_before
        # Whatever else ran on the machine meanwhile, in cores: other
        # processes on the two pinned cores make a run meaningless.
        busy = procs.machine_busy_seconds() - busy_before
        figures["other_cores"] = max(0.0, busy - server_cpu - wrk_cpu) / wall
    finally:
        if idle:
            idle.close()

    requests = result["requests"]
    seconds = result["duration_us"] / 1e6
    # wrk's percentiles of pipelined batches come out 0 in some runs (its
    # --latency table shows the same): a latency wrk could not tell is None.
    latency = {k: (result[f"{k}_us"] / 1000 if result[f"{k}_us"] or not requests else None)
               for k in ("p50", "p99")}
    figures.update(
        rps=requests / seconds,
        p50_ms=latency["p50"],
        p99_ms=latency["p99"],
        cpu_us_per_req=server_cpu * 1e6 / max(requests, 1),
        faults_per_req=server_faults / max(requests, 1),
        wrk_cpu=wrk_cpu / wall,
        **_errors(result, scenario),
    )
    return figures


def _errors(result, scenario):
    """wrk's socket errors, and the answers whose status was not the
    scenario's (wrk counts every status of 400 or more as an error)."""
    expected = result["requests"] if scenario.status >= 400 else 0
    return {"socket_errors": result["connect_errors"] + result["read_errors"] +
            result["write_errors"] + result["timeouts"],
            "wrong_status": abs(result["status_errors"] - expected)}


def interleaved(servers, scenario, opts, envs):
    """Measures `scenario` on two running servers at once, the load switched
    from one to the other every SLICE s: a wrk for each, both pinned to
    wrk's core, one stopped (SIGSTOP) while the other runs, for --duration s
    in all. Both servers are on CPU 0, but only one has work at a time, and
    the two see the same speed of the VM to within a slice, where runs in
    turn see speeds seconds apart. (scenario, server, port) for each of the
    two; returns a figures dict for each, without latencies (a request in
    flight when its wrk stops waits for the next slice) and with the
    requests per second of the time its wrk ran."""
    for sc, server, port in servers:
        scenarios.check(sc, server.name, port)
    idle = [IdleConnections(opts.idle, port) for _, _, port in servers] if scenario.idle else []
    loads = []
    try:
        if idle:
            time.sleep(0.5)
        pids = [server.pids() for _, server, _ in servers]
        rss_start = [procs.rss_kib(p) for p in pids]
        cpu_before = [procs.cpu_seconds(p) for p in pids]
        faults_before = [procs.faults(p) for p in pids]
        samplers = [procs.RssSampler(p) for p in pids]
        busy_before = procs.machine_busy_seconds()
        start = time.monotonic()
        for (_, _, port), env in zip(servers, envs):
            argv = _wrk_argv(scenario.script, opts.duration, opts.connections, port,
                             timeout=opts.duration + 5)
            loads.append(procs.start_pinned(argv, WRK_CPU, cwd=WRK_DIR,
                                            env=dict(os.environ, **dict(scenario.env, **env))))
        os.kill(loads[1].pid, signal.SIGSTOP)
        active, ran, since = 0, [0.0, 0.0], time.monotonic()
        end = start + opts.duration
        while (now := time.monotonic()) < end:
            time.sleep(min(SLICE, end - now))
            os.kill(loads[active].pid, signal.SIGSTOP)
            now = time.monotonic()
            ran[active] += now - since
            active, since = 1 - active, now
            os.kill(loads[active].pid, signal.SIGCONT)
        # The running wrk ends at its own deadline; the stopped one, past
        # its deadline, ends within moments of going on, alone.
        first = procs.finish(loads[active])
        ran[active] += time.monotonic() - since
        os.kill(loads[1 - active].pid, signal.SIGCONT)
        since = time.monotonic()
        second = procs.finish(loads[1 - active])
        ran[1 - active] += time.monotonic() - since
        outs = [first, second] if active == 0 else [second, first]
        wall = time.monotonic() - start
        rss = [sampler.stop() for sampler in samplers]
        server_cpu = [procs.cpu_seconds(p) - b for p, b in zip(pids, cpu_before)]
        server_faults = [procs.faults(p) - b for p, b in zip(pids, faults_before)]
        busy = procs.machine_busy_seconds() - busy_before
    finally:
        for load in loads:
            if load.poll() is None:
                os.kill(load.pid, signal.SIGCONT)
                load.kill()
                load.wait()
        for holder in idle:
            holder.close()
    other = max(0.0, busy - sum(server_cpu) - sum(cpu for _, cpu in outs)) / wall
    figures = []
    for i, (sc, _, _) in enumerate(servers):
        result = parse_result(outs[i][0])
        requests = max(result["requests"], 1)
        figures.append({
            "rss_start_kib": rss_start[i], "rss_kib": rss[i],
            "rps": result["requests"] / ran[i], "p50_ms": None, "p99_ms": None,
            "cpu_us_per_req": server_cpu[i] * 1e6 / requests,
            "faults_per_req": server_faults[i] / requests,
            "wrk_cpu": outs[i][1] / ran[i], "other_cores": other, "loaded_s": ran[i],
            **_errors(result, sc),
        })
    return figures


def stake_memory(node, opts, stakes):
    """RSS growth per stored validator stake over `stakes` new stakes through
    the API, on a fresh node past its reward distribution, after a warm-up
    that sizes the connection buffers and tells how long the stakes will
    take (wrk runs for its whole duration even after the script's limit
    stopped it)."""
    node.start()
    try:
        warm, _, _ = wrk("stake.lua", 2, opts.connections, {"BENCH_PREFIX": "w"})
        rate = warm["requests"] / (warm["duration_us"] / 1e6)
        before = procs.rss_kib(node.pids())
        duration = int(stakes / max(rate, 1) * 1.5) + 2
        result, _, _ = wrk("stake.lua", duration, opts.connections,
                           {"BENCH_PREFIX": "m", "BENCH_LIMIT": str(stakes)})
        after = procs.rss_kib(node.pids())
    finally:
        node.stop()
    stored = min(result["requests"], stakes)
    return {"stakes": stored, "bytes_per_stake": (after - before) * 1024 / max(stored, 1)}


def empty_rss_kib(node, runs=3):
    """Median RSS of filled_node with nothing stored, once it has answered one
    request: the base the filled nodes' RSS is compared with."""
    values = []
    for _ in range(runs):
        node.start(wait_for_rewards=False, validators=0, delegations=0)
        try:
            scenarios.check(scenarios.by_name("preflight"), "node")
            values.append(procs.rss_kib(node.pids()))
        finally:
            node.stop()
    return sorted(values)[len(values) // 2]


def startup(probe, runs, argv):
    """Milliseconds from exec of argv to port 8080 accepting, over `runs`."""
    out, _, _ = procs.run_measured([probe, "--runs", str(runs), "--cpu", "0"] + argv, WRK_CPU)
    match = re.search(r"startup_ms median=([\d.]+) min=([\d.]+) max=([\d.]+)", out)
    if not match:
        raise RuntimeError(f"startup_probe printed no summary:\n{out}")
    return {"median_ms": float(match.group(1)), "min_ms": float(match.group(2)),
            "max_ms": float(match.group(3)), "runs": runs}
