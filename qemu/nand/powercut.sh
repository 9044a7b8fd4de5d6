#!/usr/bin/env bash
# Real power cuts on NAND through the kernel's own NAND stack.
#
#   qemu/nand/powercut.sh [CUTS]                 # x86_64, Debian 12's 6.1
#   NAND_ARCH=armv5 qemu/nand/powercut.sh [CUTS] # the ARMv5 kernel of qemu/arm
#
# The chip is nandsim_pc: the kernel's nandsim (drivers/mtd/nand/raw,
# built by build-nandsim.sh from the kernel's own source with
# nandsim-persistent.patch) whose pages and OOB live on a backing store
# that a killed QEMU keeps: on x86_64 a virtio disk that is a file on the
# host, written through (O_DSYNC) at every erase and page program and read
# back at load.  nand_base with its software ECC (Hamming, or BCH-4 with
# bch=4) and its bad-block scan runs on top, so the module meets EUCLEAN
# and EBADMSG as the NAND core reports them.  Geometry: 32 blocks of
# 128 KiB, 2 KiB pages with 64 OOB bytes; mtd1 = 12 blocks is the
# environment, its block 5 marked bad (badblocks=) at the first boot.
#
# Each chain of boots has its own chip file and ECC; it provisions the
# partition (a first save through minor 3), then boots again and again:
# each boot loads the environment (old or new, never anything else), saves
# once (it must succeed: a partition left unsaveable is a failure), then
# saves counter=N+1, N+2, ... through minor 2, minor 3 or WriteEnvVar in
# turn until the cut.  A cut is either
#   kill: SIGKILL of QEMU at a random moment within NAND_MAXDELAY s, which
#         leaves whole pages old, new or erased; or
#   tear: nandsim_pc cuts the Nth erase or page program from then on
#         (N random in 1..NAND_TEAR_OPS, so any point of a save: before or
#         inside its erase, any page of the 16 KiB copy) and leaves it as a
#         cut chip does: not started, some of its bits done (a random
#         share), its first part done, or (a program) the data without
#         the OOB holding its ECC; then the machine resets itself.
# After every cut the chip file is read on the host (valid copy, erased or
# torn per block), and the next boot reads every block through the ECC
# first (corrected, or EBADMSG).
#
# CUTS defaults to 12 (the short run of scripts/test-all.sh); the long run
# is NAND_JOBS=4 qemu/nand/powercut.sh 1000.
# Settings (environment): NAND_JOBS (chains side by side, default 2),
# NAND_SEED, NAND_MAXDELAY (default 2), NAND_TEAR_OPS (default 27: three
# saves of an erase and 8 pages), NAND_TEARS (per mille of cuts that are
# tears, default 750), NAND_ECC (hamming, bch4 or both: chains alternate;
# default both on x86_64), OUT.
# Prints PASS/FAIL lines, NOTE lines with the figures, and last
# "N passed, N failed"; exits non-zero when an environment was lost, a
# partition became unsaveable or a boot went wrong.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$here/../.." && pwd)
. "$ROOT/qemu/suite-lib.sh"
CUTS=${1:-${NAND_CUTS:-12}}
NAND_ARCH=${NAND_ARCH:-x86_64}
JOBS=${NAND_JOBS:-2}
SEED=${NAND_SEED:-$(date +%s)}
MAXDELAY=${NAND_MAXDELAY:-2}
TEAR_OPS=${NAND_TEAR_OPS:-27}
TEARS=${NAND_TEARS:-750}
OUT=${OUT:-$ROOT/build/nand-$NAND_ARCH}
BOOT_WAIT=${NAND_BOOT_WAIT:-180}

say() { echo "== $*" >&2; }
die() { echo "FAIL nand-powercut: $*"; echo "0 passed, 1 failed"; exit 1; }
mkdir -p "$OUT"

