#!/usr/bin/env bash
# Runs the env module in a real kernel under QEMU: builds env.ko and the
# test modules for one target of qemu/targets.txt (a kernel, its
# architecture, packages, QEMU machine and flash source) with that kernel
# release's headers and compiler, builds an initramfs with busybox, the
# guest scenarios and their helpers, boots the kernel once per scenario
# (several at a time) and prints every case's PASS/FAIL line, then a last
# line "N passed, N failed".  Exits non-zero when anything failed.
#
#   qemu/run-suite.sh [SCENARIO...]                 # x86_64-6.1
#   TARGET=x86_64-5.10 qemu/run-suite.sh            # a row of qemu/targets.txt
#   DEBIAN_KERNEL=6.12-rt qemu/run-suite.sh         # TARGET=x86_64-6.12-rt
#
# Without SCENARIO arguments a target runs its set from the table: every
# scenario but timing ("full"), or "short" (start read write exports log nvmem, and the
# scenario of its medium: block2mtd, ubi or small;
# the load, reads, both writes, the busy rule, the log at every level, the nvmem cells);
# x86_64-6.1 boots timing too (the module's time beside the flash's);
# ENV_FULL_MATRIX=1 runs every scenario on every target.
#
# Settings (environment):
#   TARGET=x86_64-6.1     the row of qemu/targets.txt
#   JOBS=<cores>          boots at a time
#   BOOT_TIMEOUT=240      seconds per boot
#   OUT=build/qemu-$TARGET  work directory
#   ENV_KERNEL_CACHE=/var/cache/env-kernels   see qemu/kernels.sh
#   ENV_SHELL=1           one boot on this terminal, a shell in the guest
#                         after the scenario named (or alone); no checks
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
TARGET=${TARGET:-x86_64-${DEBIAN_KERNEL:-6.1}}
OUT=${OUT:-$ROOT/build/qemu-$TARGET}
JOBS=${JOBS:-$(nproc)}
BOOT_TIMEOUT=${BOOT_TIMEOUT:-240}
BUSYBOX=/bin/busybox
MODROOT=/
MTD_UTILS=/usr/sbin
CROSS_COMPILE=
CHROOT=
SRC_NAME=
SRC_VERSION=
SRC_DEB=
LIBROOT=

. "$ROOT/scripts/need-packages.sh"
. "$ROOT/qemu/kernels.sh"
. "$ROOT/qemu/suite-lib.sh"
say() { echo "== $*" >&2; }
die() { echo "run-suite: $*" >&2; exit 2; }

target_load "$TARGET"
ARCH=$T_ARCH
DEBARCH=$(debian_arch "$ARCH")

