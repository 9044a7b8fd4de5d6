# shellcheck shell=bash
# What the real-kernel suite drivers share (sourced by qemu/run-suite.sh,
# qemu/arm/run-arm-suite.sh and, for the guest helper, qemu/nand/powercut.sh):
# building the guest helper, booting the scenarios a few at a time, and
# reading each boot's log into the counts.
#
# suite_boots and suite_results use the caller's OUT (work folder), JOBS (boots at a time),
# passed and failed (the counts) and FIGURES (the file that collects the
# FIGURES lines).

suite_root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# suite_scenarios: every scenario of qemu/guest/scenarios, by name, into the
# array scenarios; "timing" (a measurement, no check of its own speed) only
# where a runner adds it (suite_timing), a medium's own scenario only on its
# rows (suite_set).
suite_scenarios() {
	local f n
	scenarios=()
	for f in "$suite_root"/guest/scenarios/*.sh; do
		n=$(basename "$f" .sh)
		case " timing $suite_media_own " in *" $n "*) continue ;; esac
		scenarios+=("$n")
	done
}

# suite_medium_own MEDIUM: the scenarios of MEDIUM (the last column of
# qemu/targets.txt) alone, which its rows add to any set; suite_media_own
# lists those of every medium.
suite_media_own="block2mtd ubi small"
suite_medium_own() {
	case $1 in
	block2mtd-*) echo block2mtd ;;
	gluebi) echo ubi ;;
	nand4k|nand512k) echo small ;;
	esac
}

# suite_medium_skips MEDIUM: the scenarios a row on MEDIUM leaves out of its
# set: those whose faults the medium cannot show (nandsim's bad blocks, bit
# flips and ECC), whose layout is nandsim's (mtd1 and its neighbours by
# number), or that test other flash of their own (mtdram) and so tell
# nothing about the medium.
suite_medium_skips() {
	case $1 in
	block2mtd-*|gluebi) echo start bitflips board contention devnodes envctl faults flash mtdram partition timing ;;
	mtdram64k) echo bitflips board devnodes envctl faults flash partition timing ;;
	esac
}

# suite_set SET MEDIUM: the scenarios of a row's set (full, short or a
# list joined by commas) on MEDIUM, into the array scenarios.
suite_set() {
	local s skip keep=()
	case $1 in
	full) suite_scenarios ;;
	short) scenarios=(start read write exports log nvmem) ;;
	*) IFS=, read -ra scenarios <<<"$1" ;;
	esac
	# shellcheck disable=SC2207 # names without blanks
	scenarios+=($(suite_medium_own "$2"))
	skip=" $(suite_medium_skips "$2") "
	for s in "${scenarios[@]}"; do
		case $skip in *" $s "*) ;; *) keep+=("$s") ;; esac
	done
	scenarios=("${keep[@]}")
}

# medium_disk FILE: the virtio disk of a block2mtd medium (T_MEDIUM,
# block2mtd-D-Nk) as a raw file: 12 erase blocks of N KiB, erased (0xff),
# the whole disk (D = vda), or its first partition (D = vda1) from 1 MiB
# on in an MS-DOS partition table.
medium_disk() {
	local m=${T_MEDIUM#block2mtd-} dev es
	dev=${m%-*}
	es=${m##*-}
	es=$((${es%k} * 1024))
	python3 - "$1" "$dev" "$es" <<'PY'
import struct, sys
path, dev, es = sys.argv[1], sys.argv[2], int(sys.argv[3])
part = b"\xff" * (12 * es)
if dev == "vda":
    disk = part
else:
    first, count = 2048, len(part) // 512
    mbr = bytearray(512)
    mbr[446:462] = struct.pack("<B3sB3sII", 0, b"\0\0\0", 0xda, b"\0\0\0", first, count)
    mbr[510:512] = b"\x55\xaa"
    disk = bytes(mbr) + bytes(first * 512 - 512) + part
with open(path, "wb") as f:
    f.write(disk)
PY
}

# suite_timing IR: the settings of the timing scenario into the initramfs
# folder IR, those given: ENV_TIMING_REPS (pairs, default 11),
# ENV_TIMING_REPS_LARGE (pairs at 248 blocks, default 5), ENV_TIMING_TRACE=1
# (an ftrace look at one load and one save where the kernel has the tracer).
suite_timing() {
	: >"$1/suite/timing.conf"
	[ "${ENV_TIMING_TRACE:-}" != 1 ] || echo "TIMING_TRACE=1" >>"$1/suite/timing.conf"
	[ -z "${ENV_TIMING_REPS:-}" ] || echo "TIMING_REPS=$((ENV_TIMING_REPS))" >>"$1/suite/timing.conf"
	[ -z "${ENV_TIMING_REPS_LARGE:-}" ] || echo "TIMING_REPS_LARGE=$((ENV_TIMING_REPS_LARGE))" >>"$1/suite/timing.conf"
}

# suite_logs: LOGS (a log per boot) and FIGURES under $OUT, emptied.
suite_logs() {
	# shellcheck disable=SC2034 # the caller's
	LOGS=$OUT/logs FIGURES=$OUT/figures.txt
	rm -rf "$LOGS" "$FIGURES"
	mkdir -p "$LOGS"
}

# suite_envt CC OUT: builds the guest helper (qemu/tools: envt.c, its
# image and its timed commands) as one static binary OUT with the compiler CC.
suite_envt() {
	"$1" -static -O2 -Wall -Wextra -Werror -o "$2" "$suite_root/tools/envt.c" "$suite_root/tools/image.c" \
		"$suite_root/tools/timing.c"
}

# suite_boots BOOT NAME...: runs "BOOT NAME" for every NAME in the
# background, JOBS at a time, waits for all and says how long they took.
suite_boots() {
	local boot=$1 s running=0 start
	shift
	start=$(date +%s)
	for s in "$@"; do
		"$boot" "$s" &
		running=$((running + 1))
		if [ $running -ge "$JOBS" ]; then
			wait -n || true
			running=$((running - 1))
		fi
	done
	wait || true
	echo "== boots took $(($(date +%s) - start)) s" >&2
}

# suite_results LOG NAME [MARK...]: one boot's results.  Prints its PASS and
# FAIL lines (with the NOTE and indented detail lines) and counts them into
# passed and failed, appends its FIGURES lines to $FIGURES.  A log without
# the line "ENVTEST-END NAME" (the scenario ran to its end), or without
# "MARK NAME" for a MARK given (a step after it, such as the ARMv5 checks),
# is a boot that did not finish: one failure more, with the log's last
# lines.
suite_results() {
	local log=$1 name=$2 mark line
	shift 2
	tr -d '\r' <"$log" >"$log.txt"
	while IFS= read -r line; do
		case $line in
		"PASS "*) passed=$((passed + 1)); echo "$line" ;;
		"FAIL "*) failed=$((failed + 1)); echo "$line" ;;
		"NOTE "*|"    "*) echo "$line" ;;
		"FIGURES "*) echo "$line" >>"$FIGURES" ;;
		esac
	done <"$log.txt"
	for mark in ENVTEST-END "$@"; do
		if ! grep -q "^$mark $name\$" "$log.txt"; then
			failed=$((failed + 1))
			echo "FAIL $name: the guest did not finish (crash or timeout); last lines of $log:"
			tail -n 25 "$log.txt" | sed 's/^/    | /'
			break
		fi
	done
	rm -f "$log.txt"
}

# suite_log_table LOG...: every module line of each boot's kernel log (the
# ENVLOG lines qemu/guest/init prints) is a row of the log table; a PASS or
# FAIL a log, counted into passed and failed.
suite_log_table() {
	local table line
	table=$(python3 "$suite_root/../tests/log_table.py" dmesg "$@" 2>&1)
	case $table in *" passed, "*" failed") ;; *) table="$table
FAIL the log table check did not run" ;; esac
	while IFS= read -r line; do
		case $line in
		"PASS "*) passed=$((passed + 1)); echo "$line" ;;
		"FAIL "*) failed=$((failed + 1)); echo "$line" ;;
		"    "*) echo "$line" ;;
		esac
	done <<<"$table"
}
