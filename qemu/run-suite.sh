#!/usr/bin/env bash
# Runs the env module in a real kernel under QEMU: builds env.ko and the
# test modules for the given kernel tree, builds an initramfs with busybox,
# the guest scenarios and their helpers, boots the kernel once per scenario
# (several at a time) and prints every case's PASS/FAIL line, then a last
# line "N passed, N failed".  Exits non-zero when anything failed.
#
#   qemu/run-suite.sh [SCENARIO...]            # x86_64, Debian 12's kernel
#   DEBIAN_KERNEL=6.12-rt qemu/run-suite.sh     # another of Debian 12's kernels
#
# Settings (environment), with the x86_64 defaults:
#   ARCH=x86_64           kernel architecture
#   DEBIAN_KERNEL=6.1     which of Debian 12's amd64 kernels (x86_64 only):
#                         6.1, 6.12 or 6.12-rt (PREEMPT_RT); its headers and
#                         image are installed when missing
#   KDIR=/usr/src/linux-headers-<that kernel>   kernel build tree
#   KVER=<from KDIR>      kernel release (names /lib/modules/$KVER)
#   KERNEL=<vmlinux taken from /boot/vmlinuz-$KVER>   image to boot
#   MODROOT=/            root under which lib/modules/$KVER holds nandsim etc.
#   CROSS_COMPILE=        for the modules (Kbuild) and, with gcc, the helper
#   GUEST_CC=${CROSS_COMPILE}gcc   compiler of the static guest helper
#   BUSYBOX=/bin/busybox  a static busybox for the guest
#   MTD_UTILS=/usr/sbin   where flash_erase, nandwrite, nanddump are
#                         (empty: leave them out; the scenarios fall back)
#   ENVCTL_CXX=${CROSS_COMPILE}g++   compiler of envctl, built static from
#                         tools/ (ENVCTL_CXX= : leave it out; its scenario
#                         then fails and the others fall back)
#   QEMU=qemu-system-x86_64
#   QEMU_MACHINE="-M pc -m 256M -smp 1"
#   CONSOLE=ttyS0
#   JOBS=<cores>          boots at a time
#   BOOT_TIMEOUT=240      seconds per boot
#   OUT=build/qemu-$ARCH  work directory (build/qemu-x86_64-6.12 etc. for
#                         the other Debian kernels)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
ARCH=${ARCH:-x86_64}
DEBIAN_KERNEL=${DEBIAN_KERNEL:-6.1}
if [ "$ARCH" = x86_64 ] && [ "$DEBIAN_KERNEL" != 6.1 ]; then
	OUT=${OUT:-$ROOT/build/qemu-$ARCH-$DEBIAN_KERNEL}
else
	OUT=${OUT:-$ROOT/build/qemu-$ARCH}
fi
JOBS=${JOBS:-$(nproc)}
BOOT_TIMEOUT=${BOOT_TIMEOUT:-240}
CROSS_COMPILE=${CROSS_COMPILE:-}
GUEST_CC=${GUEST_CC:-${CROSS_COMPILE}gcc}
BUSYBOX=${BUSYBOX:-/bin/busybox}
MODROOT=${MODROOT:-/}
if [ -z "${MTD_UTILS+set}" ]; then MTD_UTILS=/usr/sbin; fi
if [ -z "${ENVCTL_CXX+set}" ]; then ENVCTL_CXX=${CROSS_COMPILE}g++; fi

. "$ROOT/scripts/need-packages.sh"
say() { echo "== $*" >&2; }
die() { echo "run-suite: $*" >&2; exit 2; }

