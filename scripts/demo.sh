#!/usr/bin/env bash
# The main job: builds envctl (into build/ when needed), makes build/demo.img
# from examples/board.env when it is not there yet, sets a variable, prints
# the list and shows the scan table.  Every run saves one more copy, so the
# scan shows the save moving on to the next block of the ring.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/need-packages.sh
need_packages cmake g++ make

if [ ! -f build/CMakeCache.txt ]; then
  echo "== configuring build/"
  cmake -S . -B build -DENV_BUILD_TESTS=OFF >/dev/null
fi
cmake --build build --target envctl -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
envctl=build/tools/envctl
img=build/demo.img

if [ ! -f "$img" ]; then
  echo "== $envctl --image $img create --from examples/board.env"
  "$envctl" --image "$img" create --from examples/board.env
fi

runs=$("$envctl" --image "$img" get demo_runs 2>/dev/null || echo 0)
case "$runs" in *[!0-9]*|'') runs=0 ;; esac
runs=$((runs + 1))
echo "== $envctl --image $img set demo_runs=$runs"
"$envctl" --image "$img" set "demo_runs=$runs"

echo "== $envctl --image $img print"
"$envctl" --image "$img" print

echo "== $envctl --image $img scan"
"$envctl" --image "$img" scan
