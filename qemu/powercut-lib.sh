# shellcheck shell=bash
# What the power-cut runs share (sourced by qemu/arm/powercut.sh, NOR, and
# qemu/nand/powercut.sh, NAND): the list every save edits and the host's
# record of it, the whole-list classifier of a boot's load, the block
# classifier of the flash file, the kill's moment, and how far a boot's
# saves got.
#
# The caller sets PC_STATIC (the fixed lines of the environment, one per
# line).  Every save writes a fresh value: save n sets c(n mod 3)=n (the
# guest's saving loop, qemu/arm/pcsave.c, does the same), so the list of
# every save differs from every other in a name a lost save would show,
# whichever one it was; the provisioned list (save 0) holds c0=0 c1=0 c2=0.

pc_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PC_NAMES=3

# pc_list N: the listing (minor 1, one name=value a line) after save N:
# the fixed lines, then the counters, a name set by a save moved to the end
# (the editor deletes a name and appends it).
pc_list() {
	local n=$1 k m
	printf '%s\n' "$PC_STATIC"
	for k in $(seq 0 $((PC_NAMES - 1))); do
		m=$((n - ((n - k) % PC_NAMES + PC_NAMES) % PC_NAMES))
		[ "$m" -ge 1 ] || m=0
		echo "$m $k"
	done | sort -n -k1,1 -k2,2 | while read -r m k; do echo "c$k=$m"; done
}
pc_md5() { pc_list "$1" | md5sum | cut -d' ' -f1; }

# pc_classify LINE OLD NEW: the load a boot reported ("POWERCUT-LOADED
# rc=R len=L md5=M counter=C") against the host's record: the list of the
# last acknowledged save OLD, or of the save NEW in flight at the cut (empty
# for none).  Sets pc_what to old, new, "older M" (the whole list of an
# earlier acknowledged save M: OLD - M acknowledged saves lost) or wrong
# (no list any save made), pc_counter to C and pc_loaded to M.
pc_classify() {
	local rc md5
	read -r _ rc _ md5 pc_counter <<<"$1"
	rc=${rc#rc=} md5=${md5#md5=} pc_counter=${pc_counter#counter=}
	pc_loaded=$md5
	pc_what=wrong
	[ "$rc" = 0 ] || return 0
	if [ "$md5" = "$(pc_md5 "$2")" ]; then pc_what=old; return 0; fi
	if [ -n "$3" ] && [ "$md5" = "$(pc_md5 "$3")" ]; then pc_what=new; return 0; fi
	# An earlier list whole: its save is the largest counter in it.
	case $pc_counter in '' | *[!0-9]*) return 0 ;; esac
	if [ "$pc_counter" -lt "$2" ] && [ "$md5" = "$(pc_md5 "$pc_counter")" ]; then pc_what="older $pc_counter"; fi
}

# pc_blocks FILE FIRST STRIDE COUNT PAGE PAGESTRIDE BADMARK: what each of
# COUNT blocks holds, read raw from the flash file, block b at byte FIRST +
# b * STRIDE, its 16 KiB copy in pages of PAGE data bytes every PAGESTRIDE
# bytes (NAND: 2048 every 2112, the OOB between; NOR: 16384 16384); with
# BADMARK 1 a block whose first OOB byte is not 0xff is "bad".  Prints
# "bad", "erased", "seqN" (a copy whose CRC holds over the raw data) or
# "torn" (neither) per block.
pc_blocks() {
	python3 - "$@" <<'PY'
import sys, zlib
f = open(sys.argv[1], 'rb').read()
first, stride, n, page, pstride, badmark = map(int, sys.argv[2:])
out = []
for b in range(n):
    base = first + b * stride
    if badmark and f[base + page] != 0xff:
        out.append('bad'); continue
    img = b''.join(f[base + p * pstride:base + p * pstride + page] for p in range(16384 // page))
    if img == b'\xff' * 16384:
        out.append('erased')
    elif int.from_bytes(img[0:4], 'little') == zlib.crc32(img[5:]) & 0xffffffff:
        out.append('seq%d' % img[4])
    else:
        out.append('torn')
print(' '.join(out))
PY
}

# pc_kill_delay MAXDELAY EARLY_MS: when a kill comes, in seconds after the
# boot's first save began: half of the kills within its first EARLY_MS
# milliseconds (the first save, the one that meets what the last cut
# left), half anywhere in MAXDELAY seconds.  Uses the caller's RANDOM.
pc_kill_delay() {
	if [ $((RANDOM >> 14)) = 0 ]; then
		printf '0.%03d%03d' $((RANDOM % $2)) $((RANDOM % 1000))
	else
		printf '%d.%03d' $((RANDOM % $1)) $((RANDOM % 1000))
	fi
}

# pc_save_at LOG: which save of the boot the cut met: "save K" (the K-th
# save of the boot was in flight: announced, not returned) or "after K"
# (between saves, K returned).
pc_save_at() {
	local saving saved
	saving=$(tr -d '\r' <"$1" | grep -c 'POWERCUT-SAVING ')
	saved=$(tr -d '\r' <"$1" | grep -cE 'POWERCUT-(SAVED|FAILED) ')
	if [ "$saving" -gt "$saved" ]; then echo "save $saving"; else echo "after $saved"; fi
}
# pc_save_bucket "save K" | "after K": the figure's bucket (1, 2, 3, 4+ or
# between).
pc_save_bucket() {
	case $1 in
	"save "[123]) echo "in${1#save }" ;;
	save*) echo in4plus ;;
	*) echo between ;;
	esac
}