# ---- the kernel, the compilers and QEMU -------------------------------------
case $NAND_ARCH in
x86_64)
	. "$ROOT/scripts/need-packages.sh"
	KDIR=$(ls -d /usr/src/linux-headers-6.1.0-*-amd64 2>/dev/null | sort -V | tail -n 1)
	need=()
	[ -n "$KDIR" ] || need+=(linux-headers-amd64 linux-image-amd64)
	[ -f /usr/src/linux-source-6.1.tar.xz ] || need+=(linux-source-6.1)
	command -v qemu-system-x86_64 >/dev/null || need+=(qemu-system-x86)
	[ -x /bin/busybox ] || need+=(busybox-static)
	command -v cpio >/dev/null || need+=(cpio)
	command -v patch >/dev/null || need+=(patch)
	if [ ${#need[@]} -gt 0 ]; then
		NEED_PACKAGES_LOG=$OUT/apt.log need_packages "${need[@]}" || die "cannot install ${need[*]}"
		KDIR=$(ls -d /usr/src/linux-headers-6.1.0-*-amd64 2>/dev/null | sort -V | tail -n 1)
	fi
	KVER=$(sed -n 's/^#define UTS_RELEASE "\(.*\)"$/\1/p' "$KDIR/include/generated/utsrelease.h")
	MODDIR=/lib/modules/$KVER
	MAKE_ARCH=()
	CC=gcc
	BUSYBOX=/bin/busybox
	ENVCTL=$ROOT/build/qemu-x86_64/envctl-build/tools/envctl
	KERNEL=$OUT/vmlinux-$KVER
	bz=/boot/vmlinuz-$KVER
	[ -f "$bz" ] || die "no $bz"
	if [ ! -s "$KERNEL" ] || [ "$bz" -nt "$KERNEL" ]; then
		# The uncompressed kernel boots through its PVH entry (fast under TCG).
		off=$(grep -abo $'\xfd7zXZ\x00' "$bz" | head -n 1 | cut -d: -f1)
		[ -n "$off" ] || die "no xz stream in $bz"
		tail -c +$((off + 1)) "$bz" | xz -dc >"$KERNEL.tmp" 2>/dev/null
		file "$KERNEL.tmp" | grep -q ELF || die "could not extract vmlinux from $bz"
		mv "$KERNEL.tmp" "$KERNEL"
	fi
	kmod_list() { modprobe -S "$KVER" --show-depends "$1" | awk '$1 == "insmod" { print $2 }'; }
	BACKING_MODS="virtio_blk virtio_pci"
	NAND_DEPS=$(kmod_list nandsim | grep -v '/nandsim\.ko$')
	BACKING=cache_file=/dev/vda BACKING_DEV=/dev/vda
	BLOCK_STRIDE=$((64 * 2112)) FLASH_SIZE=$((32 * 64 * 2112))
	ECC=${NAND_ECC:-both}
	qemu_boot() { # LOG FLASH CMDLINE: QEMU in the background; sets QPID
		: >"$1"
		qemu-system-x86_64 -accel tcg -M pc -m 256M -smp 1 -nodefaults -no-reboot \
			-display none -monitor none -serial stdio -kernel "$KERNEL" -initrd "$OUT/initramfs.cpio" \
			-drive file="$2",format=raw,if=virtio,cache=unsafe \
			-append "console=ttyS0 loglevel=5 printk.time=0 printk.devkmsg=on panic=-1 oops=panic $3" \
			</dev/null >"$1" 2>&1 &
		QPID=$!
	}
	;;
armv5)
	# No disk on this board's kernel (no PCI, no virtio): the pages live
	# in the board's NOR flash instead (QEMU -drive if=pflash, a file on
	# the host), one 256 KiB erase block of it per block of the chip,
	# through the MTD API (backing_mtd=).  A NOR program clears bits as a
	# NAND program does; an erase is the NOR block's erase.
	. "$ROOT/qemu/arm/common.sh"
	"$ROOT/qemu/arm/deps.sh" 2>"$OUT/deps.log" || die "cannot install what the ARMv5 guest needs: $(tr '\n' ' ' <"$OUT/deps.log")"
	KOUT=$("$ROOT/qemu/arm/build-kernel.sh") || die "the ARMv5 kernel did not build"
	KDIR=$KOUT/linux
	KVER=$(sed -n 's/^#define UTS_RELEASE "\(.*\)"$/\1/p' "$KDIR/include/generated/utsrelease.h")
	MODDIR=$KOUT/modules/lib/modules/$KVER
	MAKE_ARCH=(ARCH=arm CROSS_COMPILE=$ARM_CROSS)
	CC=${ARM_CROSS}gcc
	BUSYBOX=$ARM_CACHE/armel/busybox-static/bin/busybox
	ENVCTL=$ROOT/build/qemu-armv5/envctl-build/envctl
	kmod_list() { # the module files of $1 and what it needs, deepest first
		local f d
		f=$(find "$MODDIR" -name "$1.ko" | head -1)
		[ -n "$f" ] || return 0
		for d in $(/sbin/modinfo -F depends "$f" | tr ',' ' '); do kmod_list "$d"; done
		echo "$f"
	}
	BACKING_MODS=physmap
	NAND_DEPS=$(kmod_list nandsim | awk '!seen[$0]++' | grep -v '/nandsim\.ko$')
	BACKING=backing_mtd=nandback BACKING_DEV=/dev/mtd0
	BLOCK_STRIDE=$((256 << 10)) FLASH_SIZE=$((64 << 20))
	# The kernel has software Hamming ECC only (no MTD_NAND_ECC_SW_BCH).
	ECC=${NAND_ECC:-hamming}
	[ "$ECC" = hamming ] || die "NAND_ECC=$ECC: the ARMv5 kernel has software Hamming ECC only"
	qemu_boot() { # LOG FLASH CMDLINE: QEMU in the background; sets QPID
		: >"$1"
		QEMU_AUDIO_DRV=none qemu-system-arm -accel tcg -M versatilepb -m "$ARM_QEMU_MEM" -nodefaults -no-reboot \
			-display none -monitor none -serial stdio -drive if=pflash,format=raw,file="$2" \
			-kernel "$KOUT/zImage" -dtb "$KOUT/versatile-pb.dtb" -initrd "$OUT/initramfs.cpio" \
			-append "console=ttyAMA0 loglevel=5 printk.time=0 printk.devkmsg=on panic=-1 oops=panic mtdparts=34000000.flash:8m(nandback) $3" \
			</dev/null >"$1" 2>&1 &
		QPID=$!
	}
	;;
*) die "NAND_ARCH=$NAND_ARCH: use x86_64 or armv5" ;;
esac
case $ECC in hamming|bch4|both) ;; *) die "NAND_ECC=$ECC: use hamming, bch4 or both" ;; esac

