#!/usr/bin/env bash
# Compiles every module source with no host header reachable and fails on
# any hosted include, any global constructor or any runtime helper the
# kernel does not provide.
#   freestanding-check.sh [OUTDIR]      check the module code
#   freestanding-check.sh --self-test   show that each kind of fault is caught
set -euo pipefail
cd "$(dirname "$0")/.."
CXX=${CXX:-g++}
# The module's folders and flags, as every build of the module reads them.
list_value() { sed -n "s/^$1 *= *//p" module-sources.txt; }
dirs=$(list_value ENV_MODULE_DIRS)
read -r -a cxxflags <<<"$(list_value ENV_MODULE_CXXFLAGS)"
[ -n "$dirs" ] && [ ${#cxxflags[@]} -gt 0 ] || { echo "module-sources.txt lists no folders or flags" >&2; exit 1; }
helpers='__cxa_|_Unwind_|__gxx_personality|_Znw|_Zdl|__dso_handle|__udivdi3|__divdi3|__umoddi3|__moddi3|__aeabi_u?ldivmod'

check_file() {
  local src=$1 obj=$2
  # No header of the host reachable: only the seam and the module's own.
  if ! "$CXX" "${cxxflags[@]}" -c -O2 -nostdinc -nostdinc++ -Iinclude -Iplatform "$src" -o "$obj" 2>"$obj.err"; then
    echo "freestanding compile failed: $src" >&2
    head -5 "$obj.err" >&2
    return 1
  fi
  if objdump -h "$obj" | grep -qE '\.(init_array|ctors)'; then
    echo "global constructor in $src" >&2
    return 1
  fi
  if nm -u "$obj" | grep -qE "$helpers"; then
    echo "$src needs a runtime helper the kernel does not have:" >&2
    nm -u "$obj" | grep -E "$helpers" >&2
    return 1
  fi
}

if [ "${1:-}" = "--self-test" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  printf '#include <cstring>\nint f(const char *s) { return (int)strlen(s); }\n' >"$tmp/hosted.cpp"
  printf 'int g();\nint x = g();\n' >"$tmp/ctor.cpp"
  printf 'struct A { virtual int f() = 0; };\nstruct B : A { int f() override; };\nint use(A *a) { try { return a->f(); } catch (...) { return 0; } }\n' >"$tmp/eh.cpp"
  printf 'void *mk() { return new int; }\n' >"$tmp/new.cpp"
  status=0
  for probe in hosted ctor eh new; do
    if check_file "$tmp/$probe.cpp" "$tmp/$probe.o" 2>/dev/null; then
      echo "FAIL self-test: $probe.cpp was not caught"; status=1
    else
      echo "PASS self-test: $probe.cpp caught"
    fi
  done
  exit $status
fi

out=${1:-build/freestanding}
mkdir -p "$out"
status=0
for d in $dirs; do
  for src in "$d"/*.cpp; do
    [ -e "$src" ] || continue
    check_file "$src" "$out/$(echo "$src" | tr / _).o" || status=1
  done
done
[ $status -eq 0 ] && echo "freestanding check passed"
exit $status
