#!/usr/bin/env bash
# The env module on ARMv5: the real-kernel scenario suite (qemu/guest/)
# booted under qemu-system-arm -M versatilepb (ARM926EJ-S), on a kernel
# built from Debian's linux-source-6.1 (or sid's newer source, ARM_KERNEL)
# with KASAN, kmemleak, lockdep and the might-sleep checks on, then the
# power-cut run on the board's NOR flash.
#
#   qemu/arm/run-arm-suite.sh [SCENARIO...]
#   ARM_KERNEL=7.2 qemu/arm/run-arm-suite.sh     the same on sid's linux-source-7.2
#   ARM_KERNEL_CONFIG=release qemu/arm/run-arm-suite.sh timing
#                     the module's time on a kernel without the debugging aids
#
# Steps: packages (installed when missing), the kernel (built once, cached:
# see build-kernel.sh), env.ko and the test client modules cross-built with
# Kbuild, the guest helper and envctl built static for armel, an initramfs
# with busybox-static:armel, one boot per scenario (several at a time),
# each followed in the guest by the debugging aids' checks, then
# qemu/arm/powercut.sh.
#
# Prints the PASS/FAIL lines and last a line "N passed, N failed"; exits
# non-zero when anything failed.  When this machine cannot run it, prints
# one SKIP line saying why and exits 0.
#
# Settings (environment):
#   ARM_KERNEL=6.1      the kernel source: 6.1 (Debian 12's linux-source-6.1),
#                       x.y (sid's linux-source-x.y, e.g. 7.2) or newest
#                       (sid's newest linux-source); see common.sh
#   ARM_KERNEL_CONFIG=debug   debug (debug.config, the default) or release
#                       (timing.config: no KASAN, kmemleak, lockdep or fault
#                       injection; ftrace on); on release the aids' checks
#                       and their self-test are not run, and the default set
#                       leaves out faults (it needs fault injection)
#   JOBS=<cores>        boots at a time
#   BOOT_TIMEOUT=600    seconds per boot
#   POWERCUT_CUTS=12    power cuts of the power-cut run (0: leave it out)
#   POWERCUT_ONLY=1     only the power-cut run (a long one: POWERCUT_CUTS=1000)
#   POWERCUT_JOBS=2     chains of power-cut boots side by side (powercut.sh)
#   OUT=build/qemu-armv5   work directory (build/qemu-armv5-<x.y> for
#                          another ARM_KERNEL, -release added for the
#                          release kernel, so that runs on two kernels do
#                          not share one)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
. "$here/../suite-lib.sh"
ROOT=$ARM_ROOT
out_name=qemu-armv5
[ "$ARM_KERNEL" = 6.1 ] || out_name=$out_name-$ARM_KERNEL
[ "$ARM_KERNEL_CONFIG" = debug ] || out_name=$out_name-$ARM_KERNEL_CONFIG
OUT=${OUT:-$ROOT/build/$out_name}
JOBS=${JOBS:-$(nproc)}
BOOT_TIMEOUT=${BOOT_TIMEOUT:-600}
POWERCUT_CUTS=${POWERCUT_CUTS:-12}
export POWERCUT_JOBS=${POWERCUT_JOBS:-2}

say() { echo "== $*" >&2; }
skip() { echo "SKIP armv5: $*"; echo "0 passed, 0 failed"; exit 0; }
die() { echo "FAIL armv5: $*"; echo "0 passed, 1 failed"; exit 1; }

[ "$(uname -s)" = Linux ] || skip "not a Linux host"
command -v dpkg-query >/dev/null || skip "not a Debian host (no dpkg), cannot install the cross tools"
mkdir -p "$OUT"
if ! "$here/deps.sh" 2>"$OUT/deps.log"; then
	skip "cannot install what it needs: $(tr '\n' ' ' <"$OUT/deps.log")"
fi
command -v qemu-system-arm >/dev/null || skip "no qemu-system-arm"
qemu-system-arm -machine help 2>/dev/null | grep -q '^versatilepb' || skip "qemu-system-arm has no versatilepb machine"