# ---- host packages ------------------------------------------------------
host_deps() {
	local need=()
	case $ARCH in
	x86_64) command -v qemu-system-x86_64 >/dev/null || need+=(qemu-system-x86)
		[ -x /bin/busybox ] && file -L /bin/busybox 2>/dev/null | grep -q 'statically linked' || need+=(busybox-static)
		command -v flash_erase >/dev/null || [ -x /usr/sbin/flash_erase ] || need+=(mtd-utils) ;;
	arm64) command -v qemu-system-aarch64 >/dev/null || need+=(qemu-system-arm)
		command -v dtc >/dev/null || need+=(device-tree-compiler)
		need+=($(missing_packages gcc-aarch64-linux-gnu g++-aarch64-linux-gnu libc6-dev-arm64-cross linux-source-6.1 linux-kbuild-6.1)) ;;
	arm) command -v qemu-system-arm >/dev/null || need+=(qemu-system-arm)
		need+=($(missing_packages gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf libc6-dev-armhf-cross linux-kbuild-6.1)) ;;
	esac
	[ "$T_RELEASE" = bookworm ] || command -v debootstrap >/dev/null || need+=(debootstrap)
	command -v cpio >/dev/null || need+=(cpio)
	command -v xz >/dev/null || need+=(xz-utils)
	command -v zstd >/dev/null || need+=(zstd)
	command -v pahole >/dev/null || need+=(dwarves)
	command -v file >/dev/null || need+=(file)
	command -v make >/dev/null || need+=(make)
	command -v gcc >/dev/null || need+=(gcc)
	command -v g++ >/dev/null || need+=(g++)
	command -v cmake >/dev/null || need+=(cmake)
	command -v depmod >/dev/null || need+=(kmod)
	[ -e /usr/include/mtd/mtd-user.h ] || need+=(linux-libc-dev)
	[ ${#need[@]} -eq 0 ] && return 0
	NEED_PACKAGES_LOG=$OUT/apt.log need_packages "${need[@]}" || die "cannot install ${need[*]} (see $OUT/apt.log)"
}

# ---- the kernel: headers, compiler, image --------------------------------
# Debian 12's amd64 kernels on this machine itself: 6.1 is the release's
# own kernel; 6.12 comes as a point-release series whose package names
# carry the version, so the newest one the archive offers is taken.
host_kernel() {
	local need=() v flavour
	# shellcheck disable=SC2086 # the pattern is meant to glob
	if ! { ls -d /usr/src/$T_KERNEL >/dev/null 2>&1 &&
	       ls /boot/vmlinuz-${T_KERNEL#linux-headers-} >/dev/null 2>&1; }; then
		case $T_KERNEL in
		linux-headers-6.1.0-*) need=(linux-headers-amd64 linux-image-amd64) ;;
		*) flavour=${T_KERNEL##*+deb12-}
			v=$(apt-cache search --names-only "^linux-headers-6\.12\.[0-9]+\+deb12-$flavour\$" 2>/dev/null |
				sed -n "s/^linux-headers-\(6\.12\.[0-9]*+deb12\)-$flavour .*/\1/p" | sort -V | tail -n 1)
			[ -n "$v" ] || v=6.12.122+deb12
			need=("linux-headers-$v-$flavour" "${T_IMAGE//%k/$v-$flavour}") ;;
		esac
		NEED_PACKAGES_LOG=$OUT/apt.log need_packages "${need[@]}" || die "cannot install ${need[*]} (see $OUT/apt.log)"
	fi
	# shellcheck disable=SC2086,SC2012
	KDIR=$(ls -d /usr/src/$T_KERNEL | sort -V | tail -n 1)
	KVER=$(sed -n 's/^#define UTS_RELEASE "\(.*\)"$/\1/p' "$KDIR/include/generated/utsrelease.h")
	BZ=/boot/vmlinuz-$KVER
}

# Another release's amd64 kernel: headers and compiler in its chroot, the
# image and its modules unpacked from its packages.
chroot_target_kernel() {
	chroot_ensure "$T_RELEASE"
	KVER=$(chroot_kernel "$T_RELEASE" "$T_KERNEL")
	KDIR=/usr/src/linux-headers-$KVER
	CHROOT=$T_RELEASE
	MODROOT=$(chroot_image "$T_RELEASE" "$KVER" "$T_IMAGE")
	BZ=$(image_file "$MODROOT" "$KVER")
}

# Bookworm's arm64 and armhf kernels: their packages through a separate
# apt configuration, built with this machine's cross compilers (gcc-12,
# the release's own) and its linux-kbuild-6.1 (the headers' kbuild tools
# are binaries of their own architecture).
foreign_kernel() {
	local tree common
	xapt_ready bookworm "$DEBARCH"
	KVER=$(xapt bookworm "$DEBARCH" apt-cache depends "$T_KERNEL" 2>/dev/null |
		sed -n 's/^ *Depends: linux-image-\([0-9].*\)$/\1/p' | head -n 1)
	[ -n "$KVER" ] || die "$T_KERNEL names no kernel"
	common=linux-headers-${KVER%-*}-common
	[ "$ARCH" = arm ] && common=linux-headers-${KVER%-armmp}-common
	tree=$KCACHE/trees/bookworm-$KVER
	xapt_unpack bookworm "$DEBARCH" "$tree" "linux-headers-$KVER" "$common"
	KDIR=$tree/usr/src/linux-headers-$KVER
	sed -i "s|^include /usr/src/$common/|include $tree/usr/src/$common/|" "$KDIR/Makefile"
	mkdir -p "$tree/usr/lib"
	ln -sfn /usr/lib/linux-kbuild-6.1 "$tree/usr/lib/linux-kbuild-6.1"
	MODROOT=$KCACHE/images/bookworm-$KVER
	if [ ! -d "$MODROOT" ]; then
		xapt_unpack bookworm "$DEBARCH" "$MODROOT.debs" "${T_IMAGE//%k/$KVER}"
		mv "$MODROOT.debs" "$MODROOT"
		depmod -b "$MODROOT" "$KVER" || die "depmod failed for $KVER"
	fi
	BZ=$(image_file "$MODROOT" "$KVER")
	SRC_NAME=linux-source-6.1
	SRC_VERSION=$(xapt bookworm "$DEBARCH" apt-cache show "linux-image-$KVER" 2>/dev/null | sed -n 's/^Version: //p' | head -n 1)
	if [ "$(dpkg-query -W -f='${Version}' linux-source-6.1 2>/dev/null)" != "$SRC_VERSION" ]; then
		xapt_ready bookworm "$DEBARCH"
		(cd "$KCACHE/debs/bookworm-$DEBARCH" && xapt bookworm "$DEBARCH" apt-get download "linux-source-6.1=$SRC_VERSION" >/dev/null 2>&1) ||
			die "cannot download linux-source-6.1 $SRC_VERSION"
		SRC_DEB=$(ls "$KCACHE/debs/bookworm-$DEBARCH/linux-source-6.1_"*.deb | head -n 1)
	fi
	xapt_unpack bookworm "$DEBARCH" "$KCACHE/userland/bookworm-$DEBARCH" busybox-static
	BUSYBOX=$KCACHE/userland/bookworm-$DEBARCH/bin/busybox
	case $ARCH in
	arm64) CROSS_COMPILE=aarch64-linux-gnu- ;;
	arm) CROSS_COMPILE=arm-linux-gnueabihf- ;;
	esac
	# The peer tools of that architecture, with the C library.
	xapt_unpack bookworm "$DEBARCH" "$KCACHE/userland/bookworm-$DEBARCH" mtd-utils libc6 \
		kmod libzstd1 liblzma5 libssl3
	LIBROOT=$KCACHE/userland/bookworm-$DEBARCH
	MTD_UTILS=$LIBROOT/usr/sbin
}

