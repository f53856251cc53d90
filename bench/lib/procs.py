"""Process control and /proc readings for the load benchmark.

Everything here runs in the runner's one thread, except RssSampler, which
reads /proc from a thread of its own and hands its maximum over on stop().
"""
import os
import resource
import socket
import subprocess
import threading
import time

PORT = 8080
OPEN_FILES = 65536
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def pinned(cpu):
    """A preexec_fn: pin the child to `cpu` and raise its open-files limit."""

    def setup():
        os.sched_setaffinity(0, {cpu})
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = max(OPEN_FILES, hard)
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
        except (ValueError, OSError):
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    return setup


def port_accepts(port=PORT):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def listens(pid, port=PORT):
    """Whether process `pid` holds a socket listening on `port` (IPv4 or
    IPv6): the port accepting alone could be another process's."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        inodes.add(fields[9])
        except OSError:
            continue
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:[") and target[8:-1] in inodes:
            return True
    return False


def wait_until(check, timeout, what, alive=None):
    """Polls `check` until it holds; fails after `timeout` s or as soon as
    the process `alive` has ended."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        if alive is not None and alive.poll() is not None:
            raise RuntimeError(f"{alive.args[0]} ended ({alive.returncode}) before {what}")
        time.sleep(0.01)
    raise RuntimeError(f"timed out after {timeout}s waiting for {what}")


def wait_port_free(port=PORT, timeout=600):
    """Waits until nothing accepts on `port`. A server of ours is gone within
    moments of its stop; anything longer is another process on the port
    (which should have taken the port lock), so the wait is said and long."""
    if not port_accepts(port):
        return
    time.sleep(0.5)
    if port_accepts(port):
        print(f"port {port} is taken by another process; waiting for it to be free",
              flush=True)
        wait_until(lambda: not port_accepts(port), timeout, f"port {port} to be free")


def children_of(pid):
    """Direct children of `pid`, from /proc."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(entry))
    return out


def _stat_sum(pids, columns):
    """The sum over `pids` of the given /proc/PID/stat columns (counted from
    the state field, the first after the command's name), which cover all
    threads of each process."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += sum(int(fields[c]) for c in columns)
    return total


def cpu_seconds(pids):
    """User plus system CPU time of `pids`, all threads included."""
    return _stat_sum(pids, (11, 12)) / CLOCK_TICKS  # utime, stime


def faults(pids):
    """Page faults (minor and major) of `pids` so far, all threads included."""
    return _stat_sum(pids, (7, 9))  # minflt, majflt


def machine_busy_seconds():
    """CPU time all CPUs spent busy (user, nice, system, irq, softirq,
    steal), from /proc/stat."""
    with open("/proc/stat") as f:
        fields = f.readline().split()[1:]
    user, nice, system, _idle, _iowait, irq, softirq, steal = (int(v) for v in fields[:8])
    return (user + nice + system + irq + softirq + steal) / CLOCK_TICKS


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            continue
    return total


class RssSampler:
    """Samples the summed RSS of `pids` every 20 ms until stop()."""

    def __init__(self, pids):
        self.pids = pids
        self.peak = rss_kib(pids)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.wait(0.02):
            self.peak = max(self.peak, rss_kib(self.pids))

    def stop(self):
        self.stopping.set()
        self.thread.join()
        self.peak = max(self.peak, rss_kib(self.pids))
        return self.peak


def start_pinned(argv, cpu, cwd=None, env=None):
    """Starts argv pinned to `cpu`, its output to a pipe; see finish()."""
    return subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, preexec_fn=pinned(cpu), text=True)


def finish(proc):
    """Waits for a process of start_pinned(); returns (stdout, CPU seconds)."""
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError(f"{proc.args[0]} failed ({proc.returncode}):\n{out}")
    return out, usage.ru_utime + usage.ru_stime


def run_measured(argv, cpu, cwd=None, env=None):
    """Runs argv pinned to `cpu`; returns (stdout, wall seconds, CPU seconds)."""
    start = time.monotonic()
    out, used = finish(start_pinned(argv, cpu, cwd, env))
    return out, time.monotonic() - start, used


def stop_process(proc, sig_term=False, timeout=10):
    """Ends a child we started and reaps it."""
    if proc.poll() is None:
        if sig_term:
            proc.terminate()
        else:
            proc.kill()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