# ---- kernel ---------------------------------------------------------------
t0=$(date +%s)
say "kernel from ARM_KERNEL=$ARM_KERNEL, ARM_KERNEL_CONFIG=$ARM_KERNEL_CONFIG (cached after the first build)"
KOUT=$("$here/build-kernel.sh") || die "the kernel did not build (see build/arm-kernel-*.log)"
KDIR=$KOUT/linux
KVER=$(sed -n 's/^#define UTS_RELEASE "\(.*\)"$/\1/p' "$KDIR/include/generated/utsrelease.h")
MODDIR=$KOUT/modules/lib/modules/$KVER
say "kernel $KVER ready after $(($(date +%s) - t0)) s"
MAKE_ARCH=(ARCH=arm CROSS_COMPILE=$ARM_CROSS)

# ---- modules -----------------------------------------------------------------
passed=0
failed=0
result() { # result PASS|FAIL CASE [DETAIL-FILE]
	echo "$1 $2"
	if [ "$1" = PASS ]; then passed=$((passed + 1)); else
		failed=$((failed + 1))
		[ -n "${3:-}" ] && tail -n 40 "$3" | sed 's/^/    | /'
	fi
}

say "building env.ko for $KVER"
# platform/linux's Makefile, as qemu/run-suite.sh builds it: Kbuild, then
# check-ko.sh (constructor tables only where the kernel runs them, as this
# one does for KASAN's; every symbol env.ko needs exported by the kernel;
# no C++ runtime).
rm -rf "$OUT/kmod"
make -j"$JOBS" -C "$ROOT/platform/linux" KDIR="$KDIR" BUILD="$OUT/kmod" "${MAKE_ARCH[@]}" >"$OUT/build-env.log" 2>&1
built=$?
if [ ! -f "$OUT/kmod/env.ko" ]; then
	result FAIL "armv5-build: env.ko builds" "$OUT/build-env.log"
	echo "$passed passed, $failed failed"; exit 1
fi
if grep -qiE 'warning|error' "$OUT/build-env.log"; then
	result FAIL "armv5-build: env.ko builds without warnings" "$OUT/build-env.log"
else
	result PASS "armv5-build: env.ko builds without warnings"
fi
if [ $built -eq 0 ]; then
	result PASS "armv5-build: env.ko passes check-ko.sh (symbols the kernel exports, constructor tables it runs)"
else
	result FAIL "armv5-build: env.ko passes check-ko.sh (symbols the kernel exports, constructor tables it runs)" "$OUT/build-env.log"
fi
if grep -q 'needs symbols the kernel does not export' "$OUT/build-env.log"; then
	result FAIL "armv5-build: every symbol env.ko needs is exported by the kernel" "$OUT/build-env.log"
else
	result PASS "armv5-build: every symbol env.ko needs is exported by the kernel"
fi
if grep -q 'global constructor or destructor table' "$OUT/build-env.log"; then
	result FAIL "armv5-build: env.ko has no constructor table the kernel would not run" "$OUT/build-env.log"
else
	result PASS "armv5-build: env.ko has no constructor table the kernel would not run"
fi

say "building the test modules"
if make -C "$ROOT/qemu/client" KDIR="$KDIR" BUILD="$OUT/client" ENV_SYMVERS="$OUT/kmod/Module.symvers" \
	"${MAKE_ARCH[@]}" >"$OUT/build-client.log" 2>&1 && ! grep -qiE 'warning|error' "$OUT/build-client.log"; then
	result PASS "armv5-build: test client modules build without warnings"
else
	result FAIL "armv5-build: test client modules build without warnings" "$OUT/build-client.log"
	echo "$passed passed, $failed failed"; exit 1
fi

say "building the guest helper (static, armel)"
if ! suite_envt "${ARM_CROSS}gcc" "$OUT/envt" >"$OUT/build-envt.log" 2>&1; then
	result FAIL "armv5-build: guest helper builds" "$OUT/build-envt.log"
	echo "$passed passed, $failed failed"; exit 1