# Another release's kernel for another architecture: the release's cross
# compiler in its chroot, the headers of that architecture unpacked there
# (the chroot's own linux-kbuild of the same version serves them), the
# image and the kernel's source through the chroot's apt (multiarch).
chroot_foreign_kernel() {
	local ch gnu pkgs p
	chroot_ensure "$T_RELEASE"
	ch=$(chroot_dir "$T_RELEASE")
	CHROOT=$T_RELEASE
	case $ARCH in arm64) gnu=aarch64-linux-gnu ;; arm) gnu=arm-linux-gnueabihf ;; esac
	if ! chroot_run "$T_RELEASE" dpkg --print-foreign-architectures | grep -qx "$DEBARCH"; then
		chroot_run "$T_RELEASE" dpkg --add-architecture "$DEBARCH"
		chroot_apt "$T_RELEASE" update >>"$KCACHE/logs/headers-$T_RELEASE.log" 2>&1 || die "apt-get update failed in the $T_RELEASE chroot"
	fi
	KVER=$(chroot_run "$T_RELEASE" apt-cache depends "$T_KERNEL:$DEBARCH" 2>/dev/null |
		sed -n 's/^ *Depends: linux-image-\([0-9][^:]*\).*$/\1/p' | head -n 1)
	[ -n "$KVER" ] || die "$T_RELEASE: $T_KERNEL:$DEBARCH names no kernel"
	KDIR=/usr/src/linux-headers-$KVER
	SRC_NAME=linux-source-$(echo "$KVER" | cut -d. -f1,2)
	mkdir -p "$ch/var/cache/env-debs"
	if [ ! -d "$ch$KDIR" ] || [ ! -x "$ch/usr/bin/$gnu-gcc" ]; then
		say "$T_RELEASE chroot: the $DEBARCH cross compiler and linux-headers-$KVER"
		{ chroot_apt "$T_RELEASE" install -y --no-install-recommends "gcc-$gnu" "g++-$gnu" "libc6-dev-$DEBARCH-cross" \
			"linux-headers-${KVER%-*}-common" "linux-kbuild-${KVER%-*}" &&
		  chroot_run "$T_RELEASE" sh -c "cd /var/cache/env-debs && apt-get -q download linux-headers-$KVER:$DEBARCH $SRC_NAME"
		} >>"$KCACHE/logs/headers-$T_RELEASE.log" 2>&1 || die "cannot fetch the $DEBARCH headers in the $T_RELEASE chroot"
		dpkg-deb -x "$(ls "$ch/var/cache/env-debs/linux-headers-${KVER}_"*.deb | head -n 1)" "$ch" || die "cannot unpack linux-headers-$KVER"
	fi
	SRC_DEB=$(ls "$ch/var/cache/env-debs/${SRC_NAME}_"*.deb 2>/dev/null | head -n 1)
	SRC_VERSION=$(dpkg-deb -f "$SRC_DEB" Version)
	pkgs=
	for p in $(echo "${T_IMAGE//%k/$KVER}" | tr ',' ' '); do pkgs="$pkgs${pkgs:+,}$p:$DEBARCH"; done
	MODROOT=$(chroot_image "$T_RELEASE" "$KVER" "$pkgs")
	BZ=$(image_file "$MODROOT" "$KVER")
	# The guest's user space: Debian 12's busybox and peer tools.
	xapt_unpack bookworm "$DEBARCH" "$KCACHE/userland/bookworm-$DEBARCH" busybox-static mtd-utils libc6 \
		kmod libzstd1 liblzma5 libssl3
	BUSYBOX=$KCACHE/userland/bookworm-$DEBARCH/bin/busybox
	LIBROOT=$KCACHE/userland/bookworm-$DEBARCH
	MTD_UTILS=$LIBROOT/usr/sbin
	CROSS_COMPILE=$gnu-
	# The guest helper and envctl are user space: this machine's cross
	# compilers build them.
	need_packages "gcc-$gnu" "g++-$gnu" || die "no $gnu cross compiler on this machine"
}

