#!/usr/bin/env bash
# Real power cuts on persistent flash: Versatile PB's 64 MiB NOR flash is a
# file on the host (-drive if=pflash); the kernel command line cuts it into
# boot (256 KiB), env (1 MiB: 4 erase blocks of 256 KiB, MTD device 1) and
# rest.  The guest (powercut-init) loads the environment, then saves for
# ever, every save a fresh value (save n sets c(n mod 3)=n), until the host
# kills QEMU (SIGKILL) at a random moment after the first save began (half
# of the kills within its first 50 ms, so that the save that meets what
# the last cut left is cut too: pc_watched reads the console as QEMU
# writes it); the boots take turns: minor 2 (one open
# per save), minor 3 (one open, one write per save), WriteEnvVar through
# the test client module.  The host keeps the list of every acknowledged
# save (qemu/powercut-lib.sh); the next boot's load, compared whole, must
# be the list of the last save that returned or of the one in flight,
# never an earlier one (a lost save), never anything else, never none.
# envctl on the board must list the same; one that did not run fails.
#
#   qemu/arm/powercut.sh CUTS
#
# Needs (environment): KOUT, the kernel folder of build-kernel.sh; IR_BASE,
# the suite's initramfs tree (its /suite is reused, its /init replaced).
# Optional: POWERCUT_SEED (random seed), POWERCUT_MAXDELAY (seconds after
# the first save starts, default 3; half the kills come in its first
# 50 ms), OUT (work folder), POWERCUT_JOBS
# (independent chains of boots run side by side, each on its own flash
# file, the cuts shared out among them; default 1).
# Prints one PASS/FAIL line per boot, a NOTE with the figures, last a line
# "FIGURES powercut: N cuts (...): old N, new N, lost N, ...", and exits non-zero
# when an acknowledged save was lost, a load was wrong, a save failed or
# envctl listed otherwise or did not run.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
. "$here/../powercut-lib.sh"
CUTS=${1:-12}
: "${KOUT:?set KOUT}" "${IR_BASE:?set IR_BASE}"
KREL=$(sed -n 's/^#define UTS_RELEASE "\(.*\)"$/\1/p' "$KOUT/linux/include/generated/utsrelease.h")

# figures CUTS INFLIGHT TORN ERASED OLD NEW LOST ERRORS SINGLE BULK EXPORT
# WRONG ENVCTL IN1 IN2 IN3 IN4PLUS BETWEEN: the closing lines.
figures() {
	echo "NOTE powercut: $1 cuts ($9 through minor 2, ${10} through minor 3, ${11} through WriteEnvVar):" \
		"a save in flight at $2 of them; $3 left a torn copy, $4 an erased block and no torn one;" \
		"loaded after a cut, the whole list: of the last acknowledged save $5, of the save in flight $6," \
		"of an earlier save (acknowledged saves lost) $7, of no save (wrong) ${12}; envctl differing or not run ${13}"
	echo "NOTE powercut: the cut met the boot's save 1 ${14} times, save 2 ${15}, save 3 ${16}, a later one ${17}, none (between saves) ${18}"
	echo "POWERCUT-SUM $*"
	echo "FIGURES powercut: $1 cuts (NOR, 4 x 256 KiB blocks, $KREL; whole list compared; ${14} in a boot's first save): old $5, new $6, lost $7, wrong ${12}, failed saves $8, envctl differing or not run ${13}"
}
OUT=${POWERCUT_DIR:-${OUT:-$ARM_BUILD/qemu-armv5}/powercut}
SEED=${POWERCUT_SEED:-$(date +%s)}
MAXDELAY=${POWERCUT_MAXDELAY:-3}
PARTS=${POWERCUT_JOBS:-1}
TAG=powercut${POWERCUT_PART:+-$POWERCUT_PART}
RANDOM=$SEED
rm -rf "$OUT"
mkdir -p "$OUT/logs"

# Several chains: this script once per chain, then the figures summed.
if [ "$PARTS" -gt 1 ] && [ -z "${POWERCUT_PART:-}" ]; then
	start=$(date +%s)
	for j in $(seq 1 "$PARTS"); do
		n=$((CUTS / PARTS + (j <= CUTS % PARTS ? 1 : 0)))
		[ $n -gt 0 ] || continue
		POWERCUT_PART=$j POWERCUT_DIR=$OUT/part-$j POWERCUT_SEED=$((SEED + j)) "$0" $n >"$OUT/part-$j.log" 2>&1 &
	done
	wait
	sum=(0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0)
	rc=0
	for log in "$OUT"/part-*.log; do
		grep -E '^(PASS|FAIL|NOTE|    )' "$log"
		fig=$(grep -E "^POWERCUT-SUM " "$log" | tail -1)
		if [ -z "$fig" ]; then
			echo "FAIL $TAG: chain $(basename "$log" .log) stopped without figures; last lines:"
			tail -n 20 "$log" | sed 's/^/    | /'
			rc=1; continue
		fi
		read -r -a v <<<"${fig#POWERCUT-SUM }"
		for k in "${!sum[@]}"; do sum[$k]=$((sum[k] + v[k])); done
	done
	echo "NOTE powercut: $PARTS chains in $(($(date +%s) - start)) s (seeds $((SEED + 1)) to $((SEED + PARTS)))"
	figures "${sum[@]}"
	[ $rc -eq 0 ] && [ "${sum[6]}" -eq 0 ] && [ "${sum[7]}" -eq 0 ] && [ "${sum[11]}" -eq 0 ] && [ "${sum[12]}" -eq 0 ]
	exit
