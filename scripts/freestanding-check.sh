#!/usr/bin/env bash
# Compiles every module source with no host header reachable and fails on
# any hosted include or any global constructor in the objects.
set -euo pipefail
out=${1:-build/freestanding}
CXX=${CXX:-g++}
mkdir -p "$out"
status=0
for d in store editing device exports lifecycle; do
  for src in "$d"/*.cpp; do
    [ -e "$src" ] || continue
    obj="$out/$(echo "$src" | tr / _).o"
    if ! "$CXX" -std=gnu++17 -c -O2 -ffreestanding -fno-exceptions -fno-rtti -nostdinc -nostdinc++ \
         -fno-threadsafe-statics -fno-asynchronous-unwind-tables -fno-use-cxa-atexit \
         -Wall -Wextra -Werror -Wno-unused-parameter -Iinclude -Iplatform "$src" -o "$obj"; then
      echo "freestanding compile failed: $src" >&2; status=1; continue
    fi
    if objdump -h "$obj" | grep -qE '\.(init_array|ctors)'; then
      echo "global constructor in $src" >&2; status=1
    fi
    if nm -u "$obj" | grep -qE '__cxa_|_Unwind_|__gxx_personality|_Znw|_Zdl|__dso_handle|__udivdi3|__divdi3|__umoddi3|__moddi3'; then
      echo "$src needs a runtime helper the kernel does not have:" >&2
      nm -u "$obj" | grep -E '__cxa_|_Unwind_|__gxx_personality|_Znw|_Zdl|__dso_handle|__udivdi3|__divdi3|__umoddi3|__moddi3' >&2
      status=1
    fi
  done
done
[ $status -eq 0 ] && echo "freestanding check passed"
exit $status
