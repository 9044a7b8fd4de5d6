#!/usr/bin/env bash
# Builds nandsim_pc.ko, the kernel's NAND simulator made persistent and
# able to cut the power, as an external module for one kernel tree:
#
#   qemu/nand/build-nandsim.sh KDIR OUTDIR [ARCH=... CROSS_COMPILE=...]
#
# The source is the kernel's own drivers/mtd/nand/raw/nandsim.c: taken from
# KDIR when the tree has it (the ARMv5 kernel of qemu/arm/build-kernel.sh),
# else from Debian's linux-source-6.1 (/usr/src/linux-source-6.1.tar.xz,
# LINUX_SOURCE overrides), then nandsim-persistent.patch is applied to the
# copy in OUTDIR.  Nothing of nandsim is kept in this tree but the patch.
# faultmtd.ko (faultmtd.c, an MTD device whose reads and erases fail for a
# while) is built beside it.  Leaves OUTDIR/nandsim_pc.ko and
# OUTDIR/faultmtd.ko; the build log is OUTDIR/build.log.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
KDIR=$(cd "${1:?usage: build-nandsim.sh KDIR OUTDIR [make variables]}" && pwd)
OUT=${2:?usage: build-nandsim.sh KDIR OUTDIR [make variables]}
shift 2
LINUX_SOURCE=${LINUX_SOURCE:-/usr/src/linux-source-6.1.tar.xz}
member=drivers/mtd/nand/raw/nandsim.c
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

if [ -f "$KDIR/$member" ]; then
	cp "$KDIR/$member" "$OUT/nandsim.c.orig"
else
	[ -f "$LINUX_SOURCE" ] || { echo "build-nandsim: no $KDIR/$member and no $LINUX_SOURCE (apt-get install linux-source-6.1)" >&2; exit 1; }
	# One file out of the whole tarball takes a while: kept beside the
	# build, keyed on the tarball.
	stamp="$(stat -c '%s %Y' "$LINUX_SOURCE") $LINUX_SOURCE"
	if [ ! -f "$OUT/nandsim.c.orig" ] || [ "$(cat "$OUT/source" 2>/dev/null)" != "$stamp" ]; then
		top=$(tar -tJf "$LINUX_SOURCE" 2>/dev/null | head -1 | cut -d/ -f1) || true
		[ -n "$top" ] || { echo "build-nandsim: cannot read $LINUX_SOURCE" >&2; exit 1; }
		tar -xJf "$LINUX_SOURCE" -O "$top/$member" >"$OUT/nandsim.c.orig.tmp"
		mv "$OUT/nandsim.c.orig.tmp" "$OUT/nandsim.c.orig"
		echo "$stamp" >"$OUT/source"
	fi
fi
rm -f "$OUT/nandsim_pc.c" "$OUT/nandsim_pc.ko" "$OUT/faultmtd.ko"
cp "$here/faultmtd.c" "$OUT/faultmtd.c"
patch -s -o "$OUT/nandsim_pc.c" "$OUT/nandsim.c.orig" <"$here/nandsim-persistent.patch" ||
	{ echo "build-nandsim: nandsim-persistent.patch does not apply to this nandsim.c" >&2; exit 1; }
printf 'obj-m := nandsim_pc.o faultmtd.o\nCFLAGS_faultmtd.o := -Werror\n' >"$OUT/Kbuild"
if ! make -C "$KDIR" M="$OUT" "$@" $([ -f "$KDIR/vmlinux" ] || echo CONFIG_DEBUG_INFO_BTF_MODULES=) modules >"$OUT/build.log" 2>&1; then
	tail -n 30 "$OUT/build.log" >&2
	echo "build-nandsim: nandsim_pc.ko or faultmtd.ko failed to build (log: $OUT/build.log)" >&2
	exit 1
fi
if grep -qiE 'warning|error' "$OUT/build.log"; then
	cat "$OUT/build.log" >&2
	echo "build-nandsim: nandsim_pc.ko or faultmtd.ko built with warnings" >&2
	exit 1
fi
echo "$OUT/nandsim_pc.ko"