# ---- modules and helpers ----------------------------------------------------
say "building env.ko, the test client, nandsim_pc and the guest helpers for $KVER"
make -C "$ROOT/platform/linux" KDIR="$KDIR" BUILD="$OUT/kmod" "${MAKE_ARCH[@]}" >"$OUT/build-env.log" 2>&1 &&
	! grep -qiE 'warning|error' "$OUT/build-env.log" || { cat "$OUT/build-env.log"; die "env.ko does not build cleanly"; }
make -C "$ROOT/qemu/client" KDIR="$KDIR" BUILD="$OUT/client" ENV_SYMVERS="$OUT/kmod/Module.symvers" \
	"${MAKE_ARCH[@]}" >"$OUT/build-client.log" 2>&1 && ! grep -qiE 'warning|error' "$OUT/build-client.log" ||
	{ cat "$OUT/build-client.log"; die "the test client does not build cleanly"; }
"$here/build-nandsim.sh" "$KDIR" "$OUT/nandsim" "${MAKE_ARCH[@]}" >/dev/null || die "nandsim_pc does not build"
IR=$OUT/initramfs
rm -rf "$IR"
mkdir -p "$IR"/{bin,sbin,usr/bin,usr/sbin,dev,proc,sys,tmp,suite/bin,suite/ko,suite/kmod}
suite_envt "$CC" "$IR/suite/bin/envt" || die "envt does not build"
$CC -static -O2 -Wall -Wextra -Werror -o "$IR/suite/bin/pcsave" "$ROOT/qemu/arm/pcsave.c" || die "pcsave does not build"

