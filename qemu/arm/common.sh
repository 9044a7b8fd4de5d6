# Shared settings of the ARM guest scripts (sourced).
# ARM_ROOT: repository root; ARM_BUILD: the repository's build folder;
# ARM_CACHE: the copy kept outside the repository, reused by fresh clones.

ARM_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
ARM_HERE="$ARM_ROOT/qemu/arm"
ARM_BUILD="${ARM_BUILD:-$ARM_ROOT/build}"
ARM_CACHE="${ARM_CACHE:-/var/cache/env-arm-kernel}"
ARM_CROSS=arm-linux-gnueabi-
ARM_QEMU_MEM=256M

# ARM_KERNEL: the kernel source the guest's kernel is built from.
#   6.1 (the default)  Debian 12's linux-source-6.1, this machine's own
#                      package (/usr/src/linux-source-6.1.tar.xz)
#   7.2, or another x.y   sid's linux-source-x.y
#   newest             the newest linux-source-x.y in sid's package lists
# sid's source comes through the sid chroot and download cache of
# qemu/kernels.sh ($ENV_KERNEL_CACHE/chroot/sid), never through this
# machine's apt; its tarball is kept as $ARM_CACHE/src/<package>_<version>.tar.xz.
ARM_KERNEL="${ARM_KERNEL:-6.1}"

# ARM_KERNEL_CONFIG: how the kernel is configured on top of
# versatile_defconfig and kernel.config.
#   debug (the default)  + debug.config: KASAN, kmemleak, lockdep, fault
#                        injection; what the suite and the test command run
#   release              + timing.config: those aids off, ftrace on, as in
#                        a board's distribution kernel; for the module's
#                        time (the timing scenario), built only when asked
ARM_KERNEL_CONFIG="${ARM_KERNEL_CONFIG:-debug}"
case $ARM_KERNEL_CONFIG in
debug) ARM_KERNEL_FRAGMENT=debug.config ;;
release) ARM_KERNEL_FRAGMENT=timing.config ;;
*) echo "arm kernel: ARM_KERNEL_CONFIG=$ARM_KERNEL_CONFIG: not debug or release" >&2; exit 2 ;;
esac

# Bump when the way the kernel is built changes in a way the inputs
# below do not show.
ARM_KERNEL_RECIPE=1

# arm_source: sets ARM_SRC_NAME, ARM_SRC_VERSION and ARM_SRC_TARBALL for
# $ARM_KERNEL, fetching and unpacking sid's source package once.
arm_source() {
	[ -n "${ARM_SRC_TARBALL:-}" ] && return 0
	case $ARM_KERNEL in
	6.1)
		ARM_SRC_NAME=linux-source-6.1
		ARM_SRC_VERSION=$(dpkg-query -W -f='${Version}' linux-source-6.1 2>/dev/null)
		ARM_SRC_TARBALL=/usr/src/linux-source-6.1.tar.xz
		return 0 ;;
	newest|[0-9]*.[0-9]*) ;;
	*) echo "arm kernel: ARM_KERNEL=$ARM_KERNEL: not 6.1, x.y or newest" >&2; return 2 ;;
	esac
	mkdir -p "$ARM_BUILD"
	(
		# shellcheck disable=SC2034
		ROOT=$ARM_ROOT
		. "$ARM_ROOT/qemu/kernels.sh"
		chroot_ensure sid
		ch=$(chroot_dir sid)
		name=linux-source-$ARM_KERNEL
		if [ "$ARM_KERNEL" = newest ]; then
			name=$(chroot_run sid apt-cache search --names-only '^linux-source-[0-9]+\.[0-9]+$' 2>/dev/null |
				awk '{ print $1 }' | sort -V | tail -n 1)
			[ -n "$name" ] || kdie "sid's package lists name no linux-source-x.y"
		fi
		mkdir -p "$ch/var/cache/env-debs"
		deb=$(ls -t "$ch/var/cache/env-debs/${name}_"*.deb 2>/dev/null | head -n 1)
		if [ -z "$deb" ]; then
			ksay "downloading $name (sid)"
			chroot_run sid sh -c "cd /var/cache/env-debs && apt-get -q download $name" >>"$KCACHE/logs/arm-source.log" 2>&1 ||
				kdie "cannot download $name in the sid chroot (see $KCACHE/logs/arm-source.log)"
			deb=$(ls -t "$ch/var/cache/env-debs/${name}_"*.deb | head -n 1)
		fi
		ver=$(dpkg-deb -f "$deb" Version)
		tarball=$ARM_CACHE/src/${name}_$ver.tar.xz
		if [ ! -f "$tarball" ]; then
			mkdir -p "$ARM_CACHE/src"
			dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/src/$name.tar.xz" >"$tarball.tmp" ||
				kdie "no /usr/src/$name.tar.xz in $deb"
			mv "$tarball.tmp" "$tarball"
		fi
		echo "$name $ver $tarball"
	) >"$ARM_BUILD/.arm-source.$$" || { rm -f "$ARM_BUILD/.arm-source.$$"; return 1; }
	read -r ARM_SRC_NAME ARM_SRC_VERSION ARM_SRC_TARBALL <"$ARM_BUILD/.arm-source.$$"
	rm -f "$ARM_BUILD/.arm-source.$$"
}

# The key of the kernel build: the configuration fragments, the source
# and compiler versions, the recipe.  (6.1's debug key reads as it did
# before ARM_KERNEL and ARM_KERNEL_CONFIG, so that its cached build stays
# valid; a release key hashes its own fragment and is named release-<hash>,
# so that it never takes the debug kernel's folder.)
arm_kernel_key() {
	local prefix=
	arm_source || return 1
	[ "$ARM_KERNEL_CONFIG" = debug ] || prefix=$ARM_KERNEL_CONFIG-
	{
		[ "$ARM_KERNEL_CONFIG" = debug ] || echo "config $ARM_KERNEL_CONFIG"
		echo "recipe $ARM_KERNEL_RECIPE"
		if [ "$ARM_SRC_NAME" = linux-source-6.1 ]; then
			dpkg-query -W -f='${Package} ${Version}\n' linux-source-6.1 gcc-arm-linux-gnueabi 2>/dev/null
		else
			echo "$ARM_SRC_NAME $ARM_SRC_VERSION"
			dpkg-query -W -f='${Package} ${Version}\n' gcc-arm-linux-gnueabi 2>/dev/null
		fi
		${ARM_CROSS}gcc --version 2>/dev/null | head -1
		cat "$ARM_HERE/kernel.config" "$ARM_HERE/$ARM_KERNEL_FRAGMENT"
	} | sha256sum | cut -c1-16 | sed "s/^/$prefix/"
}
