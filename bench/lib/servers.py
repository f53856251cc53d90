"""The two servers under test: the built node on port 8080 and nginx with a
generated configuration that answers the scenario's path with the node's
fixed text, on port 8080 in turn with the node or on a port of its own
beside it (the interleaved runs).
"""
import os
import shutil
import subprocess

from . import procs

NODE_CPU = 0


class Node:
    """The node, started afresh for every run: the built relay-chain, or
    bench/tools/filled_node when the run needs a registry filled first."""

    name = "node"

    def __init__(self, binary, filler, workdir):
        self.binary = binary
        self.filler = filler
        self.log_path = os.path.join(workdir, "node-stderr.log")
        self.out_path = os.path.join(workdir, "node-stdout.log")
        self.proc = None
        self.fill = None

    def start(self, wait_for_rewards=True, validators=None, delegations=None):
        """Starts the node; with `validators` (0 too), filled_node holding
        that many and `delegations` (default a tenth) before it listens."""
        procs.wait_port_free()
        self.log = open(self.log_path, "wb")
        argv = [self.binary]
        if validators is not None:
            if delegations is None:
                delegations = validators // 10
            argv = [self.filler, str(validators), str(delegations)]
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen(argv, stdout=out, stderr=self.log,
                                         preexec_fn=procs.pinned(NODE_CPU))
        try:
            self._wait_ready(validators, wait_for_rewards)
        except BaseException:
            self.stop()
            raise

    def _initialized(self):
        with open(self.out_path, "rb") as out:
            return b"Blockchain components initialized successfully\n" in out.read()

    def _wait_ready(self, validators, wait_for_rewards):
        # The fill runs before the node listens: about 3 us per record on
        # this VM, several times that while other processes share the core.
        # Listening is checked on the node's own socket: the port accepting
        # could be another process's.
        procs.wait_until(lambda: procs.listens(self.proc.pid), 30 + (validators or 0) * 30e-6,
                         "the node's port", alive=self.proc)
        # The port accepts before the start-up ends (the node's own key and
        # stake come after it); a scenario starts on a node that is ready.
        procs.wait_until(self._initialized, 10, "the node's start-up", alive=self.proc)
        self.fill = self._fill_line() if validators is not None else None
        if wait_for_rewards:
            # The epoch-1 distribution runs 10 s after start; no scenario may
            # overlap it.
            procs.wait_until(lambda: self.log_holds("Global Rewards:"), 20,
                             "the node's reward distribution")

    def _fill_line(self):
        """filled_node's one line on what it stored and its RSS meanwhile."""
        with open(self.out_path) as f:
            for line in f:
                if line.startswith("fill "):
                    fields = dict(kv.split("=") for kv in line.split()[1:])
                    return {k: float(v) for k, v in fields.items()}
        raise RuntimeError("filled_node printed no fill line")

    def log_holds(self, needle):
        with open(self.log_path, "rb") as f:
            return needle.encode() in f.read()

    def prepare(self, scenario):
        """Nothing to do: the node answers every scenario as it is."""

    def pids(self):
        return [self.proc.pid]

    def stop(self):
        if self.proc:
            procs.stop_process(self.proc)
            self.log.close()
            self.proc = None


NGINX_CONF = """\
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
worker_rlimit_nofile {open_files};
events {{
    worker_connections 16384;
}}
http {{
    access_log off;
    server_tokens off;
    # The node answers any number of requests on one connection.
    keepalive_requests 1000000000;
    keepalive_timeout 60s;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    server {{
        listen {port} reuseport;
        location = {path} {{
{answer}
        }}
        location / {{
            default_type "text/plain; charset=utf-8";
            add_header X-Content-Type-Options nosniff always;
            return 404 "404 page not found\\n";
        }}
    }}
}}
"""


# nginx reads its configuration in 4 KiB pieces and no single parameter may
# be longer; a longer answer is served from a file.
LONGEST_RETURN_TEXT = 3000


def nginx_answer(scenario, answer_dir):
    """The location block body that answers like the node does: a fixed
    text (`return`), or for a long 200 answer the same bytes from a file
    whose descriptor nginx keeps open, as it serves any static answer."""
    lines = [f'default_type "{scenario.content_type or "text/plain; charset=utf-8"}";']
    for name, value in scenario.cors:
        lines.append(f'add_header {name} "{value}" always;')
    if scenario.status >= 400:
        lines.append("add_header X-Content-Type-Options nosniff always;")
    text = scenario.body.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
    if len(text) <= LONGEST_RETURN_TEXT:
        lines.append(f'return {scenario.status} "{text}";')
    elif scenario.status != 200:
        raise RuntimeError(f"{scenario.name}: a long answer must be a 200 to come from a file")
    else:
        path = os.path.join(answer_dir, f"{scenario.name}.body")
        with open(path, "w") as f:
            f.write(scenario.body)
        # No ETag or ranges: the node sends none (nginx still adds Last-Modified).
        lines += [f"alias {path};", "etag off;", "max_ranges 0;", "sendfile on;",
                  "open_file_cache max=16 inactive=1h;", "open_file_cache_valid 1h;"]
    return "\n".join(" " * 12 + line for line in lines)


class Nginx:
    name = "nginx"

    def __init__(self, workdir, port=procs.PORT):
        self.binary = shutil.which("nginx") or "/usr/sbin/nginx"
        self.port = port
        self.dir = os.path.join(workdir, "nginx" if port == procs.PORT else f"nginx-{port}")
        os.makedirs(self.dir, exist_ok=True)
        self.proc = None

    def start(self, wait_for_rewards=True, validators=None, delegations=None):
        """Starts with the last prepared configuration (a 404 one at first);
        the registry's size means nothing to nginx's fixed answers."""
        if not os.path.exists(self.conf_path()):
            self._write(NGINX_CONF.format(dir=self.dir, open_files=procs.OPEN_FILES,
                                          port=self.port, path="/none", answer=""))
        self._run()

    def conf_path(self):
        return os.path.join(self.dir, "nginx.conf")

    def _write(self, text):
        with open(self.conf_path(), "w") as f:
            f.write(text)

    def _run(self):
        procs.wait_port_free(self.port)
        self.proc = subprocess.Popen(
            [self.binary, "-p", self.dir, "-c", self.conf_path(), "-g", "daemon off;"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=procs.pinned(NODE_CPU))
        try:
            procs.wait_until(lambda: any(procs.listens(p, self.port) for p in self.pids()), 10,
                             "nginx's port", alive=self.proc)
        except BaseException:
            self.stop()
            raise

    def prepare(self, scenario):
        """Restarts nginx with a configuration answering `scenario`."""
        self._write(NGINX_CONF.format(dir=self.dir, open_files=procs.OPEN_FILES, port=self.port,
                                      path=scenario.path.split("?", 1)[0],
                                      answer=nginx_answer(scenario, self.dir)))
        self.stop()
        self._run()

    def pids(self):
        return [self.proc.pid] + procs.children_of(self.proc.pid)

    def single_process_argv(self):
        """A command line for one nginx process (no master), as the start-up
        probe needs: killing it leaves no worker behind on the port."""
        self.start()
        self.stop()
        return [self.binary, "-p", self.dir, "-c", self.conf_path(), "-g",
                "daemon off; master_process off;"]

    def stop(self):
        if self.proc:
            # SIGTERM: the master stops its workers before it exits.
            procs.stop_process(self.proc, sig_term=True)
            self.proc = None
