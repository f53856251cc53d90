# Sourced from the repository root by the scripts that run clang's tools.

# Prints the path of the tool `name`: from PATH, else Debian's newest
# versioned one (/usr/bin/<name>-<version>), else after installing the
# package `package` (`name` by default) with scripts/install-deps.
llvm_tool() { # name [package]
  local found
  found=$(command -v "$1" || ls /usr/bin/"$1"-[0-9]* 2>/dev/null | sort -V | tail -n 1 || true)
  if [[ -z $found ]]; then
    scripts/install-deps "${2:-$1}" >&2
    found=$(command -v "$1" || ls /usr/bin/"$1"-[0-9]* 2>/dev/null | sort -V | tail -n 1 || true)
  fi
  echo "$found"
}