mkdir -p "$OUT"
host_deps
case $T_RELEASE-$ARCH in
bookworm-x86_64) host_kernel ;;
*-x86_64) chroot_target_kernel ;;
bookworm-*) foreign_kernel ;;
*) chroot_foreign_kernel ;;
esac
GUEST_CC=${CROSS_COMPILE}gcc
ENVCTL_CXX=${CROSS_COMPILE}g++
# envctl is the same for every kernel of one architecture.
ENVCTL_BUILD=$ROOT/build/qemu-envctl-$ARCH
case $ARCH in
x86_64) QEMU=qemu-system-x86_64; MEM=256M ;;
arm64) QEMU=qemu-system-aarch64; MEM=512M ;;
arm) QEMU=qemu-system-arm; MEM=512M ;;
esac
QEMU_MACHINE="-M ${T_MACHINE%%:*} -m $MEM -smp 1"
[ "${T_MACHINE#*:}" = - ] || QEMU_MACHINE="$QEMU_MACHINE -cpu ${T_MACHINE#*:}"
CONSOLE=$T_CONSOLE
MAKE_ARCH=()
[ "$ARCH" = x86_64 ] || MAKE_ARCH=(ARCH="$ARCH" CROSS_COMPILE="$CROSS_COMPILE")
# make for the kernel's modules: in the release's chroot where it has one.
kmake() { if [ -n "$CHROOT" ]; then chroot_run "$CHROOT" make "$@"; else make "$@"; fi; }
say "$TARGET: kernel $KVER ($T_RELEASE, $ARCH)"

# ---- modules ------------------------------------------------------------
say "building env.ko for $KVER"
if ! kmake -j"$JOBS" -C "$ROOT/platform/linux" KDIR="$KDIR" BUILD="$OUT/kmod" "${MAKE_ARCH[@]}" >"$OUT/build-env.log" 2>&1; then
	cat "$OUT/build-env.log" >&2
	die "env.ko failed to build"
fi
if grep -qiE 'warning|error' "$OUT/build-env.log"; then
	cat "$OUT/build-env.log" >&2
	die "env.ko built with warnings"
fi
say "building the test modules"
if ! kmake -j"$JOBS" -C "$ROOT/qemu/client" KDIR="$KDIR" BUILD="$OUT/client" ENV_SYMVERS="$OUT/kmod/Module.symvers" \
	"${MAKE_ARCH[@]}" >"$OUT/build-client.log" 2>&1 || grep -qiE 'warning|error' "$OUT/build-client.log"; then
	cat "$OUT/build-client.log" >&2
	die "the test modules failed to build cleanly"
