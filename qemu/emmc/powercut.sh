#!/usr/bin/env bash
# Real power cuts on eMMC and SD: the env module over block2mtd.
#
#   qemu/emmc/powercut.sh [CUTS]            # x86_64, Debian 12's 6.1
#
# The medium is block2mtd over /dev/vda, a virtio disk that is a file on
# the host written through (cache=writethrough): what the guest's block
# layer wrote is in the file when QEMU dies, what the guest's page cache
# still held is lost, as on a board whose power goes.  12 erase blocks of
# 128 KiB (odd chains) or 64 KiB (even chains).  Each chain provisions its
# disk (envctl create through mtdchar), then boots again and again: each
# boot lists the partition with the board's envctl, loads the environment,
# then saves for ever through minor 2, minor 3 or WriteEnvVar in turn,
# every save a fresh value (qemu/powercut-lib.sh), until SIGKILL of QEMU:
#   ack:  at once when the boot's first save returned (pc_watched reads the
#         console as QEMU writes it): the acknowledged save must be in the
#         disk file, which a save that returned before its bytes left the
#         page cache would not be (a third of the kills);
#   any:  at a random moment after the boot's first save began, half of
#         them within its first 50 ms (pc_kill_delay).
# After every cut the disk file is listed on the host (envctl --image) and
# the next boot loads it: both, compared whole, must be the list of the last
# save that returned or of the one in flight; an earlier list is a lost
# save, anything else a wrong one; a refused save on this disk is a fault.
#
# CUTS defaults to 6 (the short run of scripts/test-all.sh); the long run
# is EMMC_JOBS=3 qemu/emmc/powercut.sh 300 (docs/FIGURES.md).
# Settings (environment): EMMC_JOBS (chains side by side, default 2),
# EMMC_SEED, EMMC_MAXDELAY (default 2), OUT.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$here/../.." && pwd)
. "$ROOT/qemu/suite-lib.sh"
. "$ROOT/qemu/powercut-lib.sh"
. "$ROOT/scripts/need-packages.sh"
CUTS=${1:-${EMMC_CUTS:-6}}
JOBS=${EMMC_JOBS:-2}
SEED=${EMMC_SEED:-$(date +%s)}
MAXDELAY=${EMMC_MAXDELAY:-2}
OUT=${OUT:-$ROOT/build/emmc-powercut}
BOOT_WAIT=${EMMC_BOOT_WAIT:-180}
BLOCKS=12

say() { echo "== $*" >&2; }
die() { echo "FAIL emmc-powercut: $*"; echo "0 passed, 1 failed"; exit 1; }
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

# ---- the kernel, the compilers and QEMU -------------------------------------
need=()
command -v cmake >/dev/null || need+=(cmake)
pc_x86_kernel "${need[@]}"
KERNEL=$OUT/vmlinux-$KVER
pc_vmlinux "$KVER" "$KERNEL"
kmod_list() { modprobe -S "$KVER" --show-depends "$1" | awk '$1 == "insmod" { print $2 }'; }

# ---- modules, helpers, initramfs ----------------------------------------------
say "building env.ko, the test client, envctl and the guest helpers for $KVER"
make -C "$ROOT/platform/linux" KDIR="$KDIR" BUILD="$OUT/kmod" >"$OUT/build-env.log" 2>&1 &&
	! grep -qiE 'warning|error' "$OUT/build-env.log" || { cat "$OUT/build-env.log"; die "env.ko does not build cleanly"; }
make -C "$ROOT/qemu/client" KDIR="$KDIR" BUILD="$OUT/client" ENV_SYMVERS="$OUT/kmod/Module.symvers" \
	>"$OUT/build-client.log" 2>&1 && ! grep -qiE 'warning|error' "$OUT/build-client.log" ||
	{ cat "$OUT/build-client.log"; die "the test client does not build cleanly"; }
# envctl, the board's tool, static (as qemu/run-suite.sh builds it); the
# same binary lists the disk file on the host.
{ cmake -S "$ROOT" -B "$OUT/envctl-build" -DENV_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
	-DENV_SANITIZE= -DCMAKE_EXE_LINKER_FLAGS=-static &&
	cmake --build "$OUT/envctl-build" --target envctl -j "${EMMC_BUILD_JOBS:-3}"; } >"$OUT/build-envctl.log" 2>&1 &&
	file -L "$OUT/envctl-build/tools/envctl" | grep -q 'statically linked' ||
	{ tail -n 30 "$OUT/build-envctl.log"; die "envctl does not build"; }
