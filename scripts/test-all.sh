#!/usr/bin/env bash
# Builds and runs every test of the project:
#   1. the unit and scenario tests over the simulation, under ASan + UBSan;
#   2. the concurrency tests under ThreadSanitizer;
#   3. the freestanding compile of the module code (part of every build);
#   4. the bounded proof run: power cuts, fault injection, fuzzing, hostile input;
#   5. the module in real kernels under QEMU: every row of qemu/targets.txt
#      (Debian 11 to sid on x86_64, Debian 12 and sid on arm64, Debian 12 on
#      armhf), each built with that release's headers and compiler: every
#      scenario on the oldest and newest kernel of each architecture, the
#      short set on those between (ENV_FULL_MATRIX=1: every scenario on
#      every row);
#   6. the module on ARMv5 (versatilepb) under QEMU, with the kernel's debugging aids;
#      then real power cuts on NAND (the kernel's nandsim made persistent, x86_64)
#      and on eMMC (block2mtd on a virtio disk written through, x86_64);
#   7. the Debian packages: built, lintian, and DKMS builds for Debian 12's
#      kernels here and in chroots of Debian 11, 12, 13 and sid.
# Missing Debian packages are installed when run as root.
# The last line reads "N passed, N failed" over every test run.
set -uo pipefail
cd "$(dirname "$0")/.."
top=$PWD
jobs=$(nproc 2>/dev/null || echo 2)
logdir=$top/build/test-logs
mkdir -p "$logdir"
# The run's domain, for scripts/figures.sh.
echo "RUN commit $(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo unknown), $jobs cores, $(date -u '+%Y-%m-%d')"

. "$top/scripts/need-packages.sh"
need_packages cmake g++ clang make libgtest-dev libbenchmark-dev zlib1g-dev libclang-rt-14-dev python3 || true

total_pass=0
total_fail=0
summary=()

# Prints "PASSED FAILED" from a "N passed, N failed" line, or from ctest's
# closing line.
count_from() {
  local log=$1 p f line
  line=$(grep -E '^([A-Za-z]+: )?[0-9]+ passed, [0-9]+ failed' "$log" | tail -1)
  if [ -n "$line" ]; then
    p=$(echo "$line" | sed -E 's/^([A-Za-z]+: )?([0-9]+) passed, ([0-9]+) failed.*/\2/')
    f=$(echo "$line" | sed -E 's/^([A-Za-z]+: )?([0-9]+) passed, ([0-9]+) failed.*/\3/')
  else
    line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
    [ -n "$line" ] || return 1
    f=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/')
    p=$(( $(echo "$line" | sed -E 's/.* tests failed out of ([0-9]+).*/\1/') - f ))
  fi
  echo "$p $f"
}

stage() {
  local name=$1; shift
  local log="$logdir/$name.log" start rc counts p f
  start=$(date +%s)
  echo "=== $name: $*"
  "$@" >"$log" 2>&1
  rc=$?
  if read -r p f < <(count_from "$log"); then
    total_pass=$((total_pass + p))
    total_fail=$((total_fail + f))
    counts="$p passed, $f failed"
  else
    counts="no count"
  fi
  if [ $rc -ne 0 ]; then
    tail -40 "$log"
    # A stage that failed without counting a failure still fails the run.
    case "$counts" in *" 0 failed"|"no count") total_fail=$((total_fail + 1));; esac
    summary+=("FAIL $name ($counts, $(( $(date +%s) - start ))s, log $log)")
  else
    grep -E '^(PASS|FAIL|SKIP)' "$log" | tail -60
    summary+=("PASS $name ($counts, $(( $(date +%s) - start ))s)")
  fi
  # The figures a stage counts (power cuts, fault points, bit flips, ...).
  while IFS= read -r line; do summary+=("    ${line#FIGURES }"); done < <(grep -E '^FIGURES ' "$log")
}

# The sanitizer trees are the ones scripts/prove.sh builds (same folders,
# same build type), so the proof stage finds its test binaries built.
unit_tests() {
  cmake -S "$top" -B "$top/build/prove-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENV_SANITIZE=address,undefined >/dev/null &&
  cmake --build "$top/build/prove-asan" -j "$jobs" &&
  ctest --test-dir "$top/build/prove-asan" -j "$jobs" --output-on-failure
}

thread_tests() {
  cmake -S "$top" -B "$top/build/prove-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENV_SANITIZE=thread >/dev/null &&
  cmake --build "$top/build/prove-tsan" -j "$jobs" --target lifecycle_test contention_test \
    $(cd "$top/tests" && ls sim_*_test.cpp host_*_test.cpp | sed 's/\.cpp$//') &&
  ctest --test-dir "$top/build/prove-tsan" -j "$jobs" --output-on-failure -R 'Contention|SimTest|HostTest'
}

# A stage that is a script of its own: one that is missing or has lost its
# run bit fails the run instead of being passed over.
script_stage() {
  local name=$1 script=$2
  if [ ! -f "$script" ] || [ ! -x "$script" ]; then
    echo "=== $name: $script"
    echo "$script is missing or not executable"
    total_fail=$((total_fail + 1))
    summary+=("FAIL $name ($script is missing or not executable)")
    return
  fi
  stage "$name" "$script"
}

# Other releases' chroots (qemu/kernels.sh: a few minutes each, once per
# machine, mostly download) are made in the background while the first
# stages run; the kernel stages wait for the one they need.
( ROOT=$top
  . "$top/qemu/kernels.sh"
  for rel in bullseye bookworm trixie sid; do
    chroot_ensure "$rel" && chroot_kernel "$rel" linux-image-amd64 >/dev/null
  done ) >"$logdir/chroots.log" 2>&1 &

stage unit-asan-ubsan unit_tests
stage concurrency-tsan thread_tests
script_stage proof-bounded scripts/prove.sh
# The real-kernel suite on every kernel of qemu/targets.txt, each with the
# scenario set its row names (ENV_FULL_MATRIX=1: every scenario on every
# kernel); bash exports TARGET to the stage's commands.
for target in $(awk '$1 !~ /^#/ && NF { print $1 }' qemu/targets.txt); do
  TARGET=$target script_stage "kernel-$target" qemu/run-suite.sh
done
script_stage kernel-armv5 qemu/arm/run-arm-suite.sh
# Real power cuts on NAND (persistent nandsim, Debian 12's 6.1): the short run.
script_stage nand-powercut qemu/nand/powercut.sh
# Real power cuts on eMMC (block2mtd on a virtio disk, 6.1): the short run.
script_stage emmc-powercut qemu/emmc/powercut.sh
script_stage debian-packages scripts/deb-test.sh

echo
echo "=== summary"
printf '%s\n' "${summary[@]}"
echo "$total_pass passed, $total_fail failed"
[ "$total_fail" -eq 0 ]