fi
say "building the guest helper"
suite_envt "$GUEST_CC" "$OUT/envt"
if [ -n "$ENVCTL_CXX" ]; then
	say "building envctl (static)"
	case $ENVCTL_CXX in
	*clang++) ENVCTL_C=${ENVCTL_CXX%clang++}clang ;;
	*g++) ENVCTL_C=${ENVCTL_CXX%g++}gcc ;;
	*) ENVCTL_C=$GUEST_CC ;;
	esac
	if ! { cmake -S "$ROOT" -B "$ENVCTL_BUILD" -DENV_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_CXX_COMPILER="$ENVCTL_CXX" -DCMAKE_C_COMPILER="$ENVCTL_C" -DCMAKE_EXE_LINKER_FLAGS=-static &&
		cmake --build "$ENVCTL_BUILD" --target envctl -j "$JOBS"; } >"$OUT/build-envctl.log" 2>&1; then
		tail -n 40 "$OUT/build-envctl.log" >&2
		die "envctl failed to build (ENVCTL_CXX= leaves it out)"
	fi
	file -L "$ENVCTL_BUILD/tools/envctl" | grep -q 'statically linked' || die "envctl is not statically linked"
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
suite_timing "$IR"
cp "$OUT/envt" "$IR/suite/bin/"
cp "$ROOT/platform/linux/env-mknodes" "$IR/suite/bin/"
[ -z "$ENVCTL_CXX" ] || cp "$ENVCTL_BUILD/tools/envctl" "$IR/suite/bin/"
cp "$OUT/kmod/env.ko" "$OUT/client/env_client.ko" "$OUT/client/env_blocker.ko" "$OUT/client/env_nvmem_client.ko" "$IR/suite/ko/"

