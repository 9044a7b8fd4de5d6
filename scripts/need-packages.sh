# Sourced by the project's scripts: need_packages PKG... installs the Debian
# packages that are missing when run as root, and otherwise names them and
# returns 1.
need_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" = 0 ]; then
    echo "== installing ${missing[*]}"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "missing packages (run as root to install them): ${missing[*]}" >&2
    return 1
  fi
}
