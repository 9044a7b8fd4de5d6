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
# partition (a first copy through mtdchar), then boots again and again:
# each boot loads the environment, then saves for ever through minor 2,
# minor 3 or WriteEnvVar in turn, every save a fresh value (save n sets
# c(n mod 3)=n), until the cut.  A cut is either
#   kill: SIGKILL of QEMU at a random moment after the boot's first save
#         began (half of them within its first 50 ms; pc_watched reads the
#         console as QEMU writes it), which leaves whole pages old, new or
#         erased; or
#   tear: nandsim_pc cuts the Nth erase (half of the tears, N random in
#         1..NAND_TEAR_ERASES) or the Nth page program (N random in
#         1..NAND_TEAR_PROGRAMS) from the boot's first save on, so any save
#         of the first three, the first (which meets what the last cut
#         left) as often as the others, and any point of it: its erase,
#         any page of the 16 KiB copy; the operation is left as a cut chip
#         leaves it: not started, some of its bits done (a random share),
#         its first part done, or (a program) the data without the OOB
#         holding its ECC; then the machine resets itself.
# The host keeps the list of every acknowledged save
# (qemu/powercut-lib.sh): the next boot's load, compared whole, must be the
# list of the last save that returned or of the one in flight at the cut;
# an earlier list is a lost save, anything else a wrong one.  Every save
# must succeed until the cut: a boot's first save refused is a partition
# the cut left unsaveable, a later one a refused save.  Before env.ko is
# loaded, the board's envctl (built here, static) lists the partition: it
# must give the module's listing; an envctl that did not run fails the run.
# After every cut the chip file is read on the host (valid copy, erased or
# torn per block), and the next boot reads every block through the ECC
# first (corrected, or EBADMSG).
#
# A boot of its own, beside the chains, runs the failed-read cases
# (readfail-guest): env.ko on faultmtd.c's device over a nandsim partition,
# one block's reads failing with -EIO or -EBADMSG for a while, an erase
# failing leaving the data.
#
# CUTS defaults to 12 (the short run of scripts/test-all.sh); the long run
# is NAND_JOBS=4 qemu/nand/powercut.sh 1000.
# Settings (environment): NAND_JOBS (chains side by side, default 2),
# NAND_SEED, NAND_MAXDELAY (default 2), NAND_TEAR_ERASES (default 3: the
# erases of three saves), NAND_TEAR_PROGRAMS (default 24: their 8 pages
# each), NAND_TEARS (per mille of cuts that are tears, default 750),
# NAND_ECC (hamming, bch4 or both: chains alternate; default both on
# x86_64), NAND_READFAIL (0 leaves the failed-read boot out), OUT.
# Prints PASS/FAIL lines, NOTE lines with the figures, and last
# "N passed, N failed"; exits non-zero when an acknowledged save was lost,
# a load was wrong, a partition became unsaveable, a save was refused,
# envctl listed otherwise or did not run, or a boot went wrong.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$here/../.." && pwd)
. "$ROOT/qemu/suite-lib.sh"
. "$ROOT/qemu/powercut-lib.sh"
CUTS=${1:-${NAND_CUTS:-12}}
NAND_ARCH=${NAND_ARCH:-x86_64}
JOBS=${NAND_JOBS:-2}
SEED=${NAND_SEED:-$(date +%s)}
MAXDELAY=${NAND_MAXDELAY:-2}
TEAR_ERASES=${NAND_TEAR_ERASES:-3}
TEAR_PROGRAMS=${NAND_TEAR_PROGRAMS:-24}
READFAIL=${NAND_READFAIL:-1}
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
	need=()
	[ -f /usr/src/linux-source-6.1.tar.xz ] || need+=(linux-source-6.1)
	command -v patch >/dev/null || need+=(patch)
	command -v cmake >/dev/null || need+=(cmake)
	pc_x86_kernel "${need[@]}"
	MODDIR=/lib/modules/$KVER
	MAKE_ARCH=()
	CC=gcc
	BUSYBOX=/bin/busybox
	# envctl, the board's tool, static (as qemu/run-suite.sh builds it).
	build_envctl() {
		cmake -S "$ROOT" -B "$OUT/envctl-build" -DENV_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
			-DENV_SANITIZE= -DCMAKE_EXE_LINKER_FLAGS=-static &&
			cmake --build "$OUT/envctl-build" --target envctl -j "${NAND_BUILD_JOBS:-4}" &&
			file -L "$OUT/envctl-build/tools/envctl" | grep -q 'statically linked' &&
			ENVCTL=$OUT/envctl-build/tools/envctl
	}
	KERNEL=$OUT/vmlinux-$KVER
	pc_vmlinux "$KVER" "$KERNEL"
	kmod_list() { modprobe -S "$KVER" --show-depends "$1" | awk '$1 == "insmod" { print $2 }'; }
	BACKING_MODS="virtio_blk virtio_pci"
	NAND_DEPS=$(kmod_list nandsim | grep -v '/nandsim\.ko$')
	BACKING=cache_file=/dev/vda BACKING_DEV=/dev/vda
	BLOCK_STRIDE=$((64 * 2112)) FLASH_SIZE=$((32 * 64 * 2112))
	ECC=${NAND_ECC:-both}
	qemu_boot() { # LOG FLASH CMDLINE [DELAY]: QEMU in the background (killed DELAY s after the first save's announcement: pc_watched); sets QPID
		: >"$1"
		pc_watched "$1" "${4:+POWERCUT-SAVING }" "${4:-0}" qemu-system-x86_64 -accel tcg -M pc -m 256M -smp 1 -nodefaults -no-reboot \
			-display none -monitor none -serial stdio -kernel "$KERNEL" -initrd "$OUT/initramfs.cpio" \
			-drive file="$2",format=raw,if=virtio,cache=unsafe \
			-append "console=ttyS0 loglevel=5 printk.time=0 printk.devkmsg=on panic=-1 oops=panic $3" \
			&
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
	build_envctl() { "$ROOT/qemu/arm/build-envctl.sh" "$OUT/envctl-build" && ENVCTL=$OUT/envctl-build/envctl; }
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
	qemu_boot() { # LOG FLASH CMDLINE [DELAY]: QEMU in the background (killed DELAY s after the first save's announcement: pc_watched); sets QPID
		: >"$1"
		QEMU_AUDIO_DRV=none pc_watched "$1" "${4:+POWERCUT-SAVING }" "${4:-0}" qemu-system-arm -accel tcg -M versatilepb -m "$ARM_QEMU_MEM" -nodefaults -no-reboot \
			-display none -monitor none -serial stdio -drive if=pflash,format=raw,file="$2" \
			-kernel "$KOUT/zImage" -dtb "$KOUT/versatile-pb.dtb" -initrd "$OUT/initramfs.cpio" \
			-append "console=ttyAMA0 loglevel=5 printk.time=0 printk.devkmsg=on panic=-1 oops=panic mtdparts=34000000.flash:8m(nandback) $3" \
			&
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
"$here/build-nandsim.sh" "$KDIR" "$OUT/nandsim" "${MAKE_ARCH[@]}" >/dev/null || die "nandsim_pc or faultmtd does not build"
ENVCTL=
build_envctl >"$OUT/build-envctl.log" 2>&1 || { tail -n 30 "$OUT/build-envctl.log"; die "envctl does not build: the cross-check cannot run"; }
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
cp "$ENVCTL" "$IR/suite/bin/envctl" || die "no envctl for the board"
cp "$here/readfail-guest" "$IR/suite/bin/"
cp "$OUT/kmod/env.ko" "$OUT/client/env_client.ko" "$IR/suite/ko/"
cp "$OUT/nandsim/nandsim_pc.ko" "$OUT/nandsim/faultmtd.ko" "$IR/suite/kmod/"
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
PC_STATIC="board=nandsim
bootcmd=nboot 0x800000 0 0x400000
bootargs=console=ttyS0 root=/dev/mtdblock2
pad=$PAD"
pc_list 0 >"$IR/suite/static.env"
(cd "$IR" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$OUT/initramfs.cpio"

# Chip: 32 blocks of 64 pages of 2,112 bytes; mtd1 = blocks 4 to 15.
PGSZOOB=2112 PGSEC=64 CHIP_BLOCKS=32 ENV_FIRST=4 ENV_BLOCKS=12 BAD=9
NANDSIM_ARGS="id_bytes=0xec,0xa1,0x00,0x15;overridesize=5;parts=4,12"

# blocks FLASH: what each block of the env partition holds, read raw on the
# host (bad, erased, seqN, torn: pc_blocks).
blocks() { pc_blocks "$1" $((ENV_FIRST * BLOCK_STRIDE)) $BLOCK_STRIDE $ENV_BLOCKS 2048 $PGSZOOB 1; }
stop_qemu() { kill -9 $QPID 2>/dev/null; wait $QPID 2>/dev/null; }

# chain J N ECC: one chip, N cuts; ends with a line "NAND-SUM k=v ...".
# A chip whose environment was lost or whose partition became unsaveable
# is counted, then replaced by a fresh one so that the chain goes on.
chain() {
	local j=$1 n=$2 ecc=$3 dir=$OUT/chain-$1
	local flash=$dir/chip.img args=$NANDSIM_ARGS log i=0 boots=0 chips=0
	local -A c=()
	for k in cuts kills tears inflight old new lost wrong errors unsaveable refused single bulk export \
		torn_left erased_left ebadmsg_blocks ebadmsg_boots ebadmsg_again corrected_blocks \
		envctl_ok envctl_same envctl_diff envctl_missing in1 in2 in3 in4plus between \
		erase-before erase-bits erase-part erase-nooob program-before program-bits program-part program-nooob; do
		c[$k]=0
	done
	RANDOM=$((SEED + j))
	rm -rf "$dir"; mkdir -p "$dir"
	[ "$ecc" = bch4 ] && args="$args;bch=4"
	local old=0 new= aftercut=0 prev_ecc= cut_block=-1 ecc_line=
	# check_load LOG WHAT [envctl]: the list loaded is, whole, the list of
	# the last acknowledged save or of the one in flight (pc_classify); with
	# envctl, the board's envctl listed the same before env.ko was loaded
	# (a status other than 0 only where a block read EBADMSG, which it
	# must report).
	check_load() {
		local line
		line=$(tr -d '\r' <"$1" | grep -oE 'POWERCUT-LOADED .*' | head -1)
		if [ -z "$line" ]; then
			echo "FAIL nand-$j: $2 loaded nothing; last lines of $1:"
			tr -d '\r' <"$1" | tail -n 20 | sed 's/^/    | /'
			c[wrong]=$((c[wrong] + 1)); return 1
		fi
		pc_classify "$line" "$old" "$new"
		case $pc_what in
		old) [ $aftercut = 1 ] && c[old]=$((c[old] + 1)) ;;
		new) c[new]=$((c[new] + 1)) ;;
		older*)
			echo "FAIL nand-$j: $2 loaded the whole list of save ${pc_what#older }: $((old - ${pc_what#older })) acknowledged saves lost (the last acknowledged save $old, in flight ${new:-none})"
			c[lost]=$((c[lost] + 1)) ;;
		*)
			echo "FAIL nand-$j: $2 loaded a list that no save made (the last acknowledged save $old, in flight ${new:-none}): $line"
			c[wrong]=$((c[wrong] + 1)) ;;
		esac
		if [ "$pc_what" != old ] && [ "$pc_what" != new ]; then
			tr -d '\r' <"$1" | grep -E 'POWERCUT|env|read_env|nand' | tail -n 20 | sed 's/^/    | /'
			return 1
		fi
		echo "PASS nand-$j: $2 loads the $pc_what list whole (save $pc_counter; acknowledged $old, in flight ${new:-none})"
		if [ "${3:-}" = envctl ]; then
			pc_envctl "$1" "$pc_loaded"
			case $pc_envctl in
			ok) c[envctl_ok]=$((c[envctl_ok] + 1)) ;;
			same*)
				if grep -q ebadmsg <<<"$ecc_line"; then
					echo "NOTE nand-$j: $2: envctl lists the same, status ${pc_envctl#same } (a block read EBADMSG): $pc_envctl_line"
					c[envctl_same]=$((c[envctl_same] + 1))
				else
					echo "FAIL nand-$j: $2: envctl lists the same but exits ${pc_envctl#same }, every block readable: $pc_envctl_line"
					c[envctl_diff]=$((c[envctl_diff] + 1))
				fi ;;
			missing)
				echo "FAIL nand-$j: $2: the envctl cross-check did not run"
				c[envctl_missing]=$((c[envctl_missing] + 1)) ;;
			*)
				echo "FAIL nand-$j: $2: envctl on the board lists something else: $pc_envctl_line"
				c[envctl_diff]=$((c[envctl_diff] + 1)) ;;
			esac
		fi
		old=$pc_counter new=
	}
	# provision: a fresh chip with a first copy (the list of save 0).
	# The first one is made by a boot; the later ones are copies of it.
	provision() {
		chips=$((chips + 1))
		old=0 new= aftercut=0 prev_ecc= cut_block=-1 ecc_line=
		if [ -f "$dir/fresh.img" ]; then
			cp "$dir/fresh.img" "$flash"
			echo "NOTE nand-$j: chip $chips, a copy of chip 1 as provisioned"
			return
		fi
		head -c $FLASH_SIZE /dev/zero | tr '\0' '\377' >"$flash"
		log=$dir/chip-$chips-boot-0.log
		qemu_boot "$log" "$flash" "pcnand=provision pcnandsim=$args;badblocks=$BAD"
		pc_wait_for "$log" 'POWERCUT-DONE' "$BOOT_WAIT"; stop_qemu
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
		local mode cut= what line delay saved saving e left at failed done_saves
		i=$((i + 1)) boots=$((boots + 1))
		[ $boots -le $((n * 3)) ] || { echo "FAIL nand-$j: $boots boots for $n cuts, giving up"; c[errors]=$((c[errors] + 1)); break; }
		case $(((i + j) % 3)) in 0) mode=single ;; 1) mode=bulk ;; 2) mode=export ;; esac
		# A tear cuts an erase as often as a page program.
		if [ $((RANDOM % 1000)) -lt "$TEARS" ]; then
			if [ $((RANDOM >> 14)) = 0 ]; then
				cut="1,$((RANDOM % TEAR_ERASES + 1))"
			else
				cut="2,$((RANDOM % TEAR_PROGRAMS + 1))"
			fi
			cut="$cut,$((RANDOM % 4)),$((RANDOM % 999 + 1)),$RANDOM"
		fi
		# A kill's moment, from the first save's announcement: half of
		# them within 50 ms (a save takes 10 to 20), so that the save that
		# meets what the last cut left is cut by kills too.
		delay=
		[ -n "$cut" ] || delay=$(pc_kill_delay "$MAXDELAY" 50)
		log=$dir/chip-$chips-boot-$i.log
		qemu_boot "$log" "$flash" "pcnand=cut pcmode=$mode pcnandsim=$args${cut:+ pccut=$cut}" "$delay"
		line=
		if [ -n "$cut" ]; then
			pc_gone "$BOOT_WAIT" || { stop_qemu; echo "FAIL nand-$j: boot $i: the cut ($cut) never came"; c[errors]=$((c[errors] + 1)); break; }
			wait $QPID 2>/dev/null
			line=$(tr -d '\r' <"$log" | grep -oE 'nandsim: power cut in the [a-z]+ of [0-9]+' | tail -1)
		else
			if ! pc_gone $((BOOT_WAIT + MAXDELAY)); then
				stop_qemu
				echo "FAIL nand-$j: boot $i: the kill $delay s after the first save began never came; last lines of $log:"
				tr -d '\r' <"$log" | tail -n 20 | sed 's/^/    | /'
				c[errors]=$((c[errors] + 1)); break
			fi
			wait $QPID 2>/dev/null
			[ $? = 137 ] && line=kill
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
		if ! check_load "$log" "boot $i" envctl; then
			provision || break; continue
		fi
		c[$mode]=$((c[$mode] + 1))
		saved=$(tr -d '\r' <"$log" | grep -oE 'POWERCUT-SAVED [0-9]+' | tail -1 | cut -d' ' -f2)
		saving=$(tr -d '\r' <"$log" | grep -oE 'POWERCUT-SAVING [0-9]+' | tail -1 | cut -d' ' -f2)
		done_saves=$(tr -d '\r' <"$log" | grep -c 'POWERCUT-SAVED ')
		[ -n "$saved" ] && old=$saved
		if [ -n "$saving" ] && [ "$saving" != "$saved" ]; then new=$saving; fi
		failed=$(tr -d '\r' <"$log" | grep -m1 -oE 'POWERCUT-(FAILED|ERROR).*')
		if [ -n "$failed" ]; then
			# The save failed: on flash that reads and erases, a refusal.
			# The save in flight is neither acknowledged nor cut.
			new=
			echo "    ECC read of the blocks at the boot: ${ecc_line#POWERCUT-ECC }; on the chip now: $(blocks "$flash")"
			tr -d '\r' <"$log" | grep -E '^(read_env|save_env|write_env|env)|nand' |
				grep -v 'CRC MISMATCH calc: [0-9A-F]* device: FFFFFFFF' | tail -n 12 | sed 's/^/    | /'
			if [ "${failed%% *}" = POWERCUT-FAILED ] && [ "$done_saves" = 0 ]; then
				echo "FAIL nand-$j: boot $i: the first save failed, the partition is unsaveable: $failed"
				c[unsaveable]=$((c[unsaveable] + 1))
				provision || break; continue
			fi
			echo "FAIL nand-$j: boot $i: save $((done_saves + 1)) of the boot failed: $failed"
			if [ "${failed%% *}" = POWERCUT-FAILED ]; then c[refused]=$((c[refused] + 1)); else c[errors]=$((c[errors] + 1)); fi
		fi
		if [ -z "$line" ]; then
			echo "NOTE nand-$j: boot $i ($mode) ended before its cut ($cut); saved up to ${saved:-none}"
			aftercut=0
			continue
		fi
		c[cuts]=$((c[cuts] + 1))
		aftercut=1
		[ -n "$new" ] && c[inflight]=$((c[inflight] + 1))
		at=$(pc_save_at "$log")
		k=$(pc_save_bucket "$at")
		c[$k]=$((c[$k] + 1))
		if [ "$line" = kill ]; then
			c[kills]=$((c[kills] + 1))
			what="kill after $delay s"
		else
			c[tears]=$((c[tears] + 1))
			set -- $line
			local op=$6 row=$8 kind=${cut#*,*,}; kind=${kind%%,*}
			k="$op-$(case $kind in 0) echo before ;; 1) echo bits ;; 2) echo part ;; 3) echo nooob ;; esac)"
			c[$k]=$((${c[$k]:-0} + 1))
			[ "$op" = program ] && { local pg=$((row % PGSEC)); c[page$pg]=$((${c[page$pg]:-0} + 1)); }
			cut_block=$(( ($([ "$op" = erase ] && echo "$row" || echo $((row / PGSEC)))) - ENV_FIRST ))
			what="tear $cut: $op of $([ "$op" = erase ] && echo block || echo page) $row"
		fi
		reports "$log" "boot $i"
		left=$(blocks "$flash")
		case " $left " in *" torn "*) c[torn_left]=$((c[torn_left] + 1)) ;; *" erased "*) c[erased_left]=$((c[erased_left] + 1)) ;; esac
		echo "NOTE nand-$j: cut ${c[cuts]} ($mode, $what, $at of the boot): acknowledged up to ${saved:-none}, in flight ${new:-none}; blocks: $left"
	done
	log=$dir/chip-$chips-boot-final.log
	qemu_boot "$log" "$flash" "pcnand=check pcnandsim=$args"
	pc_wait_for "$log" 'POWERCUT-DONE' "$BOOT_WAIT"; stop_qemu
	ecc_line=$(tr -d '\r' <"$log" | grep -oE 'POWERCUT-ECC.*' | head -1)
	check_load "$log" "the last boot" envctl || true
	reports "$log" "the last boot"
	c[chips]=$chips
	local out=
	for k in "${!c[@]}"; do out="$out $k=${c[$k]}"; done
	echo "NAND-SUM$out"
}

