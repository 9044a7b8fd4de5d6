# Allocation failures inside the kernel: for each use of the module (the
# load, an open of each minor, a read, each kind of write, each exported
# call through the test client) the n-th allocation of the task making it
# fails, for n = 1, 2, ... until the use runs through with no failure.
# Every failed use must end with its documented error, the flash as it
# was (unless a save reported success), the device free for the next
# user; the debugging aids (kmemleak, KASAN, lockdep: after.sh on ARMv5)
# must stay silent.
#
# The allocations that can fail are those of the kmalloc caches (marked
# for failslab's cache filter by the boot's slub_debug=A,kmalloc-*, so
# that kmemleak's own bookkeeping never fails) and of the page allocator
# from order 1 up (a 16 KiB buffer), sleeping ones included.  The n-th
# allocation is set through /proc/thread-self/fail-nth (envt nth); a
# second pass marks the task with make-it-fail for failslab's task filter
# and fails every k-th allocation, so that error paths fail again too.

mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null
FS=/sys/kernel/debug/failslab
FP=/sys/kernel/debug/fail_page_alloc
if [ ! -d $FS ] || [ ! -d $FP ]; then
	case $(uname -r) in
	*-env-armv5) fail "the debug kernel has failslab and fail_page_alloc" ;;
	*) echo "    (this kernel, $(uname -r), has no fault injection: nothing tried)" ;;
	esac
	return 0 2>/dev/null || exit 0
fi
check "the kmalloc caches take part in failslab's cache filter" "1 1" \
	"$(cat /sys/kernel/slab/kmalloc-64/failslab /sys/kernel/slab/kmalloc-4k/failslab 2>&1 | tr '\n' ' ' | sed 's/ $//')"
for d in $FS $FP; do
	echo 0 > $d/probability
	echo 1 > $d/interval
	echo -1 > $d/times
	echo 0 > $d/space
	echo 0 > $d/verbose
	echo N > $d/task-filter
	echo N > $d/ignore-gfp-wait
done
echo Y > $FS/cache-filter
echo N > $FP/ignore-gfp-highmem
echo 1 > $FP/min-order

mtdram_up 512 128
mk_nodes
BASE="a=1 b=2"
LIST='a=1\nb=2\n'
MAXN=300
P=/sys/module/env_client/parameters/cmd

baseline() {
	env_create $BASE >/dev/null 2>&1
	FLASH=$(md5sum </dev/mtd1)
}

total=0
uses=0
failed_uses=0
# Whether each try ends by reading the environment (not while env is out).
READ_AFTER=1
# sweep CASE USE OK-RE ERR-RE [SAVED-RE AFTER]: runs "USE n" for n = 1, 2,
# ... (each output flattened to one line, the fault lines left out) until
# it reports no injected fault.  An outcome matching OK-RE is a use that
# succeeded (it may have survived the fault), ERR-RE a documented failure;
# SAVED-RE (a part of OK-RE) a save that reported success, after which the
# environment must read AFTER, and the flash is put back for the next n.
sweep() {
	c=$1 use=$2 okre=$3 errre=$4 savedre=${5:-} after=${6:-}
	n=1 pts=0 bad=
	while [ $n -le $MAXN ]; do
		raw=$($use $n 2>&1)
		out=$(printf '%s\n' "$raw" | grep -v '^fault = ' | tr '\n' ' ')
		fault=$(printf '%s\n' "$raw" | sed -n 's/^fault = //p' | head -n 1)
		saved=
		if printf '%s' "$out" | grep -qE -- "$okre"; then
			[ -n "$savedre" ] && printf '%s' "$out" | grep -qE -- "$savedre" && saved=1
		elif [ "$fault" != injected ] || ! printf '%s' "$out" | grep -qE -- "$errre"; then
			bad="n=$n: fault $fault: $out"
			break
		fi
		if [ -n "$saved" ]; then
			now=$(cat /dev/env1 2>&1)
			[ "$now" = "$(printf "$after")" ] || { bad="n=$n: saved, then the environment reads: $now"; break; }
			baseline
		else
			[ "$(md5sum </dev/mtd1)" = "$FLASH" ] || { bad="n=$n: the flash changed: $out"; baseline; break; }
			if [ $READ_AFTER = 1 ]; then
				now=$(cat /dev/env1 2>&1)
				[ "$now" = "$(printf "$LIST")" ] || { bad="n=$n: afterwards an open and read gives: $now"; break; }
			fi
		fi
		[ "$fault" = injected ] || break
		pts=$((pts + 1))
		n=$((n + 1))
	done
	[ $n -le $MAXN ] || bad="still failing after $MAXN fault points"
	total=$((total + pts))
	uses=$((uses + 1))
	if [ -z "$bad" ]; then
		pass "$c: $pts fault points, each a documented error with the flash unchanged"
	else
		fail "$c: after $pts fault points"
		echo "    $bad"
		failed_uses=$((failed_uses + 1))
	fi
}