# pc_envctl LOG MD5: the board's envctl, run over the partition before
# env.ko is loaded, against the module's load (MD5 its listing).  Sets
# pc_envctl to ok (status 0, the same listing), "same N" (the same listing,
# status N: a block could not be read, say), missing (no line: the
# cross-check did not run, which fails the run as a wrong listing does) or
# "differs" (another listing), and pc_envctl_line to the guest's line.
pc_envctl() {
	local rc md5
	pc_envctl_line=$(tr -d '\r' <"$1" | grep -oE 'POWERCUT-ENVCTL .*' | head -1)
	read -r _ rc md5 _ <<<"$pc_envctl_line"
	rc=${rc#rc=} md5=${md5#md5=}
	if [ -z "$pc_envctl_line" ]; then pc_envctl=missing
	elif [ "$md5" != "$2" ]; then pc_envctl=differs
	elif [ "$rc" = 0 ]; then pc_envctl=ok
	else pc_envctl="same $rc"; fi
}

# pc_wait_for LOG PATTERN SECONDS: until a line of LOG matches or QEMU
# ($QPID) is gone.
pc_wait_for() {
	local t=0
	while [ $t -lt $(($3 * 20)) ]; do
		tr -d '\r' <"$1" | grep -qE "$2" && return 0
		kill -0 "$QPID" 2>/dev/null || { tr -d '\r' <"$1" | grep -qE "$2"; return; }
		sleep 0.05
		t=$((t + 1))
	done
	return 1
}
# pc_gone SECONDS: QEMU ($QPID) ends by itself within SECONDS.
pc_gone() {
	local t=0
	while kill -0 "$QPID" 2>/dev/null && [ $t -lt $(($1 * 20)) ]; do sleep 0.05; t=$((t + 1)); done
	! kill -0 "$QPID" 2>/dev/null
}

# pc_watched LOG PATTERN DELAY COMMAND...: runs COMMAND (QEMU) with its
# output (the guest's console) written to LOG as it comes, and kills it
# (SIGKILL) DELAY seconds after its output first holds PATTERN (no kill for
# an empty PATTERN).  The console is read as QEMU writes it, so the kill
# comes within a fraction of a millisecond of the delay: a kill can be
# aimed into the first save of a boot, which on these flashes takes a few
# milliseconds, far less than a poll of the log can see.  Run it in the
# background; a SIGTERM to it kills COMMAND, and COMMAND dies with it.
# Exits 137 when it made the kill, else 0 (1 when COMMAND failed).
pc_watched() {
	python3 -c '
import ctypes, os, select, signal, subprocess, sys, time
log, pattern, delay = sys.argv[1], sys.argv[2].encode(), float(sys.argv[3])
libc = ctypes.CDLL(None, use_errno=True)
def child():
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG: no QEMU outlives this
p = subprocess.Popen(sys.argv[4:], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                     stderr=subprocess.STDOUT, preexec_fn=child)
signal.signal(signal.SIGTERM, lambda *a: (p.kill(), p.wait(), sys.exit(137)))
out = open(log, "ab", buffering=0)
seen, deadline, tail, killed = not pattern, None, b"", False
fd = p.stdout.fileno()
while True:
    timeout = None if deadline is None else max(0.0, deadline - time.monotonic())
    r, _, _ = select.select([fd], [], [], timeout)
    if not r:
        p.kill(); killed = True; break
    data = os.read(fd, 65536)
    if not data:
        break
    out.write(data)
    if not seen:
        tail = (tail + data)[-4096:]
        if pattern in tail:
            seen, deadline = True, time.monotonic() + delay
for data in iter(lambda: os.read(fd, 65536), b""):
    out.write(data)
rc = p.wait()
sys.exit(137 if killed else 1 if rc else 0)
' "$@"
}

# pc_gather TAG NAME: every chain's log ($OUT/chain-*.log) shown and its
# PASS and FAIL lines counted into passed and failed; its last "TAG-SUM
# k=v ..." line added into the caller's associative array sum (a chain
# that ended without one fails the run).
pc_gather() {
	local tag=$1 name=$2 log line kv
	for log in "$OUT"/chain-*.log; do
		[ -f "$log" ] || continue
		grep -E '^(PASS|FAIL|NOTE|    )' "$log"
		passed=$((passed + $(grep -c '^PASS' "$log")))
		failed=$((failed + $(grep -c '^FAIL' "$log")))
		line=$(grep "^$tag-SUM" "$log" | tail -1)
		if [ -z "$line" ]; then
			echo "FAIL $name: $(basename "$log" .log) stopped without figures"
			failed=$((failed + 1)); continue
		fi
		for kv in ${line#"$tag"-SUM}; do sum[${kv%%=*}]=$((${sum[${kv%%=*}]:-0} + ${kv#*=})); done
	done
}

# pc_verdict KEY...: the run's last line; it fails when a chain failed a
# check or any KEY of sum (a loss, a wrong list, a refused save) is not 0.
pc_verdict() {
	local k
	for k in "$@"; do
		[ "${sum[$k]:-0}" -eq 0 ] || { failed=$((failed + 1)); break; }
	done
	echo "$passed passed, $failed failed"
	[ "$failed" -eq 0 ]
}

# pc_vmlinux KVER FILE: FILE made from /boot/vmlinuz-KVER, uncompressed (it
# boots through its PVH entry, fast under TCG), unless it is newer already.
pc_vmlinux() {
	local bz=/boot/vmlinuz-$1 out=$2 off
	[ -f "$bz" ] || die "no $bz"
	[ -s "$out" ] && [ ! "$bz" -nt "$out" ] && return 0
	off=$(grep -abo $'\xfd7zXZ\x00' "$bz" | head -n 1 | cut -d: -f1)
	[ -n "$off" ] || die "no xz stream in $bz"
	tail -c +$((off + 1)) "$bz" | xz -dc >"$out.tmp" 2>/dev/null
	file "$out.tmp" | grep -q ELF || die "could not extract vmlinux from $bz"
	mv "$out.tmp" "$out"
}

# pc_x86_kernel [PACKAGE...]: KDIR and KVER of this machine's newest Debian
# 12 x86_64 headers, with what a power-cut run on it needs installed first
# when missing (the headers and image, QEMU, busybox, cpio, and the
# caller's PACKAGEs); needs scripts/need-packages.sh, OUT and die.
pc_x86_kernel() {
	local need=("$@")
	KDIR=$(ls -d /usr/src/linux-headers-6.1.0-*-amd64 2>/dev/null | sort -V | tail -n 1)
	[ -n "$KDIR" ] || need+=(linux-headers-amd64 linux-image-amd64)
	command -v qemu-system-x86_64 >/dev/null || need+=(qemu-system-x86)
	[ -x /bin/busybox ] || need+=(busybox-static)
	command -v cpio >/dev/null || need+=(cpio)
	if [ ${#need[@]} -gt 0 ]; then
		NEED_PACKAGES_LOG=$OUT/apt.log need_packages "${need[@]}" || die "cannot install ${need[*]}"
		KDIR=$(ls -d /usr/src/linux-headers-6.1.0-*-amd64 2>/dev/null | sort -V | tail -n 1)
	fi
	KVER=$(sed -n 's/^#define UTS_RELEASE "\(.*\)"$/\1/p' "$KDIR/include/generated/utsrelease.h")
}