# Kernel modules of the flash simulators with what they need, in load order
# (nothing for what the kernel has built in).  A simulator the image lacks
# is built from the same kernel's source where the target's flash is
# "source" (Debian's arm64 kernel has no mtdram, nandsim or raw NAND core;
# its armhf kernel no mtdram).
in_image() { modprobe -d "$MODROOT" -S "$KVER" --show-depends "$1" >/dev/null 2>&1; }
SIM=$OUT/mtdsim
# kernel_source: SRC_NAME, SRC_VERSION and SRC_DEB of the kernel's own
# source package where the row's kernel set none (another release's amd64
# kernel: its chroot downloads it once, beside the images).
kernel_source() {
	local ch
	[ -z "$SRC_NAME" ] && [ -n "$CHROOT" ] || return 0
	ch=$(chroot_dir "$CHROOT")
	SRC_NAME=linux-source-$(echo "$KVER" | cut -d. -f1,2)
	mkdir -p "$ch/var/cache/env-debs"
	SRC_DEB=$(ls "$ch/var/cache/env-debs/${SRC_NAME}_"*.deb 2>/dev/null | head -n 1)
	if [ -z "$SRC_DEB" ]; then
		chroot_run "$CHROOT" sh -c "cd /var/cache/env-debs && apt-get -q download $SRC_NAME" \
			>>"$KCACHE/logs/headers-$CHROOT.log" 2>&1 || die "cannot download $SRC_NAME in the $CHROOT chroot"
		SRC_DEB=$(ls "$ch/var/cache/env-debs/${SRC_NAME}_"*.deb | head -n 1)
	fi
	SRC_VERSION=$(dpkg-deb -f "$SRC_DEB" Version)
}
sim=()
in_image nandsim || { in_image nand || sim+=(nand); sim+=(nandsim); }
in_image mtdram || sim+=(mtdram)
# The medium's modules (qemu/targets.txt, last column): block2mtd where the
# image lacks it (Debian's arm64 kernels) from the same source.
medium_mods=()
# gluebi, which no Debian kernel builds, always from the source, beside
# the image's UBI.
case $T_MEDIUM in
block2mtd-*) medium_mods=(virtio_pci virtio_blk block2mtd) ;;
gluebi) medium_mods=(gluebi); sim+=(gluebi); kernel_source ;;
esac
case " ${medium_mods[*]} " in *" block2mtd "*) in_image block2mtd || sim+=(block2mtd) ;; esac
if [ ${#sim[@]} -gt 0 ]; then
	[ "$T_FLASH" = source ] || [ "${sim[*]}" = gluebi ] || die "$KVER has no ${sim[*]} (flash source \"$T_FLASH\")"
	say "building ${sim[*]} from the kernel's source"
	FLASH_SRC_NAME=$SRC_NAME FLASH_SRC_VERSION=$SRC_VERSION FLASH_SRC_DEB=$SRC_DEB \
		flash_build "$(flash_source "$SRC_NAME" "$SRC_VERSION" "$SRC_DEB")" "$SIM" "${sim[@]}" -- -j"$JOBS" -C "$KDIR" "${MAKE_ARCH[@]}"
fi
mod_deps() { # the module files of $1 and of what it needs, deepest first
	local d
	if [ -f "$SIM/$1.ko" ]; then
		for d in $(modinfo -F depends "$SIM/$1.ko" | tr ',' ' '); do mod_deps "$d" || return 1; done
		echo "$SIM/$1.ko"
	else
		modprobe -d "$MODROOT" -S "$KVER" --show-depends "$1" 2>/dev/null | awk '$1 == "insmod" { print $2 }'
		in_image "$1"
	fi
}
for m in mtd nandsim mtdram "${medium_mods[@]}"; do
	# The disk's bus drivers are built into some kernels whose packages
	# do not list what is built in (sid's): none found is none needed.
	case $m in
	virtio_pci|virtio_blk) deps=$(mod_deps $m) || deps= ;;
	*) deps=$(mod_deps $m) || die "no module $m for $KVER under $MODROOT" ;;
	esac
	: >"$IR/suite/kmod/$m.deps"
	for ko in $deps; do
		# 6.12 ships its modules xz-compressed, 7.x too; the guest's
		# insmod takes them plain.
		case $ko in
		*.ko.xz) b=$(basename "$ko" .xz); xz -dc "$ko" >"$IR/suite/kmod/$b" ;;
		*.ko.zst) b=$(basename "$ko" .zst); zstd -dcq "$ko" >"$IR/suite/kmod/$b" ;;
		*) b=$(basename "$ko"); cp "$ko" "$IR/suite/kmod/" ;;
		esac
		grep -qxF "$b" "$IR/suite/kmod/$m.deps" || echo "$b" >>"$IR/suite/kmod/$m.deps"
	done
done