# ---- packages (x86_64 defaults only) ----------------------------------
# Debian 12's kernels: the headers' directory pattern, and the packages
# that bring headers and image.  6.1 is the release's own kernel; 6.12
# comes as a point-release series whose package names carry the version,
# so the newest one the archive offers is taken.
case $DEBIAN_KERNEL in
6.1) KDIR_GLOB='linux-headers-6.1.0-*-amd64' ;;
6.12) KDIR_GLOB='linux-headers-6.12.*+deb12-amd64' ;;
6.12-rt) KDIR_GLOB='linux-headers-6.12.*+deb12-rt-amd64' ;;
*) die "DEBIAN_KERNEL=$DEBIAN_KERNEL: use 6.1, 6.12 or 6.12-rt" ;;
esac
kernel_packages() {
	local flavour=amd64 v
	case $DEBIAN_KERNEL in
	6.1) echo linux-headers-amd64 linux-image-amd64; return ;;
	6.12-rt) flavour=rt-amd64 ;;
	esac
	v=$(apt-cache search --names-only "^linux-headers-6\.12\.[0-9]+\+deb12-$flavour\$" 2>/dev/null |
		sed -n "s/^linux-headers-\(6\.12\.[0-9]*+deb12\)-$flavour .*/\1/p" | sort -V | tail -n 1)
	[ -n "$v" ] || v=6.12.122+deb12
	echo "linux-headers-$v-$flavour linux-image-$v-$flavour-unsigned"
}
debian_deps() {
	local need=()
	# shellcheck disable=SC2086 # the patterns are meant to glob
	{ ls -d /usr/src/$KDIR_GLOB >/dev/null 2>&1 &&
	  ls /boot/vmlinuz-${KDIR_GLOB#linux-headers-} >/dev/null 2>&1; } ||
		read -ra need < <(kernel_packages)
	command -v qemu-system-x86_64 >/dev/null || need+=(qemu-system-x86)
	[ -x /bin/busybox ] && file -L /bin/busybox 2>/dev/null | grep -q 'statically linked' || need+=(busybox-static)
	command -v flash_erase >/dev/null || [ -x /usr/sbin/flash_erase ] || need+=(mtd-utils)
	command -v cpio >/dev/null || need+=(cpio)
	command -v xz >/dev/null || need+=(xz-utils)
	command -v zstd >/dev/null || need+=(zstd)
	command -v pahole >/dev/null || need+=(dwarves)
	command -v file >/dev/null || need+=(file)
	command -v make >/dev/null || need+=(make)
	command -v gcc >/dev/null || need+=(gcc)
	command -v g++ >/dev/null || need+=(g++)
	command -v cmake >/dev/null || need+=(cmake)
	[ -e /usr/include/mtd/mtd-user.h ] || need+=(linux-libc-dev)
	[ ${#need[@]} -eq 0 ] && return 0
	NEED_PACKAGES_LOG=$OUT/apt.log need_packages "${need[@]}" || die "cannot install ${need[*]} (see $OUT/apt.log)"
}

mkdir -p "$OUT"
if [ "$ARCH" = x86_64 ]; then
	debian_deps
	# shellcheck disable=SC2086,SC2012
	KDIR=${KDIR:-$(ls -d /usr/src/$KDIR_GLOB | sort -V | tail -n 1)}
	QEMU=${QEMU:-qemu-system-x86_64}
	QEMU_MACHINE=${QEMU_MACHINE:-"-M pc -m 256M -smp 1"}
	CONSOLE=${CONSOLE:-ttyS0}
fi
[ -n "${KDIR:-}" ] && [ -d "$KDIR" ] || die "set KDIR to a kernel build tree"
[ -n "${QEMU:-}" ] && [ -n "${QEMU_MACHINE:-}" ] && [ -n "${CONSOLE:-}" ] ||
	die "set QEMU, QEMU_MACHINE and CONSOLE for ARCH=$ARCH"
KVER=${KVER:-$(sed -n 's/^#define UTS_RELEASE "\(.*\)"$/\1/p' "$KDIR/include/generated/utsrelease.h" 2>/dev/null)}
[ -n "$KVER" ] || die "cannot tell the kernel release of $KDIR; set KVER"
MAKE_ARCH=()
[ "$ARCH" = x86_64 ] || MAKE_ARCH=(ARCH="$ARCH" CROSS_COMPILE="$CROSS_COMPILE")

# ---- modules ------------------------------------------------------------
say "building env.ko for $KVER"
if ! make -C "$ROOT/platform/linux" KDIR="$KDIR" BUILD="$OUT/kmod" "${MAKE_ARCH[@]}" >"$OUT/build-env.log" 2>&1; then
	cat "$OUT/build-env.log" >&2
	die "env.ko failed to build"
fi
if grep -qiE 'warning|error' "$OUT/build-env.log"; then
	cat "$OUT/build-env.log" >&2
	die "env.ko built with warnings"
fi
say "building the test modules"
if ! make -C "$ROOT/qemu/client" KDIR="$KDIR" BUILD="$OUT/client" ENV_SYMVERS="$OUT/kmod/Module.symvers" \
	"${MAKE_ARCH[@]}" >"$OUT/build-client.log" 2>&1 || grep -qiE 'warning|error' "$OUT/build-client.log"; then
	cat "$OUT/build-client.log" >&2
	die "the test modules failed to build cleanly"
fi
say "building the guest helper"
"$GUEST_CC" -static -O2 -Wall -Wextra -Werror -o "$OUT/envt" "$ROOT/qemu/tools/envt.c"
if [ -n "$ENVCTL_CXX" ]; then
	say "building envctl (static)"
	case $ENVCTL_CXX in
	*clang++) ENVCTL_C=${ENVCTL_CXX%clang++}clang ;;
	*g++) ENVCTL_C=${ENVCTL_CXX%g++}gcc ;;
	*) ENVCTL_C=$GUEST_CC ;;
	esac
	if ! { cmake -S "$ROOT" -B "$OUT/envctl-build" -DENV_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_CXX_COMPILER="$ENVCTL_CXX" -DCMAKE_C_COMPILER="$ENVCTL_C" -DCMAKE_EXE_LINKER_FLAGS=-static &&
		cmake --build "$OUT/envctl-build" --target envctl -j "$JOBS"; } >"$OUT/build-envctl.log" 2>&1; then
		tail -n 40 "$OUT/build-envctl.log" >&2
		die "envctl failed to build (ENVCTL_CXX= leaves it out)"
	fi
	file -L "$OUT/envctl-build/tools/envctl" | grep -q 'statically linked' || die "envctl is not statically linked"
fi

# ---- initramfs ----------------------------------------------------------
say "building the initramfs"
IR=$OUT/initramfs
rm -rf "$IR"
mkdir -p "$IR"/{bin,sbin,usr/bin,usr/sbin,dev,proc,sys,tmp,suite/bin,suite/ko,suite/kmod,suite/scenarios}
cp "$BUSYBOX" "$IR/bin/busybox"
cp "$ROOT/qemu/guest/init" "$IR/init"
cp "$ROOT/qemu/guest/lib.sh" "$IR/suite/"
cp "$ROOT"/qemu/guest/scenarios/*.sh "$IR/suite/scenarios/"
cp "$OUT/envt" "$IR/suite/bin/"
cp "$ROOT/platform/linux/env-mknodes" "$IR/suite/bin/"
[ -z "$ENVCTL_CXX" ] || cp "$OUT/envctl-build/tools/envctl" "$IR/suite/bin/"
cp "$OUT/kmod/env.ko" "$OUT/client/env_client.ko" "$OUT/client/env_blocker.ko" "$IR/suite/ko/"

# Kernel modules of the flash simulators with what they need, in load order.
for m in mtd nandsim mtdram; do
	deps=$(modprobe -d "$MODROOT" -S "$KVER" --show-depends "$m" 2>/dev/null | awk '$1 == "insmod" { print $2 }') ||
		die "no module $m for $KVER under $MODROOT"
	[ -n "$deps" ] || die "no module $m for $KVER under $MODROOT"
	: >"$IR/suite/kmod/$m.deps"
	for ko in $deps; do
		# 6.12 ships its modules xz-compressed; the guest's insmod
		# takes them plain.
		case $ko in
		*.ko.xz) b=$(basename "$ko" .xz); xz -dc "$ko" >"$IR/suite/kmod/$b" ;;
		*) b=$(basename "$ko"); cp "$ko" "$IR/suite/kmod/" ;;
		esac
		echo "$b" >>"$IR/suite/kmod/$m.deps"
	done
done

# The peer tools with the libraries they are linked with.
if [ -n "$MTD_UTILS" ]; then
	for t in flash_erase nandwrite nanddump; do
		[ -x "$MTD_UTILS/$t" ] || die "no $MTD_UTILS/$t (set MTD_UTILS= to leave them out)"
		cp "$MTD_UTILS/$t" "$IR/usr/sbin/"
		for lib in $(ldd "$MTD_UTILS/$t" 2>/dev/null | grep -oE '/[^ ]+' || true); do
			mkdir -p "$IR$(dirname "$lib")"
			cp -L "$lib" "$IR$lib"
		done
	done
	touch "$IR/suite/mtd-utils"
fi
# Whether the module carries BTF (the guest then checks the kernel took it).
if readelf -S "$OUT/kmod/env.ko" 2>/dev/null | grep -q ' \.BTF '; then
	touch "$IR/suite/ko/env.btf"
fi

# modprobe as a board has it (x86_64: the host's kmod): env.ko and the flash
# modules in /lib/modules, the modprobe hook and the node script where the
# package puts them.  Only /sbin/modprobe is kmod; the scenarios' insmod
# and rmmod stay busybox's.
if [ "$ARCH" = x86_64 ] && [ -x /usr/bin/kmod ]; then
	mods=$IR/lib/modules/$KVER
	mkdir -p "$mods/extra" "$mods/kernel" "$IR/lib/modprobe.d" "$IR/usr/sbin"
	cp "$OUT/kmod/env.ko" "$mods/extra/"
	cp "$IR"/suite/kmod/*.ko "$mods/kernel/"
	cp "$MODROOT/lib/modules/$KVER"/modules.builtin* "$mods/" 2>/dev/null || true
	(cd "$mods" && find extra kernel -name '*.ko' | LC_ALL=C sort >modules.order)
	depmod -b "$IR" "$KVER" || die "depmod failed for the guest's module tree"
	cp "$ROOT/platform/linux/env-modprobe.conf" "$IR/lib/modprobe.d/env.conf"
	cp "$ROOT/platform/linux/env-mknodes" "$IR/usr/sbin/"
	cp /usr/bin/kmod "$IR/usr/bin/"
	ln -sfn ../usr/bin/kmod "$IR/sbin/modprobe"
	for lib in $(ldd /usr/bin/kmod 2>/dev/null | grep -oE '/[^ ]+' || true); do
		mkdir -p "$IR$(dirname "$lib")"
		cp -L "$lib" "$IR$lib"
	done
fi
(cd "$IR" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$OUT/initramfs.cpio"

# ---- kernel image -------------------------------------------------------
if [ -z "${KERNEL:-}" ]; then
	[ "$ARCH" = x86_64 ] || die "set KERNEL for ARCH=$ARCH"
	bz=/boot/vmlinuz-$KVER
	[ -f "$bz" ] || die "no $bz"
	KERNEL=$OUT/vmlinux-$KVER
	if [ ! -s "$KERNEL" ] || [ "$bz" -nt "$KERNEL" ]; then
		# The uncompressed kernel boots through its PVH entry and skips
		# the slow decompression under emulation.  Debian compresses 6.1
		# with xz, 6.12 with zstd.
		say "extracting vmlinux from $bz"
		if off=$(grep -abo $'\xfd7zXZ\x00' "$bz" | head -n 1 | cut -d: -f1) && [ -n "$off" ]; then
			tail -c +$((off + 1)) "$bz" | xz -dc >"$KERNEL.tmp" 2>/dev/null || true
		elif off=$(LC_ALL=C grep -abo $'\x28\xb5\x2f\xfd' "$bz" | head -n 1 | cut -d: -f1) && [ -n "$off" ]; then
			tail -c +$((off + 1)) "$bz" | zstd -dcq >"$KERNEL.tmp" 2>/dev/null || true
		else
			die "no xz or zstd stream in $bz"
		fi
		file "$KERNEL.tmp" | grep -q ELF || die "could not extract vmlinux from $bz"
		mv "$KERNEL.tmp" "$KERNEL"
	fi
fi

# ---- boots --------------------------------------------------------------
if [ $# -gt 0 ]; then
	scenarios=("$@")
else
	scenarios=()
	for f in "$ROOT"/qemu/guest/scenarios/*.sh; do scenarios+=("$(basename "$f" .sh)"); done
fi
LOGS=$OUT/logs
rm -rf "$LOGS"
mkdir -p "$LOGS"

boot() {
	local name=$1
	# shellcheck disable=SC2086
	timeout "$BOOT_TIMEOUT" "$QEMU" -accel tcg $QEMU_MACHINE -nodefaults -no-reboot \
		-display none -monitor none -serial stdio \
		-kernel "$KERNEL" -initrd "$OUT/initramfs.cpio" \
		-append "console=$CONSOLE loglevel=1 printk.time=0 panic=-1 oops=panic envtest=$name" \
		</dev/null >"$LOGS/$name.log" 2>&1 || true
}

say "booting ${#scenarios[@]} scenarios, $JOBS at a time"
start=$(date +%s)
running=0
for s in "${scenarios[@]}"; do
	boot "$s" &
	running=$((running + 1))
	if [ $running -ge "$JOBS" ]; then
		wait -n || true
		running=$((running - 1))
	fi
done
wait || true
say "boots took $(($(date +%s) - start)) s"

passed=0
failed=0
figures=
for s in "${scenarios[@]}"; do
	log=$LOGS/$s.log
	tr -d '\r' <"$log" >"$log.txt"
	while IFS= read -r line; do
		case $line in
		"PASS "*) passed=$((passed + 1)); echo "$line" ;;
		"FAIL "*) failed=$((failed + 1)); echo "$line" ;;
		"    "*) echo "$line" ;;
		"FIGURES "*) figures="$figures$line
" ;;
		esac
	done <"$log.txt"
	if ! grep -q "^ENVTEST-END $s\$" "$log.txt"; then
		failed=$((failed + 1))
		echo "FAIL $s: the guest did not finish (crash or timeout); last lines of $log:"
		tail -n 25 "$log.txt" | sed 's/^/    | /'
	fi
	rm -f "$log.txt"
done
# The figures some scenarios count, beside the totals.
printf '%s' "$figures"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