# ---- the load ----
u_load() {
	r=$(envt nth $1 insmod /suite/ko/env.ko)
	echo "$r"
	# A load that failed left nothing behind: no module, no device
	# numbers, the flash driver not held (a new load below finds it all).
	case $r in *"insmod = 0"*) env_unload >/dev/null ;; esac
	grep -q '^env ' /proc/modules && echo "env is still loaded"
	grep -qE '^ *67 ' /proc/devices && echo "major 67 still registered"
	[ -e /sys/class/env ] && echo "the device class env is still registered"
	awk '$1 == "mtdram" && $3 != 0 { print "mtdram still held:", $3 }' /proc/modules
}
baseline
READ_AFTER=0
sweep "module load" u_load 'insmod = 0 $' 'insmod = -(ENOMEM|EBUSY) $'
READ_AFTER=1
env_load >/dev/null
baseline

# ---- opens ----
u_open0() { envt nth $1 io /dev/env0 r; }
u_open1() { envt nth $1 io /dev/env1 r; }
u_open2() { envt nth $1 io /dev/env2 w; }
u_open3() { envt nth $1 io /dev/env3 w; }
sweep "open of minor 0" u_open0 '^open = -ENODEV $' '^open = -ENOMEM $'
sweep "open of minor 1" u_open1 '^open = 0 close = 0 $' '^open = -ENOMEM $'
sweep "open of minor 2" u_open2 '^open = 0 close = 0 $' '^open = -ENOMEM $'
sweep "open of minor 3" u_open3 '^open = 0 close = 0 $' '^open = -ENOMEM $'

# ---- a read, the writes ----
u_read() { envt io /dev/env1 r nth:$1 r:4096; }
sweep "read of minor 1" u_read '^open = 0 read 4096 = 8 data=a=1\\nb=2\\n close = 0 $' \
	'^open = 0 read 4096 = -ENOMEM close = 0 $'
u_single() { envt io /dev/env2 w nth:$1 'w:c=3\n'; }
sweep "write of one line to minor 2" u_single '^open = 0 write 4 = 4 close = 0 $' \
	'^open = 0 write 4 = -ENOMEM close = 0 $' 'write 4 = 4' 'a=1\nb=2\nc=3'
u_bulk() { envt io /dev/env3 w nth:$1 'w:a=5\nc=3\nd=4\n'; }
sweep "bulk write of three lines to minor 3" u_bulk '^open = 0 write 12 = 12 close = 0 $' \
	'^open = 0 write 12 = -ENOMEM close = 0 $' 'write 12 = 12' 'b=2\na=5\nc=3\nd=4'
setdbg 3
sweep "bulk write at debug_level 3 (the save reads its block back)" u_bulk \
	'^open = 0 write 12 = 12 close = 0 $' '^open = 0 write 12 = -ENOMEM close = 0 $' \
	'write 12 = 12' 'b=2\na=5\nc=3\nd=4'