ENVCTL=$OUT/envctl-build/tools/envctl
IR=$OUT/initramfs
rm -rf "$IR"
mkdir -p "$IR"/{bin,sbin,usr/bin,usr/sbin,dev,proc,sys,tmp,suite/bin,suite/ko,suite/kmod}
suite_envt gcc "$IR/suite/bin/envt" || die "envt does not build"
gcc -static -O2 -Wall -Wextra -Werror -o "$IR/suite/bin/pcsave" "$ROOT/qemu/arm/pcsave.c" || die "pcsave does not build"
cp /bin/busybox "$IR/bin/busybox"
cp "$here/powercut-init" "$IR/init"
chmod 755 "$IR/init"
cp "$ROOT/platform/linux/env-mknodes" "$IR/suite/bin/"
cp "$ENVCTL" "$IR/suite/bin/envctl"
cp "$OUT/kmod/env.ko" "$OUT/client/env_client.ko" "$IR/suite/ko/"
: >"$IR/suite/kmod/medium.deps"
for m in virtio_pci virtio_blk block2mtd; do
	for ko in $(kmod_list "$m"); do
		b=$(basename "$ko")
		grep -qxF "$b" "$IR/suite/kmod/medium.deps" && continue
		cp "$ko" "$IR/suite/kmod/"
		[ "$b" = block2mtd.ko ] || echo "$b" >>"$IR/suite/kmod/medium.deps"
	done