fi

# The initramfs: the suite's, with this run's /init and saving loop.
cp -a "$IR_BASE" "$OUT/ir"
cp "$here/powercut-init" "$OUT/ir/init"
${ARM_CROSS}gcc -static -O2 -Wall -Wextra -Werror -o "$OUT/ir/suite/bin/pcsave" "$here/pcsave.c" ||
	{ echo "FAIL $TAG: pcsave does not build"; exit 1; }
chmod 755 "$OUT/ir/init"
(cd "$OUT/ir" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) | gzip -1 >"$OUT/initramfs.cpio.gz"

# The flash: erased, with a first copy (sequence 1) at the start of the env
# partition.  PAD makes the copy big enough that corruption anywhere in it
# changes the listing.
FLASH=$OUT/flash.img
PAD=$(head -c 3000 /dev/zero | tr '\0' 'x')
PC_STATIC="board=versatilepb
bootcmd=bootm 0x34040000
bootargs=console=ttyAMA0 root=/dev/mtdblock2
pad=$PAD"
python3 - "$FLASH" "$(pc_list 0)" <<'PY'
import sys, zlib
path, lines = sys.argv[1], sys.argv[2]
flash = bytearray(b'\xff' * (64 << 20))
data = b''.join(e.encode() + b'\0' for e in lines.split('\n')) + b'\0'
assert len(data) <= 16379
img = bytearray(16384)
img[4] = 1
img[5:5 + len(data)] = data
img[0:4] = (zlib.crc32(bytes(img[5:])) & 0xffffffff).to_bytes(4, 'little')
flash[256 << 10:(256 << 10) + 16384] = img
open(path, 'wb').write(flash)
PY

# blocks: what the cut left in each block of the env partition (pc_blocks:
# seqN for a valid copy, erased, or torn).
blocks() { pc_blocks "$FLASH" $((256 << 10)) $((256 << 10)) 4 16384 16384 0; }

# boot LOG MODE [DELAY]: QEMU in the background on the flash file, killed
# DELAY seconds after the first save's announcement (pc_watched); sets
# QPID.
boot() {
	QEMU_AUDIO_DRV=none pc_watched "$1" "${3:+POWERCUT-SAVING }" "${3:-0}" qemu-system-arm -accel tcg -M versatilepb -m "$ARM_QEMU_MEM" \
		-nodefaults -no-reboot -display none -monitor none -serial stdio \
		-drive if=pflash,format=raw,file="$FLASH" \
		-kernel "$KOUT/zImage" -dtb "$KOUT/versatile-pb.dtb" -initrd "$OUT/initramfs.cpio.gz" \
		-append "console=ttyAMA0 loglevel=5 printk.time=0 printk.devkmsg=on panic=-1 oops=panic mtdparts=34000000.flash:256k(boot),1m(env),-(rest) powercut=$2" &
	QPID=$!
}

# check_load LOG I: the list loaded by boot I is, whole, the list of the
# last acknowledged save or of the one in flight; envctl listed the same.
old=0 new= aftercut=0
outcome_old=0 outcome_new=0 inflight=0 lost=0 wrong=0 torn=0 erased=0 envctl_bad=0
in1=0 in2=0 in3=0 in4plus=0 between=0
check_load() {
	local line
	line=$(tr -d '\r' <"$1" | grep -oE 'POWERCUT-LOADED .*' | head -1)
	if [ -z "$line" ]; then
		echo "FAIL $TAG: boot $2 loaded nothing; last lines of $1:"
		tr -d '\r' <"$1" | tail -n 20 | sed 's/^/    | /'
		wrong=$((wrong + 1)); return 1
	fi
	pc_classify "$line" "$old" "$new"
	case $pc_what in
	old) outcome_old=$((outcome_old + aftercut)) ;;
	new) outcome_new=$((outcome_new + aftercut)) ;;
	older*)
		echo "FAIL $TAG: boot $2 loaded the whole list of save ${pc_what#older }: $((old - ${pc_what#older })) acknowledged saves lost (the last acknowledged save $old, in flight ${new:-none})"
		lost=$((lost + 1)) ;;
	*)
		echo "FAIL $TAG: boot $2 loaded a list that no save made (the last acknowledged save $old, in flight ${new:-none}): $line"
		wrong=$((wrong + 1)) ;;
	esac
	if [ "$pc_what" != old ] && [ "$pc_what" != new ]; then
		tr -d '\r' <"$1" | grep -E 'POWERCUT|env|read_env' | tail -n 20 | sed 's/^/    | /'
		return 1
	fi
	echo "PASS $TAG: boot $2 loads the $pc_what list whole (save $pc_counter; acknowledged $old, in flight ${new:-none})"
	pc_envctl "$1" "$pc_loaded"
	case $pc_envctl in
	ok) echo "PASS $TAG: boot $2: envctl on the board lists the same" ;;
	missing) echo "FAIL $TAG: boot $2: the envctl cross-check did not run"; envctl_bad=$((envctl_bad + 1)) ;;
	*) echo "FAIL $TAG: boot $2: envctl on the board lists something else: $pc_envctl_line"; envctl_bad=$((envctl_bad + 1)) ;;
	esac
	old=$pc_counter new=
}