# readfail: the boot of the failed-read cases (readfail-guest), its PASS and
# FAIL lines; one that did not finish is a failure.
readfail() {
	local log=$OUT/readfail-boot.log
	head -c $FLASH_SIZE /dev/zero | tr '\0' '\377' >"$OUT/readfail.img"
	qemu_boot "$log" "$OUT/readfail.img" "pcnand=readfail pcnandsim=$NANDSIM_ARGS"
	pc_wait_for "$log" 'READFAIL-END|POWERCUT-DONE' $((BOOT_WAIT * 3)); stop_qemu
	tr -d '\r' <"$log" | grep -oE '(PASS|FAIL|NOTE) readfail: .*'
	if ! tr -d '\r' <"$log" | grep -q READFAIL-END; then
		echo "FAIL readfail: the boot did not finish; last lines of $log:"
		tr -d '\r' <"$log" | tail -n 20 | sed 's/^/    | /'
	fi
	reports_rf=$(tr -d '\r' <"$log" | grep -E 'BUG:|WARNING:|Oops|KASAN:|possible circular|possible recursive|Call Trace' | head -n 5)
	[ -z "$reports_rf" ] || { echo "FAIL readfail: the kernel reported:"; printf '%s\n' "$reports_rf" | sed 's/^/    | /'; }
}