# ---- initramfs --------------------------------------------------------------
cp "$BUSYBOX" "$IR/bin/busybox"
cp "$here/powercut-init" "$IR/init"
chmod 755 "$IR/init"
cp "$ROOT/platform/linux/env-mknodes" "$IR/suite/bin/"
[ -x "$ENVCTL" ] && cp "$ENVCTL" "$IR/suite/bin/envctl"
cp "$OUT/kmod/env.ko" "$OUT/client/env_client.ko" "$IR/suite/ko/"
cp "$OUT/nandsim/nandsim_pc.ko" "$IR/suite/kmod/"
: >"$IR/suite/kmod/backing.deps"
for m in $BACKING_MODS; do
	for ko in $(kmod_list "$m" | awk '!seen[$0]++'); do
		b=$(basename "$ko")
		grep -qxF "$b" "$IR/suite/kmod/backing.deps" && continue
		cp "$ko" "$IR/suite/kmod/" && echo "$b" >>"$IR/suite/kmod/backing.deps"
	done
done
: >"$IR/suite/kmod/nand.deps"
for ko in $NAND_DEPS; do cp "$ko" "$IR/suite/kmod/" && basename "$ko" >>"$IR/suite/kmod/nand.deps"; done
echo "$BACKING" >"$IR/suite/backing"
echo "$BACKING_DEV" >"$IR/suite/backing-dev"
# The environment: PAD makes the copy span 2 of its 8 pages, so that
# corruption in either changes the listing.
PAD=$(head -c 3000 /dev/zero | tr '\0' 'x')
STATIC="board=nandsim
bootcmd=nboot 0x800000 0 0x400000
bootargs=console=ttyS0 root=/dev/mtdblock2
pad=$PAD"
{ printf '%s\n' "$STATIC"; echo counter=0; } >"$IR/suite/static.env"
(cd "$IR" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$OUT/initramfs.cpio"

# md5 of the listing that counter=N gives.
listing_md5() { { printf '%s\n' "$STATIC"; echo "counter=$1"; } | md5sum | cut -d' ' -f1; }

# Chip: 32 blocks of 64 pages of 2,112 bytes; mtd1 = blocks 4 to 15.
PGSZOOB=2112 PGSEC=64 CHIP_BLOCKS=32 ENV_FIRST=4 ENV_BLOCKS=12 BAD=9
NANDSIM_ARGS="id_bytes=0xec,0xa1,0x00,0x15;overridesize=5;parts=4,12"

# blocks FLASH: what each block of the env partition holds, read raw on the
# host: "bad" (marker), "erased", "seqN" (a copy whose CRC holds over the
# raw data) or "torn" (neither).
blocks() {
	python3 - "$1" $PGSZOOB $BLOCK_STRIDE $ENV_FIRST $ENV_BLOCKS <<'PY'
import sys, zlib
f = open(sys.argv[1], 'rb').read()
pg, stride, first, n = map(int, sys.argv[2:])
out = []
for b in range(first, first + n):
    base = b * stride
    if f[base + 2048] != 0xff:
        out.append('bad'); continue
    img = b''.join(f[base + p * pg:base + p * pg + 2048] for p in range(8))
    if img == b'\xff' * 16384:
        out.append('erased')
    elif int.from_bytes(img[0:4], 'little') == zlib.crc32(img[5:]) & 0xffffffff:
        out.append('seq%d' % img[4])
    else:
        out.append('torn')
print(' '.join(out))
PY
}

# wait_for LOG PATTERN SECONDS: until a line of LOG matches or QEMU is gone.
wait_for() {
	local t=0
	while [ $t -lt $(($3 * 20)) ]; do
		tr -d '\r' <"$1" | grep -qE "$2" && return 0
		kill -0 $QPID 2>/dev/null || { tr -d '\r' <"$1" | grep -qE "$2"; return; }
		sleep 0.05
		t=$((t + 1))
	done
	return 1
}
gone() { # wait for QEMU to end by itself within $1 s
	local t=0
	while kill -0 $QPID 2>/dev/null && [ $t -lt $(($1 * 20)) ]; do sleep 0.05; t=$((t + 1)); done
	! kill -0 $QPID 2>/dev/null
}
stop_qemu() { kill -9 $QPID 2>/dev/null; wait $QPID 2>/dev/null; }

# chain J N ECC: one chip, N cuts; ends with a line "NAND-SUM k=v ...".
# A chip whose environment was lost or whose partition became unsaveable
# is counted, then replaced by a fresh one so that the chain goes on.
chain() {
	local j=$1 n=$2 ecc=$3 dir=$OUT/chain-$1
	local flash=$dir/chip.img args=$NANDSIM_ARGS log i=0 boots=0 chips=0
	local -A c=()
	for k in cuts kills tears inflight old new lost errors unsaveable refused single bulk export \
		torn_left erased_left ebadmsg_blocks ebadmsg_boots ebadmsg_again corrected_blocks envctl_diff; do c[$k]=0; done
	RANDOM=$((SEED + j))
	rm -rf "$dir"; mkdir -p "$dir"
	[ "$ecc" = bch4 ] && args="$args;bch=4"
	local old=0 new= aftercut=0 prev_ecc= cut_block=-1
	# check_load LOG WHAT: the loaded environment is the old or the new one.
	check_load() {
		local line rc md5 cnt what=
		line=$(tr -d '\r' <"$1" | grep -oE 'POWERCUT-LOADED .*' | head -1)
		if [ -z "$line" ]; then
			echo "FAIL nand-$j: $2 loaded nothing; last lines of $1:"
			tr -d '\r' <"$1" | tail -n 20 | sed 's/^/    | /'
			c[lost]=$((c[lost] + 1)); return 1
		fi
		read -r _ rc _ md5 cnt <<<"$line"
		rc=${rc#rc=} md5=${md5#md5=} cnt=${cnt#counter=}
		if [ "$rc" = 0 ] && [ "$md5" = "$(listing_md5 "$old")" ]; then
			what=old; [ $aftercut = 1 ] && c[old]=$((c[old] + 1))
		elif [ "$rc" = 0 ] && [ -n "$new" ] && [ "$md5" = "$(listing_md5 "$new")" ]; then
			what=new; c[new]=$((c[new] + 1))
		fi
		if [ -z "$what" ]; then
			echo "FAIL nand-$j: $2 loaded neither the old (counter=$old) nor the new (counter=${new:-none}) environment: $line"
			tr -d '\r' <"$1" | grep -E 'POWERCUT|env|read_env|nand' | tail -n 20 | sed 's/^/    | /'
			c[lost]=$((c[lost] + 1)); return 1
		fi
		echo "PASS nand-$j: $2 loads the $what environment (counter=$cnt; old $old, new ${new:-none})"
		line=$(tr -d '\r' <"$1" | grep -oE 'POWERCUT-ENVCTL .*' | head -1)
		if [ -n "$line" ] && [ "${line% }" != "POWERCUT-ENVCTL rc=0 md5=$md5" ]; then
			echo "NOTE nand-$j: $2: envctl on the board lists something else: $line"
			c[envctl_diff]=$((c[envctl_diff] + 1))
		fi
		old=$cnt new=
	}
	# provision: a fresh chip with a first copy (counter=0).
	# The first one is made by a boot; the later ones are copies of it.
	provision() {
		chips=$((chips + 1))
		old=0 new= aftercut=0 prev_ecc= cut_block=-1
		if [ -f "$dir/fresh.img" ]; then
			cp "$dir/fresh.img" "$flash"
			echo "NOTE nand-$j: chip $chips, a copy of chip 1 as provisioned"
			return
		fi
		head -c $FLASH_SIZE /dev/zero | tr '\0' '\377' >"$flash"
		log=$dir/chip-$chips-boot-0.log
		qemu_boot "$log" "$flash" "pcnand=provision pcnandsim=$args;badblocks=$BAD"
		wait_for "$log" 'POWERCUT-DONE' "$BOOT_WAIT"; stop_qemu
		if tr -d '\r' <"$log" | grep -q POWERCUT-ERROR || ! check_load "$log" "the first boot of chip $chips"; then
			echo "FAIL nand-$j: the first boot did not provision the partition"
			tr -d '\r' <"$log" | tail -n 20 | sed 's/^/    | /'
			c[errors]=$((c[errors] + 1)); return 1
		fi
		echo "NOTE nand-$j: chip $chips, $ecc ECC; env blocks after provisioning: $(blocks "$flash")"
		cp "$flash" "$dir/fresh.img"
	}
	# reports LOG WHAT: a kernel report (KASAN, lockdep, BUG, WARNING,
	# Oops) in a boot is a failure.
	reports() {
		local r
		r=$(tr -d '\r' <"$1" | grep -E 'BUG:|WARNING:|Oops|KASAN:|possible circular|possible recursive|Call Trace' | head -n 5)
		[ -z "$r" ] && return
		echo "FAIL nand-$j: $2: the kernel reported:"
		printf '%s\n' "$r" | sed 's/^/    | /'
		c[errors]=$((c[errors] + 1))
	}
	provision || { echo "NAND-SUM errors=1"; return; }
	while [ "${c[cuts]}" -lt "$n" ]; do
		local mode cut= what line ecc_line delay saved saving first e left
		i=$((i + 1)) boots=$((boots + 1))
		[ $boots -le $((n * 3)) ] || { echo "FAIL nand-$j: $boots boots for $n cuts, giving up"; c[errors]=$((c[errors] + 1)); break; }
		case $(((i + j) % 3)) in 0) mode=single ;; 1) mode=bulk ;; 2) mode=export ;; esac
		if [ $((RANDOM % 1000)) -lt "$TEARS" ]; then
			cut="$((RANDOM % TEAR_OPS + 1)),$((RANDOM % 4)),$((RANDOM % 999 + 1)),$RANDOM"
		fi
		log=$dir/chip-$chips-boot-$i.log
		qemu_boot "$log" "$flash" "pcnand=cut pcmode=$mode pcnandsim=$args${cut:+ pccut=$cut}"
		if ! wait_for "$log" 'POWERCUT-(SAVED|FAILED|ERROR|DONE)' "$BOOT_WAIT"; then
			stop_qemu
			echo "FAIL nand-$j: boot $i never saved; last lines of $log:"
			tr -d '\r' <"$log" | tail -n 20 | sed 's/^/    | /'
			c[errors]=$((c[errors] + 1)); break
		fi
		ecc_line=$(tr -d '\r' <"$log" | grep -oE 'POWERCUT-ECC.*' | head -1)
		# A block that read EBADMSG at the boot before as well, and was not
		# the one that boot's cut tore: a torn block stays unreadable, boot
		# after boot, until it is erased.
		local -a now=(${ecc_line#POWERCUT-ECC}) before=($prev_ecc) x
		for x in "${!now[@]}"; do
			[ "${now[$x]}" = ebadmsg ] && [ "${before[$x]:-}" = ebadmsg ] && [ "$x" != "$cut_block" ] &&
				c[ebadmsg_again]=$((c[ebadmsg_again] + 1))
		done
		prev_ecc=${ecc_line#POWERCUT-ECC} cut_block=-1
		e=$(grep -o ebadmsg <<<"$ecc_line" | wc -l)
		c[ebadmsg_blocks]=$((c[ebadmsg_blocks] + e))
		[ "$e" -gt 0 ] && c[ebadmsg_boots]=$((c[ebadmsg_boots] + 1))
		c[corrected_blocks]=$((c[corrected_blocks] + $(grep -o corrected <<<"$ecc_line" | wc -l)))
		if ! check_load "$log" "boot $i"; then
			stop_qemu; provision || break; continue
		fi
		first=$(tr -d '\r' <"$log" | grep -m1 -oE 'POWERCUT-(SAVED|FAILED|ERROR|DONE).*')
		if [ "${first%% *}" != POWERCUT-SAVED ]; then
			stop_qemu
			echo "FAIL nand-$j: boot $i: the first save failed, the partition is unsaveable: $first"
			echo "    ECC read of the blocks: ${ecc_line#POWERCUT-ECC }; on the chip: $(blocks "$flash")"
			tr -d '\r' <"$log" | grep -E '^(read_env|save_env|write_env|env)|nand' | grep -v 'CRC MISMATCH calc: [0-9A-F]* device: FFFFFFFF' |
				tail -n 12 | sed 's/^/    | /'
			c[unsaveable]=$((c[unsaveable] + 1))
			provision || break; continue
		fi
		c[$mode]=$((c[$mode] + 1))
		if [ -n "$cut" ]; then
			gone "$BOOT_WAIT" || { stop_qemu; echo "FAIL nand-$j: boot $i: the cut ($cut) never came"; c[errors]=$((c[errors] + 1)); break; }
			wait $QPID 2>/dev/null
			line=$(tr -d '\r' <"$log" | grep -oE 'nandsim: power cut in the [a-z]+ of [0-9]+' | tail -1)
		else
			delay=$(printf '%d.%03d' $((RANDOM % MAXDELAY)) $((RANDOM % 1000)))
			sleep "$delay"
			kill -0 $QPID 2>/dev/null && line=kill || line=
			stop_qemu
		fi
		saved=$(tr -d '\r' <"$log" | grep -oE 'POWERCUT-SAVED [0-9]+' | tail -1 | cut -d' ' -f2)
		saving=$(tr -d '\r' <"$log" | grep -oE 'POWERCUT-SAVING [0-9]+' | tail -1 | cut -d' ' -f2)
		[ -n "$saved" ] && old=$saved
		if [ -n "$saving" ] && [ "$saving" != "$saved" ]; then new=$saving; fi
		if tr -d '\r' <"$log" | grep -qE 'POWERCUT-(FAILED|ERROR)'; then
			# A save refused (or failed) on this chip before the cut.
			echo "FAIL nand-$j: boot $i: a later save failed: $(tr -d '\r' <"$log" | grep -m1 -oE 'POWERCUT-(FAILED|ERROR).*')"
			echo "    ECC read of the blocks at the boot: ${ecc_line#POWERCUT-ECC }; on the chip now: $(blocks "$flash")"
			tr -d '\r' <"$log" | grep -E '^(save_env|write_env)' | tail -n 4 | sed 's/^/    | /'
			c[refused]=$((c[refused] + 1))
		fi
		if [ -z "$line" ]; then
			echo "NOTE nand-$j: boot $i ($mode) ended before its cut ($cut); saved up to counter=${saved:-none}"
			aftercut=0
			continue
		fi
		c[cuts]=$((c[cuts] + 1))
		aftercut=1
		[ -n "$new" ] && c[inflight]=$((c[inflight] + 1))
		if [ "$line" = kill ]; then
			c[kills]=$((c[kills] + 1))
			what="kill after $delay s"
		else
			c[tears]=$((c[tears] + 1))
			set -- $line
			local op=$6 row=$8 kind=${cut#*,}; kind=${kind%%,*}
			local k="$op-$(case $kind in 0) echo before ;; 1) echo bits ;; 2) echo part ;; 3) echo nooob ;; esac)"
			c[$k]=$((${c[$k]:-0} + 1))
			[ "$op" = program ] && { local pg=$((row % PGSEC)); c[page$pg]=$((${c[page$pg]:-0} + 1)); }
			cut_block=$(( ($([ "$op" = erase ] && echo "$row" || echo $((row / PGSEC)))) - ENV_FIRST ))
			what="tear $cut: $op of $([ "$op" = erase ] && echo block || echo page) $row"
		fi
		reports "$log" "boot $i"
		left=$(blocks "$flash")
		case " $left " in *" torn "*) c[torn_left]=$((c[torn_left] + 1)) ;; *" erased "*) c[erased_left]=$((c[erased_left] + 1)) ;; esac
		echo "NOTE nand-$j: cut ${c[cuts]} ($mode, $what): saved up to counter=${saved:-none}, in flight ${new:-none}; blocks: $left"
	done
	log=$dir/chip-$chips-boot-final.log
	qemu_boot "$log" "$flash" "pcnand=check pcnandsim=$args"
	wait_for "$log" 'POWERCUT-DONE' "$BOOT_WAIT"; stop_qemu
	check_load "$log" "the last boot" || true
	reports "$log" "the last boot"
	c[chips]=$chips
	local out=
	for k in "${!c[@]}"; do out="$out $k=${c[$k]}"; done
	echo "NAND-SUM$out"
}

say "$CUTS cuts in $JOBS chains (seed $SEED)"
start=$(date +%s)
for j in $(seq 1 "$JOBS"); do
	n=$((CUTS / JOBS + (j <= CUTS % JOBS ? 1 : 0)))
	[ $n -gt 0 ] || continue
	case $ECC in both) e=$([ $((j % 2)) = 1 ] && echo hamming || echo bch4) ;; *) e=$ECC ;; esac
	chain "$j" "$n" "$e" >"$OUT/chain-$j.log" 2>&1 &