errors=0 n_single=0 n_bulk=0 n_export=0
start=$(date +%s)
for i in $(seq 1 "$CUTS"); do
	log=$OUT/logs/boot-$i.log
	: >"$log"
	case $(((i + ${POWERCUT_PART:-0}) % 3)) in
	1) mode=single; n_single=$((n_single + 1)) ;;
	2) mode=bulk; n_bulk=$((n_bulk + 1)) ;;
	0) mode=export; n_export=$((n_export + 1)) ;;
	esac
	# The kill's moment, from the first save's announcement: half of them
	# within 50 ms (a save here takes 10 to 20), so that the save that meets
	# the copy the last kill tore is cut too.
	delay=$(pc_kill_delay "$MAXDELAY" 50)
	boot "$log" $mode "$delay"
	if ! pc_wait_for "$log" 'POWERCUT-SAVING ' 300; then
		kill -9 $QPID 2>/dev/null; wait $QPID 2>/dev/null
		check_load "$log" $i
		echo "FAIL $TAG: boot $i never started saving; last lines of $log:"
		tr -d '\r' <"$log" | tail -n 20 | sed 's/^/    | /'
		errors=$((errors + 1))
		break
	fi
	check_load "$log" $i || { kill -9 $QPID 2>/dev/null; wait $QPID 2>/dev/null; break; }
	pc_gone $((MAXDELAY + 30)) || echo "FAIL $TAG: boot $i: the kill after $delay s never came"
	kill -9 $QPID 2>/dev/null
	wait $QPID 2>/dev/null
	aftercut=1
	saved=$(tr -d '\r' <"$log" | grep -oE 'POWERCUT-SAVED [0-9]+' | tail -1 | cut -d' ' -f2)
	saving=$(tr -d '\r' <"$log" | grep -oE 'POWERCUT-SAVING [0-9]+' | tail -1 | cut -d' ' -f2)
	failedsaves=$(tr -d '\r' <"$log" | grep -c 'POWERCUT-FAILED' || true)
	errs=$(tr -d '\r' <"$log" | grep -E 'POWERCUT-ERROR' || true)
	if [ -n "$errs" ] || [ "$failedsaves" -gt 0 ]; then
		echo "FAIL $TAG: boot $i: $errs $(tr -d '\r' <"$log" | grep -m1 'POWERCUT-FAILED')"
		errors=$((errors + 1))
	fi
	[ -n "$saved" ] && old=$saved
	if [ -n "$saving" ] && [ "$saving" != "$saved" ]; then
		new=$saving; inflight=$((inflight + 1))
	fi
	at=$(pc_save_at "$log")
	case $(pc_save_bucket "$at") in
	in1) in1=$((in1 + 1)) ;; in2) in2=$((in2 + 1)) ;; in3) in3=$((in3 + 1)) ;;
	in4plus) in4plus=$((in4plus + 1)) ;; *) between=$((between + 1)) ;;
	esac
	left=$(blocks)
	case " $left " in *" torn "*) torn=$((torn + 1)) ;; *" erased "*) erased=$((erased + 1)) ;; esac
	echo "NOTE $TAG: cut $i ($mode) after ${delay} s, $at of the boot: acknowledged up to ${saved:-none}, in flight: ${new:-none}; env blocks: $left"
done

# The last boot only loads.
log=$OUT/logs/boot-final.log
: >"$log"
boot "$log" check
pc_wait_for "$log" 'POWERCUT-DONE' 300
kill -9 $QPID 2>/dev/null; wait $QPID 2>/dev/null
check_load "$log" final

cuts=$(ls "$OUT"/logs/boot-[0-9]*.log 2>/dev/null | wc -l)
echo "NOTE $TAG: $cuts cuts in $(($(date +%s) - start)) s (seed $SEED)"
figures $cuts $inflight $torn $erased $outcome_old $outcome_new $lost $errors $n_single $n_bulk $n_export \
	$wrong $envctl_bad $in1 $in2 $in3 $in4plus $between
[ $lost -eq 0 ] && [ $errors -eq 0 ] && [ $wrong -eq 0 ] && [ $envctl_bad -eq 0 ]