say "$CUTS cuts in $JOBS chains (seed $SEED)"
start=$(date +%s)
rm -f "$OUT/readfail.log"
[ "$READFAIL" = 0 ] || readfail >"$OUT/readfail.log" 2>&1 &
for j in $(seq 1 "$JOBS"); do
	n=$((CUTS / JOBS + (j <= CUTS % JOBS ? 1 : 0)))
	[ $n -gt 0 ] || continue
	case $ECC in both) e=$([ $((j % 2)) = 1 ] && echo hamming || echo bch4) ;; *) e=$ECC ;; esac
	chain "$j" "$n" "$e" >"$OUT/chain-$j.log" 2>&1 &
done
wait
declare -A sum=()
passed=0 failed=0
if [ -f "$OUT/readfail.log" ]; then
	grep -E '^(PASS|FAIL|NOTE|    )' "$OUT/readfail.log"
	rf_pass=$(grep -c '^PASS' "$OUT/readfail.log")
	rf_fail=$(grep -c '^FAIL' "$OUT/readfail.log")
	passed=$((passed + rf_pass)) failed=$((failed + rf_fail))
fi
pc_gather NAND nand-powercut
s() { echo "${sum[$1]:-0}"; }
pages=
for p in $(seq 0 63); do [ -n "${sum[page$p]:-}" ] && pages="$pages $p:${sum[page$p]}"; done
echo "NOTE nand-powercut: $(s cuts) cuts in $(($(date +%s) - start)) s ($JOBS chains, seeds $((SEED + 1)) to $((SEED + JOBS)), $NAND_ARCH $KVER, ECC $ECC)"
echo "NOTE nand-powercut: $(s single) boots saving through minor 2, $(s bulk) through minor 3, $(s export) through WriteEnvVar"
echo "NOTE nand-powercut: $(s kills) kills; $(s tears) tears: erase not started $(s erase-before), erase some bits $(s erase-bits), erase first pages $(s erase-part), erase kind 3 (some bits) $(s erase-nooob); program not started $(s program-before), some bits $(s program-bits), first bytes $(s program-part), data without OOB $(s program-nooob); programs cut per page of the block:$pages"
echo "NOTE nand-powercut: the cut met the boot's save 1 $(s in1) times, save 2 $(s in2), save 3 $(s in3), a later one $(s in4plus), none (between saves) $(s between)"
echo "NOTE nand-powercut: a save in flight at $(s inflight); left on the chip: a torn copy after $(s torn_left) cuts, an erased block and no torn one after $(s erased_left); read back by the next boot: $(s ebadmsg_blocks) blocks EBADMSG (in $(s ebadmsg_boots) boots; $(s ebadmsg_again) of them EBADMSG at the boot before too, not erased in between), $(s corrected_blocks) corrected"
echo "NOTE nand-powercut: loaded after a cut, the whole list: of the last acknowledged save $(s old), of the save in flight $(s new), of an earlier save (acknowledged saves lost) $(s lost), of no save (wrong) $(s wrong); partitions unsaveable at a boot's first save $(s unsaveable), boots with a later save refused $(s refused) ($(s chips) chips); other errors $(s errors)"
echo "NOTE nand-powercut: envctl on the board: the module's listing $(s envctl_ok), the same with a status for an EBADMSG block $(s envctl_same), another listing or status $(s envctl_diff), did not run $(s envctl_missing)"
[ -f "$OUT/readfail.log" ] && echo "NOTE nand-powercut: the failed-read boot: ${rf_pass:-0} passed, ${rf_fail:-0} failed" ||
	echo "NOTE nand-powercut: the failed-read boot left out (NAND_READFAIL=0)"
echo "FIGURES nand-powercut: $(s cuts) cuts (NAND nandsim_pc, 12 x 128 KiB, 2 KiB pages, $ECC ECC, $NAND_ARCH 6.1; $(s tears) tears, $(s erase-before)+$(s erase-bits)+$(s erase-part)+$(s erase-nooob) in an erase; $(s in1) in a boot's first save; whole list compared): old $(s old), new $(s new), lost $(s lost), wrong $(s wrong), unsaveable $(s unsaveable), saves refused $(s refused), envctl differing $(s envctl_diff), envctl not run $(s envctl_missing)"
pc_verdict lost wrong unsaveable refused errors envctl_diff envctl_missing