done
[ -f "$IR/suite/kmod/block2mtd.ko" ] || die "no block2mtd in $KVER"
# The environment: PAD makes the copy span several of the disk's 4 KiB
# pages, so that a copy the disk holds only in part is seen.
PAD=$(head -c 6000 /dev/zero | tr '\0' 'x')
PC_STATIC="board=emmc
bootcmd=load mmc 0:1 0x800000 Image
bootargs=console=ttyS0 root=/dev/mmcblk0p2
pad=$PAD"
pc_list 0 >"$IR/suite/static.env"
(cd "$IR" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$OUT/initramfs.cpio"

# qemu_boot LOG DISK CMDLINE [PATTERN DELAY]: QEMU in the background, killed
# DELAY s after its console first shows PATTERN (pc_watched); sets QPID.
qemu_boot() {
	: >"$1"
	pc_watched "$1" "${4:-}" "${5:-0}" qemu-system-x86_64 -accel tcg -M pc -m 256M -smp 1 -nodefaults -no-reboot \
		-display none -monitor none -serial stdio -kernel "$KERNEL" -initrd "$OUT/initramfs.cpio" \
		-drive file="$2",format=raw,if=virtio,cache=writethrough \
		-append "console=ttyS0 loglevel=5 printk.time=0 printk.devkmsg=on panic=-1 oops=panic $3" &
	QPID=$!
}
stop_qemu() { kill -9 $QPID 2>/dev/null; wait $QPID 2>/dev/null; }
# disk_line DISK ES: the host's listing of the disk file as a load line
# (pc_classify's "POWERCUT-LOADED rc= len= md5= counter=").
disk_line() {
	local t rc n
	t=$("$ENVCTL" --image "$1" --erase-size "$2"K print 2>/dev/null; echo "rc=$?")
	rc=${t##*rc=}
	t=${t%rc=*}
	t=${t%$'\n'}
	n=$(sed -n 's/^c[0-9]*=\([0-9][0-9]*\)$/\1/p' <<<"$t" | sort -n | tail -n 1)
	echo "POWERCUT-LOADED rc=$rc len=x md5=$(printf '%s\n' "$t" | md5sum | cut -d' ' -f1) counter=${n:-none}"
}

# chain J N ES: one disk, N cuts; ends with a line "EMMC-SUM k=v ...".
chain() {
	local j=$1 n=$2 es=$3 dir=$OUT/chain-$1
	local disk=$dir/disk.img log i=0 boots=0 old=0 new= aftercut=0
	local -A c=()
	for k in cuts acks anys inflight old new lost wrong disk_lost disk_wrong errors unsaveable refused \
		single bulk export envctl_ok envctl_diff envctl_missing in1 in2 in3 in4plus between; do
		c[$k]=0
	done
	RANDOM=$((SEED + j))
	rm -rf "$dir"; mkdir -p "$dir"
	# check LINE WHAT: a load (or the disk file's listing) against the
	# record; counts into c[PREFIX...]; returns 1 when it is neither list.
	check() {
		local pre=$3
		pc_classify "$1" "$old" "$new"
		case $pc_what in
		old|new) echo "PASS emmc-$j: $2 holds the $pc_what list whole (save $pc_counter; acknowledged $old, in flight ${new:-none})"; return 0 ;;
		older*) echo "FAIL emmc-$j: $2 holds the whole list of save ${pc_what#older }: $((old - ${pc_what#older })) acknowledged saves lost (acknowledged $old, in flight ${new:-none})"
			c[${pre}lost]=$((c[${pre}lost] + 1)) ;;
		*) echo "FAIL emmc-$j: $2 holds a list no save made (acknowledged $old, in flight ${new:-none}): $1"
			c[${pre}wrong]=$((c[${pre}wrong] + 1)) ;;
		esac
		return 1
	}
	head -c $((BLOCKS * es * 1024)) /dev/zero | tr '\0' '\377' >"$disk"
	log=$dir/boot-0.log
	qemu_boot "$log" "$disk" "pcemmc=provision pces=$es"
	pc_wait_for "$log" 'POWERCUT-DONE' "$BOOT_WAIT"; stop_qemu
	if tr -d '\r' <"$log" | grep -q POWERCUT-ERROR || ! check "$(tr -d '\r' <"$log" | grep -oE 'POWERCUT-LOADED .*' | head -1)" "the provisioned disk" ""; then
		echo "FAIL emmc-$j: the first boot did not provision the disk"
		tr -d '\r' <"$log" | tail -n 20 | sed 's/^/    | /'
		echo "EMMC-SUM errors=1"; return
	fi
	while [ "${c[cuts]}" -lt "$n" ]; do
		local mode kind delay pattern line saved saving done_saves failed at k
		i=$((i + 1)) boots=$((boots + 1))
		[ $boots -le $((n * 3)) ] || { echo "FAIL emmc-$j: $boots boots for $n cuts, giving up"; c[errors]=$((c[errors] + 1)); break; }
		case $(((i + j) % 3)) in 0) mode=single ;; 1) mode=bulk ;; 2) mode=export ;; esac
		if [ $((RANDOM % 3)) = 0 ] || [ $i = 1 ]; then
			kind=ack pattern='POWERCUT-SAVED ' delay=0
		else
			kind=any pattern='POWERCUT-SAVING ' delay=$(pc_kill_delay "$MAXDELAY" 50)
		fi
		log=$dir/boot-$i.log
		qemu_boot "$log" "$disk" "pcemmc=cut pcmode=$mode pces=$es" "$pattern" "$delay"
		if ! pc_gone $((BOOT_WAIT + MAXDELAY)); then
			stop_qemu
			echo "FAIL emmc-$j: boot $i: the kill ($kind, $delay s) never came; last lines of $log:"
			tr -d '\r' <"$log" | tail -n 20 | sed 's/^/    | /'
			c[errors]=$((c[errors] + 1)); break
		fi
		wait $QPID 2>/dev/null
		[ $? = 137 ] || { echo "NOTE emmc-$j: boot $i ended before its kill"; }
		line=$(tr -d '\r' <"$log" | grep -oE 'POWERCUT-LOADED .*' | head -1)
		if [ -z "$line" ] || ! check "$line" "boot $i's load" ""; then
			[ -n "$line" ] || { echo "FAIL emmc-$j: boot $i loaded nothing"; c[wrong]=$((c[wrong] + 1)); }
			tr -d '\r' <"$log" | grep -E 'POWERCUT|env|block2mtd' | tail -n 20 | sed 's/^/    | /'
			break
		fi
		[ $aftercut = 1 ] && c[$pc_what]=$((c[$pc_what] + 1))
		pc_envctl "$log" "$pc_loaded"
		case $pc_envctl in
		ok) c[envctl_ok]=$((c[envctl_ok] + 1)) ;;
		missing) echo "FAIL emmc-$j: boot $i: the envctl cross-check did not run"; c[envctl_missing]=$((c[envctl_missing] + 1)) ;;
		*) echo "FAIL emmc-$j: boot $i: envctl on the board lists otherwise: $pc_envctl_line"; c[envctl_diff]=$((c[envctl_diff] + 1)) ;;
		esac
		old=$pc_counter new=
		c[$mode]=$((c[$mode] + 1))
		saved=$(tr -d '\r' <"$log" | grep -oE 'POWERCUT-SAVED [0-9]+' | tail -1 | cut -d' ' -f2)
		saving=$(tr -d '\r' <"$log" | grep -oE 'POWERCUT-SAVING [0-9]+' | tail -1 | cut -d' ' -f2)
		done_saves=$(tr -d '\r' <"$log" | grep -c 'POWERCUT-SAVED ')
		[ -n "$saved" ] && old=$saved
		if [ -n "$saving" ] && [ "$saving" != "$saved" ]; then new=$saving; fi
		failed=$(tr -d '\r' <"$log" | grep -m1 -oE 'POWERCUT-(FAILED|ERROR).*')
		if [ -n "$failed" ]; then
			new=
			tr -d '\r' <"$log" | grep -E '^(read_env|save_env|write_env|env)|block2mtd' | tail -n 12 | sed 's/^/    | /'
			if [ "${failed%% *}" = POWERCUT-FAILED ] && [ "$done_saves" = 0 ]; then
				echo "FAIL emmc-$j: boot $i: the first save failed, the disk is unsaveable: $failed"
				c[unsaveable]=$((c[unsaveable] + 1)); break
			fi
			echo "FAIL emmc-$j: boot $i: save $((done_saves + 1)) of the boot failed: $failed"
			if [ "${failed%% *}" = POWERCUT-FAILED ]; then c[refused]=$((c[refused] + 1)); else c[errors]=$((c[errors] + 1)); fi
		fi
		c[cuts]=$((c[cuts] + 1)) c[${kind}s]=$((c[${kind}s] + 1))
		aftercut=1
		[ -n "$new" ] && c[inflight]=$((c[inflight] + 1))
		at=$(pc_save_at "$log")
		k=$(pc_save_bucket "$at")
		c[$k]=$((c[$k] + 1))
		# What the disk file holds now, read on the host as the power left it.
		check "$(disk_line "$disk" "$es")" "the disk file after cut ${c[cuts]} ($kind kill${delay:+ after $delay s}, $at)" disk_ || true
		echo "NOTE emmc-$j: cut ${c[cuts]} ($mode, $kind kill after $delay s, $at of the boot): acknowledged up to ${saved:-none}, in flight ${new:-none}; blocks: $(pc_blocks "$disk" 0 $((es * 1024)) $BLOCKS 16384 16384 0)"
	done
	log=$dir/boot-final.log
	qemu_boot "$log" "$disk" "pcemmc=check pces=$es"
	pc_wait_for "$log" 'POWERCUT-DONE' "$BOOT_WAIT"; stop_qemu
	line=$(tr -d '\r' <"$log" | grep -oE 'POWERCUT-LOADED .*' | head -1)
	if [ -z "$line" ]; then
		echo "FAIL emmc-$j: the last boot loaded nothing"; c[wrong]=$((c[wrong] + 1))
	else
		check "$line" "the last boot's load" "" || true
	fi
	local out=
	for k in "${!c[@]}"; do out="$out $k=${c[$k]}"; done
	echo "EMMC-SUM$out"
}

