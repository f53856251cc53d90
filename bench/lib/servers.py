"""The two servers under test, both on port 8080 in turn: the built node and
nginx with a generated configuration that answers the scenario's path with
the node's fixed text.
"""
import os
import shutil
import subprocess

from . import procs

NODE_CPU = 0


class Node:
    name = "node"

    def __init__(self, binary, workdir):
        self.binary = binary
        self.log_path = os.path.join(workdir, "node-stderr.log")
        self.proc = None

    def start(self, wait_for_rewards=True):
        procs.wait_port_free()
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([self.binary], stdout=subprocess.DEVNULL, stderr=self.log,
                                     preexec_fn=procs.pinned(NODE_CPU))
        procs.wait_until(procs.port_accepts, 10, "the node's port")
        if wait_for_rewards:
            # The epoch-1 distribution runs 10 s after start; no scenario may
            # overlap it.
            procs.wait_until(lambda: self.log_holds("Global Rewards:"), 20,
                             "the node's reward distribution")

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


def nginx_answer(scenario):
    """The location block body that answers like the node does."""
    lines = [f'default_type "{scenario.content_type or "text/plain; charset=utf-8"}";']
    for name, value in scenario.cors:
        lines.append(f'add_header {name} "{value}" always;')
    if scenario.status >= 400:
        lines.append("add_header X-Content-Type-Options nosniff always;")
    text = scenario.body.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
    lines.append(f'return {scenario.status} "{text}";')
    return "\n".join(" " * 12 + line for line in lines)


class Nginx:
    name = "nginx"

    def __init__(self, workdir):
        self.binary = shutil.which("nginx") or "/usr/sbin/nginx"
        self.dir = os.path.join(workdir, "nginx")
        os.makedirs(self.dir, exist_ok=True)
        self.proc = None

    def start(self, wait_for_rewards=True):
        """Starts with the last prepared configuration (a 404 one at first)."""
        if not os.path.exists(self.conf_path()):
            self._write(NGINX_CONF.format(dir=self.dir, open_files=procs.OPEN_FILES,
                                          port=procs.PORT, path="/none", answer=""))
        self._run()

    def conf_path(self):
        return os.path.join(self.dir, "nginx.conf")

    def _write(self, text):
        with open(self.conf_path(), "w") as f:
            f.write(text)

    def _run(self):
        procs.wait_port_free()
        self.proc = subprocess.Popen(
            [self.binary, "-p", self.dir, "-c", self.conf_path(), "-g", "daemon off;"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=procs.pinned(NODE_CPU))
        procs.wait_until(procs.port_accepts, 10, "nginx's port")

    def prepare(self, scenario):
        """Restarts nginx with a configuration answering `scenario`."""
        self._write(NGINX_CONF.format(dir=self.dir, open_files=procs.OPEN_FILES, port=procs.PORT,
                                      path=scenario.path.split("?", 1)[0],
                                      answer=nginx_answer(scenario)))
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