fi

# envctl, the board's tool, static for armel.
ENVCTL=
if "$here/build-envctl.sh" "$OUT/envctl-build" >"$OUT/build-envctl.log" 2>&1; then
	ENVCTL=$OUT/envctl-build/envctl
	result PASS "armv5-build: envctl builds static for armel"
else
	result FAIL "armv5-build: envctl builds static for armel" "$OUT/build-envctl.log"
fi

# ---- initramfs --------------------------------------------------------------
say "building the initramfs"
IR=$OUT/initramfs
rm -rf "$IR"
mkdir -p "$IR"/{bin,sbin,usr/bin,usr/sbin,dev,proc,sys,tmp,lib,suite/bin,suite/ko,suite/kmod,suite/scenarios}
cp "$ARM_CACHE/armel/busybox-static/bin/busybox" "$IR/bin/busybox"
cp "$ROOT/qemu/guest/init" "$IR/init"
chmod 755 "$IR/init"
cp "$here/guest-checks.sh" "$IR/suite/after.sh"
# The release kernel has none of the aids: after.sh then checks the log only.
[ "$ARM_KERNEL_CONFIG" = debug ] || touch "$IR/suite/no-debug-aids"
cp "$ROOT/qemu/guest/lib.sh" "$IR/suite/"
cp "$ROOT"/qemu/guest/scenarios/*.sh "$IR/suite/scenarios/"
suite_timing "$IR"
cp "$OUT/envt" "$IR/suite/bin/"
cp "$ROOT/platform/linux/env-mknodes" "$IR/suite/bin/"
[ -n "$ENVCTL" ] && cp "$ENVCTL" "$IR/suite/bin/envctl"
cp "$OUT/kmod/env.ko" "$OUT/client/env_client.ko" "$OUT/client/env_blocker.ko" "$OUT/client/env_nvmem_client.ko" "$IR/suite/ko/"

# Kernel modules of the flash drivers with what they need, in load order
# (an empty list for what this kernel has built in).
kmod_deps() { # prints the module files of $1 and its dependencies, deepest first
	local f
	f=$(find "$MODDIR" -name "$1.ko" | head -1)
	if [ -z "$f" ]; then
		grep -qE "/$1\.ko\$" "$MODDIR/modules.builtin" 2>/dev/null && return 0
		echo "no module $1" >&2; return 1
	fi
	local d
	for d in $(/sbin/modinfo -F depends "$f" | tr ',' ' '); do kmod_deps "$d" || return 1; done
	echo "$f"
}
for m in mtd nandsim mtdram physmap; do
	deps=$(kmod_deps $m) || die "no kernel module $m in $MODDIR"
	: >"$IR/suite/kmod/$m.deps"
	for ko in $deps; do
		grep -qxF "$(basename "$ko")" "$IR/suite/kmod/$m.deps" && continue
		cp "$ko" "$IR/suite/kmod/"
		basename "$ko" >>"$IR/suite/kmod/$m.deps"
	done
done

# The peer flash tools (armel, dynamically linked) with their C library.
for t in flash_erase nandwrite nanddump; do
	cp "$ARM_CACHE/armel/mtd-utils/usr/sbin/$t" "$IR/usr/sbin/"
done
mkdir -p "$IR/lib/arm-linux-gnueabi"
cp -L "$ARM_CACHE/armel/libc6/lib/arm-linux-gnueabi/libc.so.6" "$IR/lib/arm-linux-gnueabi/"
cp -L "$ARM_CACHE/armel/libc6/lib/ld-linux.so.3" "$IR/lib/"
touch "$IR/suite/mtd-utils"
(cd "$IR" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) | gzip -1 >"$OUT/initramfs.cpio.gz"

# The checks' own test: the same initramfs with a faulty module named env
# (selftest/faulty.c) and a scenario that loads it.
# (Not on the release kernel: it has none of the aids the faulty module trips.)
rm -rf "$OUT/selftest" "$OUT/initramfs-selftest"
SELFTEST=
if [ "$ARM_KERNEL_CONFIG" = debug ]; then
	say "building the checks' self-test"
	mkdir -p "$OUT/selftest"
	cp "$here/selftest/Kbuild" "$here/selftest/faulty.c" "$OUT/selftest/"
	if make -C "$KDIR" M="$OUT/selftest" "${MAKE_ARCH[@]}" modules >"$OUT/build-selftest.log" 2>&1; then
		cp -a "$IR" "$OUT/initramfs-selftest"
		mkdir -p "$OUT/initramfs-selftest/suite/selftest"
		cp "$OUT/selftest/env.ko" "$OUT/initramfs-selftest/suite/selftest/"
		cp "$here/selftest/selftest.sh" "$OUT/initramfs-selftest/suite/scenarios/armcheck-selftest.sh"
		(cd "$OUT/initramfs-selftest" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) | gzip -1 >"$OUT/initramfs-selftest.cpio.gz"
		SELFTEST=1
	else
		result FAIL "armv5-checks: the faulty module builds" "$OUT/build-selftest.log"
		SELFTEST=
	fi
fi

# ---- boots ------------------------------------------------------------------
if [ -n "${POWERCUT_ONLY:-}" ]; then
	scenarios=()
elif [ $# -gt 0 ]; then
	scenarios=("$@")
else
	suite_scenarios
	if [ "$ARM_KERNEL_CONFIG" != debug ]; then
		kept=()
		for s in "${scenarios[@]}"; do [ "$s" = faults ] || kept+=("$s"); done
		scenarios=("${kept[@]}")
	fi
	scenarios+=(timing)
fi
suite_logs

# no_hash_pointers: kmemleak prints each frame of an allocation trace as
# "[<%p>] %pS"; the checks (guest-checks.sh) tell a leak from freed init
# code or an unloaded module by that raw address in the module area, which
# a hashed pointer (or "(ptrval)", printed for a long while on this board
# without an entropy source at boot) would hide.
# The fault-injection scenario marks the kmalloc caches for failslab's cache
# filter (slub_debug flag A), so that only they and the page allocator fail.
# deferred_probe_timeout=-1 (kernels after 6.1): the board's AMBA devices
# that QEMU does not model (static memory and memory port controllers,
# system controller, watchdog, smart card, SPI) cannot be identified and
# stay deferred; 10 s after boot the kernel lists them ("deferred probe
# pending"), which 7.2 prints as a warning (6.1: info), in the middle of a
# scenario's kernel log.  No scenario's device waits for another (the MTD
# drivers here are modules without device-tree suppliers), so waiting
# without a timeout changes nothing else.
#
# slub_debug=F on the kmalloc caches (kernels after 6.1): 7.2's SLUB hands
# out objects from per-CPU arrays of free objects ("sheaves", themselves
# kmalloc'ed and so scanned by kmemleak) and leaves a handed-out object's
# pointer in its slot; kmemleak takes that stale pointer for a reference
# and misses the leak (the self-test's two leaks went unreported; 6.1 has
# no sheaves).  A cache with a debugging flag has none; F (consistency
# checks) keeps no record per object and prints nothing unless a check
# fails, and the module allocates from the kmalloc caches only.
boot_quiet= slub_flags=
if [ "$ARM_KERNEL" != 6.1 ]; then
	boot_quiet=deferred_probe_timeout=-1
	slub_flags=F
fi
boot() {
	local ir=$OUT/initramfs.cpio.gz extra=$boot_quiet flags=$slub_flags
	[ "$1" = armcheck-selftest ] && ir=$OUT/initramfs-selftest.cpio.gz
	[ "$1" = faults ] && flags="A$flags"
	[ -n "$flags" ] && extra="$extra slub_debug=$flags,kmalloc-*"
	QEMU_AUDIO_DRV=none timeout "$BOOT_TIMEOUT" qemu-system-arm -accel tcg -M versatilepb -m "$ARM_QEMU_MEM" \
		-nodefaults -no-reboot -display none -monitor none -serial stdio \
		-kernel "$KOUT/zImage" -dtb "$KOUT/versatile-pb.dtb" -initrd "$ir" \
		-append "console=ttyAMA0 loglevel=1 printk.time=0 panic=-1 oops=panic no_hash_pointers $extra envtest=$1" \
		</dev/null >"$LOGS/$1.log" 2>&1 || true
}

say "booting ${#scenarios[@]} scenarios, $JOBS at a time"
booted=("${scenarios[@]}")
[ -n "$SELFTEST" ] && [ -z "${POWERCUT_ONLY:-}" ] && booted=(armcheck-selftest "${booted[@]}")
suite_boots boot "${booted[@]}"

logs=()
for s in "${scenarios[@]}"; do
	suite_results "$LOGS/$s.log" "$s" ENVCHECK-END
	logs+=("$LOGS/$s.log")
done
# Every module line of each scenario's kernel log is a row of the log table
# (the self-test's faulty module is not this one).
[ ${#logs[@]} -gt 0 ] && suite_log_table "${logs[@]}"

# The self-test's boot must show each fault caught, and say nothing else.
if [ -n "$SELFTEST" ] && [ -z "${POWERCUT_ONLY:-}" ]; then
	log=$LOGS/armcheck-selftest.log
	tr -d '\r' <"$log" >"$log.txt"
	c="kernel-reports-armcheck-selftest"
	while IFS='|' read -r what pattern; do
		if grep -qE -- "$pattern" "$log.txt"; then
			result PASS "armv5-checks: the checks catch $what"
		else
			result FAIL "armv5-checks: the checks catch $what" "$log.txt"
		fi
	done <<T
a leak while the module is loaded (kmemleak)|^    \| unreferenced object 0x[0-9a-f]+ \(size 256\):
a leak left at unload (kmemleak)|^    \| unreferenced object 0x[0-9a-f]+ \(size 512\):
an out-of-bounds read (KASAN)|^    \| <3>BUG: KASAN: slab-out-of-bounds in faulty_init
a lock order inversion (lockdep)|^    \| <4>WARNING: possible circular locking dependency detected
a might-sleep call under a spinlock|^    \| <3>BUG: sleeping function called from invalid context
T
	if grep -q "^FAIL $c: kmemleak reports memory the module leaked" "$log.txt" &&
		grep -q "^FAIL $c: the kernel reported problems" "$log.txt" && grep -q "^ENVCHECK-END armcheck-selftest" "$log.txt"; then
		result PASS "armv5-checks: a faulty module fails both checks"
	else
		result FAIL "armv5-checks: a faulty module fails both checks" "$log.txt"
	fi
	rm -f "$log.txt"
fi

# ---- power cuts ---------------------------------------------------------------
if [ "$POWERCUT_CUTS" -gt 0 ]; then
	say "power-cut run: $POWERCUT_CUTS cuts"
	KOUT=$KOUT IR_BASE=$IR OUT=$OUT "$here/powercut.sh" "$POWERCUT_CUTS" >"$OUT/powercut.log" 2>&1
	pc=$?
	grep -E '^(PASS|FAIL|NOTE|    )' "$OUT/powercut.log"
	grep -E '^FIGURES ' "$OUT/powercut.log" >>"$FIGURES"
	p=$(grep -c '^PASS ' "$OUT/powercut.log")
	f=$(grep -c '^FAIL ' "$OUT/powercut.log")
	passed=$((passed + p))
	failed=$((failed + f))
	if [ $pc -ne 0 ] && [ "$f" -eq 0 ]; then
		failed=$((failed + 1))
		echo "FAIL powercut: the run stopped (exit $pc); last lines of $OUT/powercut.log:"
		tail -n 25 "$OUT/powercut.log" | sed 's/^/    | /'
	fi
fi

# The figures of the stages that count something, beside the totals.
[ -f "$FIGURES" ] && cat "$FIGURES"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
