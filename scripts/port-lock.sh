# Sourced from the repository root by the scripts that run a server on port
# 8080 (the node, or nginx in the benchmarks): the port's lock, the one the
# end-to-end tests take too (tests/e2e/harness.cpp), and a check that no one
# outside it holds the port.

# Opens /tmp/relay-port.lock as descriptor 9, for `flock 9`. The file is made
# only where nothing is (never through a symlink someone left in /tmp) and is
# opened read-only, so that neither truncates nor creates a file elsewhere.
# The servers started under the lock must not keep the descriptor (9<&-).
port_lock_open() {
  (set -C; : >/tmp/relay-port.lock) 2>/dev/null || true
  exec 9</tmp/relay-port.lock
}

# True when something accepts connections on 127.0.0.1:8080, and so would
# answer in the place of a server about to start there.
port_taken() {
  (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null
}