done
wait
declare -A sum=()
passed=0 failed=0
for log in "$OUT"/chain-*.log; do
	[ -f "$log" ] || continue
	grep -E '^(PASS|FAIL|NOTE|    )' "$log"
	passed=$((passed + $(grep -c '^PASS' "$log")))
	failed=$((failed + $(grep -c '^FAIL' "$log")))
	line=$(grep '^NAND-SUM' "$log" | tail -1)
	if [ -z "$line" ]; then
		echo "FAIL nand-powercut: $(basename "$log" .log) stopped without figures"
		failed=$((failed + 1)); continue
	fi
	for kv in ${line#NAND-SUM}; do sum[${kv%%=*}]=$((${sum[${kv%%=*}]:-0} + ${kv#*=})); done
done
s() { echo "${sum[$1]:-0}"; }
pages=
for p in $(seq 0 63); do [ -n "${sum[page$p]:-}" ] && pages="$pages $p:${sum[page$p]}"; done
echo "NOTE nand-powercut: $(s cuts) cuts in $(($(date +%s) - start)) s ($JOBS chains, seeds $((SEED + 1)) to $((SEED + JOBS)), $NAND_ARCH $KVER, ECC $ECC)"
echo "NOTE nand-powercut: $(s single) boots saving through minor 2, $(s bulk) through minor 3, $(s export) through WriteEnvVar"
echo "NOTE nand-powercut: $(s kills) kills; $(s tears) tears: erase not started $(s erase-before), erase some bits $(s erase-bits), erase first pages $(s erase-part), erase kind 3 (some bits) $(s erase-nooob); program not started $(s program-before), some bits $(s program-bits), first bytes $(s program-part), data without OOB $(s program-nooob); programs cut per page of the block:$pages"
echo "NOTE nand-powercut: a save in flight at $(s inflight); left on the chip: a torn copy after $(s torn_left) cuts, an erased block and no torn one after $(s erased_left); read back by the next boot: $(s ebadmsg_blocks) blocks EBADMSG (in $(s ebadmsg_boots) boots; $(s ebadmsg_again) of them EBADMSG at the boot before too, not erased in between), $(s corrected_blocks) corrected"
echo "NOTE nand-powercut: loaded after a cut: old $(s old), new $(s new), lost or wrong $(s lost); partitions unsaveable at a boot's first save $(s unsaveable), boots with a later save refused $(s refused) ($(s chips) chips); other errors $(s errors); envctl listing differently $(s envctl_diff)"
echo "FIGURES nand-powercut: $(s cuts) cuts (NAND nandsim_pc, 12 x 128 KiB, 2 KiB pages, $ECC ECC, $NAND_ARCH 6.1; $(s tears) tears): old $(s old), new $(s new), lost $(s lost), unsaveable $(s unsaveable), saves refused $(s refused)"
[ "$(s lost)" -eq 0 ] && [ "$(s unsaveable)" -eq 0 ] && [ "$(s refused)" -eq 0 ] && [ "$(s errors)" -eq 0 ] || failed=$((failed + 1))
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