setdbg 0
klog_mark

# ---- the exported calls, through the client ----
check "the client module loads" "insmod = 0" "$(envt insmod /suite/ko/env_client.ko)"
# The client's answer to the last command; "bad command" when the write of
# the command failed before the call was made.
u_call() { echo reset >$P; envt io $P w nth:$1 "w:$2"; cat $P; }
u_readenv() { u_call $1 'readenv 100'; }
u_readvar() { u_call $1 'readvar b 16'; }
u_writevar() { u_call $1 'writevar c=3'; }
sweep "ReadEnv" u_readenv '= 11 close = 0 ret=8 data=a=1\\nb=2\\n guard=ok $' \
	'= (11|-ENOMEM) close = 0 (ret=-1 data= guard=ok|nomem|bad command) $'
sweep "ReadEnvVar" u_readvar '= 12 close = 0 ret=0 value=2 guard=ok $' \
	'= (12|-ENOMEM) close = 0 (ret=-1 value= guard=ok|nomem|bad command) $'
sweep "WriteEnvVar" u_writevar '= 12 close = 0 ret=0 text=same $' \
	'= (12|-ENOMEM) close = 0 (ret=-1 text=same|ret=-12 text=same|nomem|bad command) $' \
	'ret=0 text=same' 'a=1\nb=2\nc=3'

sweep_figure="$total fault points over $uses uses ($failed_uses failed)"

# ---- every k-th allocation of the marked task fails ----
# failslab's task filter with make-it-fail (envt nth -1 marks the task for
# the call); with an interval of k, the allocations of an error path fail
# again as well.  The outcomes are the same documented ones.
TIMES=1000000
for d in $FS $FP; do
	echo Y > $d/task-filter
	echo 100 > $d/probability
	echo $TIMES > $d/times
done
k=1
while [ $k -le 4 ]; do
	echo $k > $FS/interval
	echo $k > $FP/interval
	for use in u_open1 u_single u_bulk u_writevar u_readenv; do
		raw=$($use -1 2>&1)
		out=$(printf '%s\n' "$raw" | tr '\n' ' ')
		case $use in
		u_open1) re='^open = (0 close = 0|-ENOMEM) $' ;;
		u_single) re='^open = (0 write 4 = (4|-ENOMEM) close = 0|-ENOMEM) $' ;;
		u_bulk) re='^open = (0 write 12 = (12|-ENOMEM) close = 0|-ENOMEM) $' ;;
		u_writevar) re='= (12|-ENOMEM) close = 0 (ret=0 text=same|ret=-1 text=same|ret=-12 text=same|nomem|bad command) $' ;;
		u_readenv) re='= (11|-ENOMEM) close = 0 (ret=8 data=a=1\\nb=2\\n guard=ok|ret=-1 data= guard=ok|nomem|bad command) $' ;;
		esac
		check "interval $k, the task marked (make-it-fail): $use ends with a documented result" "" \
			"$(printf '%s' "$out" | grep -vE -- "$re")"
		baseline
	done
	k=$((k + 1))
done
marked=$((2 * TIMES - $(cat $FS/times) - $(cat $FP/times)))
for d in $FS $FP; do
	echo 0 > $d/probability
	echo N > $d/task-filter
	echo -1 > $d/times
done
check "the marked tasks saw failures" "yes" "$([ $marked -gt 0 ] && echo yes)"
echo "FIGURES faults: $sweep_figure, n-th allocation of the task (fail-nth); then $marked failures injected at intervals 1 to 4 (make-it-fail, task filter); kmalloc caches and pages of order >= 1; $(uname -r), mtdram 4 x 128 KiB"
check "afterwards the environment reads as provisioned" "$(printf "$LIST")" "$(cat /dev/env1)"

check "the client unloads" "rmmod = 0" "$(envt rmmod env_client)"
klog_sane "no kernel warnings"
