# Shared set-up of the web suites, sourced by scripts/test-browser and
# scripts/test-openapi from the repository root: the Debian and npm packages
# they need (installed only when missing), the node binary (built when
# missing), the lock on the node's port 8080 that every end-to-end run takes,
# and the clean-up of every process a suite starts.

# web_setup SUITE [DEBIAN_PACKAGE...]
web_setup() {
  web_suite=$1
  shift
  trap web_report_setup_failure EXIT
  scripts/install-deps "$@"
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    scripts/install-deps nodejs npm
  fi
  local major
  major=$(node -p 'process.versions.node.split(".")[0]')
  if ((major < 20)); then
    echo "$web_suite: needs Node.js 20 or later, found $(node --version)" >&2
    return 1
  fi
  # npm ci wipes node_modules, so it runs only when the lock file changed.
  if ! cmp -s tests/web/package-lock.json tests/web/node_modules/.installed-package-lock.json; then
    (cd tests/web && npm ci --no-audit --no-fund --loglevel=error)
    cp tests/web/package-lock.json tests/web/node_modules/.installed-package-lock.json
  fi
  if [[ -z ${RELAY_BINARY:-} ]]; then
    export RELAY_BINARY=$PWD/build/relay-chain
    if [[ ! -x $RELAY_BINARY ]]; then
      cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
      cmake --build build --target relay-chain
    fi
  elif [[ ! -x $RELAY_BINARY ]]; then
    echo "$web_suite: RELAY_BINARY=$RELAY_BINARY is not an executable" >&2
    return 1
  fi
}

web_report_setup_failure() {
  local status=$?
  if ((status != 0)); then
    echo "$web_suite: set-up failed"
    echo "$web_suite: 0 passed, 1 failed"
  fi
}

# web_run TEST_FILE: runs the suite holding the port lock. The suite writes
# the ids of the node and servers it starts to a file; whatever of them is
# still running when this script ends, however it ends, is killed by its id.
web_run() {
  web_pids=$(mktemp)
  export RELAY_PID_FILE=$web_pids
  source scripts/port-lock.sh
  port_lock_open
  if ! flock -w 900 9; then
    echo "$web_suite: could not take /tmp/relay-port.lock within 15 minutes" >&2
    return 1
  fi
  trap - EXIT
  web_runner=
  trap web_cleanup EXIT
  trap 'exit 130' INT TERM
  # The children must not hold the lock's descriptor past this script.
  node tests/web/main.mjs "$web_suite" "$1" 9>&- &
  web_runner=$!
  wait "$web_runner"
}

# The start time of process `pid` (field 22 of its /proc stat, counted after
# the command name); nothing when it is gone.
web_start_time() { # pid
  local stat fields
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  read -r -a fields <<<"${stat##*) }"
  echo "${fields[19]:-}"
}

# Kills what the runner left: the runner while it is still this shell's
# child, and each process it started that still runs under the id and start
# time it recorded, never another that took the id since.
web_cleanup() {
  local pid started
  if [[ -n $web_runner ]] && jobs -rp | grep -qx "$web_runner"; then
    kill -KILL "$web_runner" 2>/dev/null || true
  fi
  while read -r pid started; do
    if [[ -n $started && $(web_start_time "$pid") == "$started" ]]; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done <"$web_pids"
  rm -f "$web_pids"
}
