#!/bin/bash
# Builds the Linux kernel of the ARM Versatile PB test guest from Debian's
# linux-source-6.1, or from sid's linux-source-x.y with ARM_KERNEL=x.y or
# ARM_KERNEL=newest (common.sh), with Debian 12's arm-linux-gnueabi cross
# compiler: versatile_defconfig + kernel.config + debug.config, or
# + timing.config for ARM_KERNEL_CONFIG=release (common.sh).
#
#   [ARM_KERNEL=7.2] [ARM_KERNEL_CONFIG=release] qemu/arm/build-kernel.sh
#                                   prints the kernel folder on stdout
#   ARM_KERNEL_JOBS=N               build jobs (default: nproc)
#
# The build is cached, keyed on its inputs (see arm_kernel_key):
#   build/arm-kernel-<key>/               in the repository's build folder
#   /var/cache/env-arm-kernel/<key>/      a copy outside it, which a fresh
#                                         clone on this machine reuses
# (a release kernel's key is release-<hash>, beside the debug kernel's.)
# The folder holds:
#   linux/               the built tree, for Kbuild (KDIR); objects removed
#   zImage, versatile-pb.dtb, config, modules/ (modules_install output)
#   build-info           inputs, build time
# Progress goes to stderr; the full log to build/arm-kernel-<key>.log.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

key=$(arm_kernel_key) || exit 1
arm_source || exit 1
out="$ARM_BUILD/arm-kernel-$key"
cached="$ARM_CACHE/$key"
log="$ARM_BUILD/arm-kernel-$key.log"

if [ -f "$out/.done" ]; then
	echo "$out"; exit 0
fi
mkdir -p "$ARM_BUILD"
if [ -f "$cached/.done" ]; then
	echo "arm kernel: reusing $cached" >&2
	rm -rf "$out"
	ln -s "$cached" "$out"
	echo "$out"; exit 0
fi

jobs=${ARM_KERNEL_JOBS:-$(nproc)}
tmp="$ARM_BUILD/arm-kernel-$key.tmp"
rm -rf "$tmp"
mkdir -p "$tmp"
start=$(date +%s)
echo "arm kernel: building $key with $jobs jobs (log: $log)" >&2
(
	set -x
	tar -C "$tmp" -xf "$ARM_SRC_TARBALL"
	mv "$tmp/$ARM_SRC_NAME" "$tmp/linux"
	cd "$tmp/linux"
	export ARCH=arm CROSS_COMPILE=$ARM_CROSS
	make versatile_defconfig
	scripts/kconfig/merge_config.sh -m .config "$here/kernel.config" "$here/$ARM_KERNEL_FRAGMENT"
	make olddefconfig
) >"$log" 2>&1 || { echo "arm kernel: configuration failed, see $log" >&2; exit 1; }

# Every option the fragments ask for must be in the result; where both
# name one, the second fragment's word is the one merge_config.sh took.
bad=0
while IFS= read -r line; do
	case "$line" in
	CONFIG_*=*)
		grep -qxF "$line" "$tmp/linux/.config" ||
		{ echo "arm kernel: wanted $line, got: $(grep "^${line%%=*}=" "$tmp/linux/.config" || echo unset)" >&2; bad=1; } ;;
	"# CONFIG_"*" is not set")
		opt=${line#\# }; opt=${opt%% *}
		if grep -q "^$opt=[ym]" "$tmp/linux/.config"; then
			echo "arm kernel: wanted $opt off, it is on" >&2; bad=1
		fi ;;
	esac
done < <(cat "$here/kernel.config" "$here/$ARM_KERNEL_FRAGMENT" | awk '
	/^CONFIG_[A-Za-z0-9_]+=/ { o = $0; sub(/=.*/, "", o) }
	/^# CONFIG_[A-Za-z0-9_]+ is not set$/ { o = $2 }
	o != "" { if (!(o in v)) order[n++] = o; v[o] = $0; o = "" }
	END { for (i = 0; i < n; i++) print v[order[i]] }')
[ $bad = 0 ] || exit 1

(
	cd "$tmp/linux"
	export ARCH=arm CROSS_COMPILE=$ARM_CROSS
	make -j"$jobs" zImage modules dtbs
	make modules_install INSTALL_MOD_PATH="$tmp/modules" INSTALL_MOD_STRIP=1 DEPMOD=true
) >>"$log" 2>&1 || { echo "arm kernel: build failed, see $log" >&2; tail -20 "$log" >&2; exit 1; }

cd "$tmp"
cp linux/arch/arm/boot/zImage zImage
# The device trees sit in vendor folders since 6.5 (dts/arm/).
for d in linux/arch/arm/boot/dts/versatile-pb.dtb linux/arch/arm/boot/dts/arm/versatile-pb.dtb; do
	[ -f "$d" ] && cp "$d" versatile-pb.dtb
done
[ -f versatile-pb.dtb ] || { echo "arm kernel: no versatile-pb.dtb was built" >&2; exit 1; }
cp linux/.config config
# What Kbuild needs for external modules stays (headers, scripts and their
# tools, Module.symvers, .config, generated files, vmlinux for symbols);
# the kernel's own objects go.
find linux -name '*.o' ! -path 'linux/scripts/*' ! -path 'linux/tools/*' -delete
find linux -name '*.ko' -delete
rm -f linux/vmlinux.o linux/arch/arm/boot/Image linux/arch/arm/boot/compressed/vmlinux
end=$(date +%s)
{
	echo "key $key"
	echo "built $(date -u +%FT%TZ) in $((end - start)) s with $jobs jobs"
	echo "source $ARM_SRC_NAME $ARM_SRC_VERSION ($ARM_SRC_TARBALL)"
	dpkg-query -W -f='${Package} ${Version}\n' gcc-arm-linux-gnueabi
	${ARM_CROSS}gcc --version | head -1
} > build-info
touch .done
cd "$ARM_BUILD"
rm -rf "$out"
mv "$tmp" "$out"
echo "arm kernel: built in $((end - start)) s" >&2

# The copy outside the repository, for fresh clones on this machine.
if mkdir -p "$ARM_CACHE" 2>/dev/null; then
	rm -rf "$cached.tmp"
	if cp -a "$out" "$cached.tmp" 2>/dev/null; then
		rm -rf "$cached"
		mv "$cached.tmp" "$cached"
		echo "arm kernel: copied to $cached" >&2
	else
		rm -rf "$cached.tmp"
		echo "arm kernel: could not copy to $cached" >&2
	fi
fi
echo "$out"