say "$CUTS cuts in $JOBS chains (seed $SEED)"
start=$(date +%s)
for j in $(seq 1 "$JOBS"); do
	n=$((CUTS / JOBS + (j <= CUTS % JOBS ? 1 : 0)))
	[ $n -gt 0 ] || continue
	chain "$j" "$n" $([ $((j % 2)) = 1 ] && echo 128 || echo 64) >"$OUT/chain-$j.log" 2>&1 &
done
wait
declare -A sum=()
passed=0 failed=0
pc_gather EMMC emmc-powercut
s() { echo "${sum[$1]:-0}"; }
echo "NOTE emmc-powercut: $(s cuts) cuts in $(($(date +%s) - start)) s ($JOBS chains, seeds $((SEED + 1)) to $((SEED + JOBS)), x86_64 $KVER, block2mtd on a virtio disk written through)"
echo "NOTE emmc-powercut: $(s single) boots saving through minor 2, $(s bulk) through minor 3, $(s export) through WriteEnvVar; $(s acks) kills at once when a save returned, $(s anys) at a random moment"
echo "NOTE emmc-powercut: the cut met the boot's save 1 $(s in1) times, save 2 $(s in2), save 3 $(s in3), a later one $(s in4plus), none (between saves) $(s between); a save in flight at $(s inflight)"
echo "FIGURES emmc-powercut: $(s cuts) cuts (block2mtd on a virtio disk, cache=writethrough, 12 blocks of 128 KiB and of 64 KiB, x86_64 6.1; $(s acks) kills as a save returned, $(s anys) at random, $(s in1) in a boot's first save; whole list compared): old $(s old), new $(s new), lost $(s lost), wrong $(s wrong), disk file lost $(s disk_lost), disk file wrong $(s disk_wrong), unsaveable $(s unsaveable), saves refused $(s refused), envctl differing $(s envctl_diff), envctl not run $(s envctl_missing)"
pc_verdict lost wrong disk_lost disk_wrong unsaveable refused errors envctl_diff envctl_missing
