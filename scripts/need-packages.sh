# Sourced by the project's scripts: the one place that installs Debian
# packages.
#
#   missing_packages PKG...   prints those of PKG that are not installed
#   need_packages PKG...      installs the missing ones when run as root
#                             (apt-get update only if the install fails
#                             without it); otherwise names them on stderr
#                             and returns 1.  NEED_PACKAGES_LOG names a file
#                             for apt-get's output (default: discarded).
missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

need_packages() {
  local missing log=${NEED_PACKAGES_LOG:-/dev/null}
  missing=$(missing_packages "$@")
  [ -z "$missing" ] && return 0
  missing=$(echo $missing)
  if [ "$(id -u)" != 0 ]; then
    echo "missing packages (run as root to install them): $missing" >&2
    return 1
  fi
  echo "== installing $missing" >&2
  # Another install running at the same time (a second test run, say) holds
  # dpkg's lock: wait for it rather than fail.
  local wait=(-o DPkg::Lock::Timeout=900)
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive apt-get "${wait[@]}" install -y -q $missing >>"$log" 2>&1 ||
    { apt-get "${wait[@]}" update -q >>"$log" 2>&1 &&
      DEBIAN_FRONTEND=noninteractive apt-get "${wait[@]}" install -y -q $missing >>"$log" 2>&1; } || {
    echo "apt-get could not install: $missing" >&2
    return 1
  }
}