# guest_elf FILE DEST: a program into the initramfs at DEST with its
# interpreter and the libraries it names: this machine's (ldd) for its own
# architecture, else from the unpacked packages under LIBROOT.
guest_elf() {
	local bin=$1 dest=$2 lib f
	mkdir -p "$IR$(dirname "$dest")"
	cp "$bin" "$IR$dest"
	if [ -z "$LIBROOT" ]; then
		for lib in $(ldd "$bin" 2>/dev/null | grep -oE '/[^ ]+' || true); do
			mkdir -p "$IR$(dirname "$lib")"
			cp -L "$lib" "$IR$lib"
		done
		return 0
	fi
	for lib in $(readelf -l "$bin" | sed -n 's/.*interpreter: \(.*\)]$/\1/p') \
		$(readelf -d "$bin" | sed -n 's/.*Shared library: \[\(.*\)\]$/\1/p'); do
		case $lib in
		/*) f=$LIBROOT$lib ;;
		*) f=$(find "$LIBROOT/lib" "$LIBROOT/usr/lib" -name "$lib" | head -n 1) ;;
		esac
		[ -e "$f" ] || die "no $lib for $bin under $LIBROOT"
		mkdir -p "$IR$(dirname "${f#"$LIBROOT"}")"
		cp -L "$f" "$IR${f#"$LIBROOT"}"
	done
}

# The peer tools with the libraries they are linked with.
if [ -n "$MTD_UTILS" ]; then
	for t in flash_erase nandwrite nanddump; do
		[ -x "$MTD_UTILS/$t" ] || die "no $MTD_UTILS/$t (set MTD_UTILS= to leave them out)"
		guest_elf "$MTD_UTILS/$t" "/usr/sbin/$t"
	done
	touch "$IR/suite/mtd-utils"
	# UBI's tools where the medium is a UBI volume.
	if [ "$T_MEDIUM" = gluebi ]; then
		for t in ubiattach ubidetach ubimkvol; do
			[ -x "$MTD_UTILS/$t" ] || die "no $MTD_UTILS/$t"
			guest_elf "$MTD_UTILS/$t" "/usr/sbin/$t"
		done
	fi
fi
[ "$T_MEDIUM" != gluebi ] || [ -n "$MTD_UTILS" ] || die "the gluebi medium needs UBI's tools from mtd-utils (MTD_UTILS)"
# Whether the module carries BTF (the guest then checks the kernel took it).
if readelf -S "$OUT/kmod/env.ko" 2>/dev/null | grep -q ' \.BTF '; then
	touch "$IR/suite/ko/env.btf"
fi

# modprobe as a board has it (kmod: this machine's on x86_64, Debian 12's
# of the target's architecture elsewhere): env.ko and the flash modules in
# /lib/modules, the modprobe hook and the node script where the package
# puts them.  Only /sbin/modprobe is kmod; the scenarios' insmod and rmmod
# stay busybox's.
KMOD=/usr/bin/kmod
if [ -n "$LIBROOT" ]; then
	KMOD=$LIBROOT/bin/kmod
	[ -x "$KMOD" ] || KMOD=$LIBROOT/usr/bin/kmod
fi
if [ -x "$KMOD" ]; then
	mods=$IR/lib/modules/$KVER
	mkdir -p "$mods/extra" "$mods/kernel" "$IR/lib/modprobe.d" "$IR/usr/sbin"
	cp "$OUT/kmod/env.ko" "$mods/extra/"
	cp "$IR"/suite/kmod/*.ko "$mods/kernel/"
	cp "$MODROOT/lib/modules/$KVER"/modules.builtin* "$mods/" 2>/dev/null || true
	# sid's 7.x packages ship no plain modules.builtin lists: nothing the
	# guest loads needs them, depmod only asks for them.
	for f in modules.builtin modules.builtin.modinfo; do [ -e "$mods/$f" ] || : >"$mods/$f"; done
	(cd "$mods" && find extra kernel -name '*.ko' | LC_ALL=C sort >modules.order)
	depmod -b "$IR" "$KVER" || die "depmod failed for the guest's module tree"
	cp "$ROOT/platform/linux/env-modprobe.conf" "$IR/lib/modprobe.d/env.conf"
	cp "$ROOT/platform/linux/env-mknodes" "$IR/usr/sbin/"
	guest_elf "$KMOD" /usr/bin/kmod
	ln -sfn ../usr/bin/kmod "$IR/sbin/modprobe"
fi
(cd "$IR" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$OUT/initramfs.cpio"

# ---- kernel image -------------------------------------------------------
KERNEL=$BZ
[ -f "$BZ" ] || die "no $BZ"
if [ "$ARCH" = x86_64 ]; then
	KERNEL=$OUT/vmlinux-$KVER
	if [ ! -s "$KERNEL" ] || [ "$BZ" -nt "$KERNEL" ]; then
		# The uncompressed kernel boots through its PVH entry and skips
		# the slow decompression under emulation.  Debian compresses 6.1
		# with xz, 6.12 with zstd.
		say "extracting vmlinux from $BZ"
		if off=$(grep -abo $'\xfd7zXZ\x00' "$BZ" | head -n 1 | cut -d: -f1) && [ -n "$off" ]; then
			tail -c +$((off + 1)) "$BZ" | xz -dc >"$KERNEL.tmp" 2>/dev/null || true
		elif off=$(LC_ALL=C grep -abo $'\x28\xb5\x2f\xfd' "$BZ" | head -n 1 | cut -d: -f1) && [ -n "$off" ]; then
			tail -c +$((off + 1)) "$BZ" | zstd -dcq >"$KERNEL.tmp" 2>/dev/null || true
		else
			die "no xz or zstd stream in $BZ"
		fi
		file "$KERNEL.tmp" | grep -q ELF || die "could not extract vmlinux from $BZ"
		mv "$KERNEL.tmp" "$KERNEL"
	fi
fi

# ---- device tree ----------------------------------------------------------
# arm64 virt boots QEMU's own tree with the env module's nvmem provider and
# a consumer node added (qemu/client/env-nvmem.dtsi): the nvmem scenario's
# device tree cells.  The dump takes the boot's machine options.
DTB_ARGS=()
if [ "$ARCH" = arm64 ]; then
	# shellcheck disable=SC2086
	"$QEMU" -accel tcg $QEMU_MACHINE -machine dumpdtb="$OUT/virt.dtb" -nodefaults -display none >"$OUT/dtb.log" 2>&1 ||
		die "QEMU did not dump its device tree (see $OUT/dtb.log)"
	{ dtc -q -I dtb -O dts "$OUT/virt.dtb" && cat "$ROOT/qemu/client/env-nvmem.dtsi"; } >"$OUT/virt-env.dts" &&
		dtc -q -I dts -O dtb -o "$OUT/virt-env.dtb" "$OUT/virt-env.dts" 2>>"$OUT/dtb.log" ||
		die "the device tree did not compile (see $OUT/dtb.log)"
	DTB_ARGS=(-dtb "$OUT/virt-env.dtb")
fi

# ---- boots --------------------------------------------------------------
# ENV_SHELL=1: the guest's envshell=1 (qemu/guest/init), on this terminal:
# the scenario's state left for a look from inside; exit resets the guest.
if [ "${ENV_SHELL:-}" = 1 ]; then
	[ $# -le 1 ] || die "ENV_SHELL=1 boots one scenario at most"
	say "booting ${1:-no scenario} with a shell in the guest (exit, or Ctrl-A X, ends it)"
	# shellcheck disable=SC2086
	exec "$QEMU" -accel tcg $QEMU_MACHINE -nodefaults -no-reboot -display none -serial mon:stdio \
		-kernel "$KERNEL" -initrd "$OUT/initramfs.cpio" \
		-append "console=$CONSOLE loglevel=1 printk.time=0 panic=-1 ${1:+envtest=$1 }envshell=1"
fi
if [ $# -gt 0 ]; then
	scenarios=("$@")
elif [ "${ENV_FULL_MATRIX:-}" = 1 ]; then
	suite_set full "$T_MEDIUM"
else
	suite_set "$T_SET" "$T_MEDIUM"
fi
# The module's time beside the flash's: on Debian 12's own kernel in the
# test command, on every nandsim kernel with ENV_FULL_MATRIX=1 (or when
# named).
if [ $# -eq 0 ] && [ "$T_MEDIUM" = nandsim ] && { [ "$TARGET" = x86_64-6.1 ] || [ "${ENV_FULL_MATRIX:-}" = 1 ]; }; then
	scenarios+=(timing)
fi
suite_logs

# medium_drive NAME: the QEMU options of the medium's disk for the boot
# NAME, the disk made afresh (see medium_disk).
medium_drive() {
	case $T_MEDIUM in
	block2mtd-*)
		medium_disk "$OUT/disks/$1.img"
		echo "-drive file=$OUT/disks/$1.img,if=virtio,format=raw,cache=writethrough" ;;
	esac
}

boot() {
	local name=$1
	# shellcheck disable=SC2086,SC2046
	timeout "$BOOT_TIMEOUT" "$QEMU" -accel tcg $QEMU_MACHINE -nodefaults -no-reboot \
		-display none -monitor none -serial stdio $(medium_drive "$name") \
		-kernel "$KERNEL" -initrd "$OUT/initramfs.cpio" "${DTB_ARGS[@]}" \
		-append "console=$CONSOLE loglevel=1 printk.time=0 panic=-1 oops=panic envmedium=$T_MEDIUM envtest=$name" \
		</dev/null >"$LOGS/$name.log" 2>&1 || true
}

rm -rf "$OUT/disks"
mkdir -p "$OUT/disks"
say "booting ${#scenarios[@]} scenarios, $JOBS at a time"
suite_boots boot "${scenarios[@]}"

passed=0
failed=0
for s in "${scenarios[@]}"; do
	suite_results "$LOGS/$s.log" "$s"
done
# Every module line of every guest's kernel log is a row of the log table.
suite_log_table "$LOGS"/*.log
# The figures some scenarios count, beside the totals.
[ -f "$FIGURES" ] && cat "$FIGURES"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
