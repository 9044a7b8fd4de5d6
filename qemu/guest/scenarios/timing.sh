# The module's own time beside the flash's, in pairs side by side in this
# boot (envt timeload, timesave): the load of an open of minor 1 read to
# its end (cat) against mtdchar reading the same blocks (one 16 KiB read
# per good block, then the chosen one again), and one save through minor
# 2 against the flash's own erase of one block and write of one 16 KiB
# copy.  On nandsim at the typical timings of a 2 KiB-page SLC NAND and on
# mtdram (RAM: what the module adds to a flash that costs nothing), for
# 2, 12 and 248 good blocks of 128 KiB, at the default debug_level, each
# on a provisioned partition (one copy, every other block erased) and
# after the ring came round (every block a copy).
#
# The cases check what was measured: the partition's geometry, every
# save taken and the whole list after each one the list before with its
# edit (envt timesave compares it), every block a copy where the ring
# came round.  The ratios are NOTE and FIGURES lines: a figure, never a
# pass or a failure (the machine may be busy).
#
# Pairs per measurement: TIMING_REPS (default 11; 5 for 248 blocks,
# TIMING_REPS_LARGE) from /suite/timing.conf when the runner writes one.

mk_nodes
TIMING_REPS=11
TIMING_REPS_LARGE=5
[ -f /suite/timing.conf ] && . /suite/timing.conf

# Samsung K9F1G08U0B (1 Gbit SLC, 2 KiB pages, 64 pages a block) typical
# values: tR 25 us (page to register), tPROG 200 us, tBERS 1.5 ms (nandsim
# takes whole milliseconds: 1, so the flash's own save is the shorter and
# the ratio the stricter), tRC = tWC = 25 ns a byte.  nandsim busy-waits
# them on every page read, program and erase.
NAND_TIMING="do_delays=1 access_delay=25 programm_delay=200 erase_delay=1 input_cycle=25 output_cycle=25"

BOARD_ENV="baudrate=115200 bootdelay=3 stdin=serial stdout=serial stderr=serial
ethaddr=02:00:5e:10:00:01 ipaddr=192.168.1.50 serverip=192.168.1.1 netmask=255.255.255.0
gatewayip=192.168.1.1 loadaddr=0x00800000 bootfile=uImage"

ms() { awk -v ns="$1" 'BEGIN { printf "%.2f ms", ns / 1e6 }'; }
field() { echo "$2" | tail -n 1 | tr ' ' '\n' | sed -n "s/^$1=//p"; }

# valid_copies: the blocks of mtd1 that hold a copy (envctl's scan).
valid_copies() { envctl --device /dev/mtd1 scan | awk '$1 ~ /^[0-9]+$/ && $3 == "valid"' | wc -l; }
chosen_block() { envctl --device /dev/mtd1 scan | sed -n 's/^a load chooses block \([0-9]*\) .*/\1/p'; }

# timed TAG STATE KIND OUTPUT: the result of a timed command as a NOTE;
# its ratio into the figures (/tmp/fig.FLASH.KIND.STATE, one line a
# geometry), its medians into T_MODULE and T_FLASH.
timed() {
	last=$(echo "$4" | tail -n 1)
	case $last in
	"$3 "*) pass "$1, $(label $2): $3 timed ($(field pairs "$4") pairs)" ;;
	*) fail "$1, $(label $2): $3 timed"; echo "$4" | tail -n 12 | detail; T_MODULE=0 T_FLASH=0; return 1 ;;
	esac
	r=$(field ratio "$4")
	T_MODULE=$(field module "$4")
	T_FLASH=$(field flash "$4")
	if [ "$3" = load ]; then
		echo "NOTE $SCEN: $1, $(label $2): load ${r}x the flash's reads (module $(ms $T_MODULE), of it the open $(ms $(field open "$4")); mtdchar $(ms $T_FLASH); medians)"
	else
		echo "NOTE $SCEN: $1, $(label $2): save ${r}x the flash's erase and write (module $(ms $T_MODULE), flash $(ms $T_FLASH); medians)"
	fi
	echo "$r" >>/tmp/fig.$FLASH.$3.$2
}
label() { case $1 in one) echo "one copy" ;; full) echo "every block a copy" ;; esac; }
us() { awk -v ns="$1" -v d="$2" 'BEGIN { printf "%.0f us", ns / d / 1e3 }'; }

# trace_look TAG: one load (cat of minor 1) and one save (a line to minor
# 2) under ftrace's function_graph tracer, only the module's calls named
# below traced: NOTE lines with each call's count and time (inclusive of
# the traced calls inside it).  The tracer's own cost falls on every
# traced call, so the times are a look, not the figures.
TRACED="env_linux_open env_linux_write env_linux_release read_env save_env set_env ring_save
env_judge_block crc32 env_mtd_read env_mtd_write env_mtd_erase env_mtd_block_isbad env_kmalloc env_kfree
env_copy_from_user env_printk"
trace_look() {
	T=/sys/kernel/tracing
	[ -e $T/current_tracer ] || mount -t tracefs nodev $T 2>/dev/null
	if ! grep -qw function_graph $T/available_tracers 2>/dev/null; then
		echo "NOTE $SCEN: $1: no function_graph tracer in this kernel"
		return 0
	fi
	: >$T/set_ftrace_filter
	# A call the tracer cannot hook (not in available_filter_functions: no
	# mcount record of it in env.ko) is named, not silently left out (a
	# :mod: filter that matches nothing is kept for a later module, not
	# refused); with none hooked an empty filter would trace every kernel
	# function.
	hooked='' missing=''
	for f in $TRACED; do
		if grep -q "^$f \[env\]" $T/available_filter_functions; then
			echo "$f:mod:env" >>$T/set_ftrace_filter && hooked=1
		else
			missing="$missing $f"
		fi
	done
	[ -z "$missing" ] || echo "NOTE $SCEN: $1: not traceable in this kernel:$missing"
	if [ -z "$hooked" ]; then
		: >$T/set_ftrace_filter
		return 0
	fi
	echo 1 >$T/options/funcgraph-tail
	echo function_graph >$T/current_tracer
	for what in load save; do
		: >$T/trace
		echo 1 >$T/tracing_on
		if [ $what = load ]; then cat /dev/env1 >/dev/null; else echo traced=1 >/dev/env2; fi
		echo 0 >$T/tracing_on
		sed -n 's/.*[^0-9.]\([0-9.]*\) us *|  *\(} \/\* \)\{0,1\}\([a-z_0-9]*\).*/\3 \1/p' $T/trace |
			awk '{ n[$1]++; t[$1] += $2 } END { for (f in n) printf "%s %d %.0f\n", f, n[f], t[f] }' |
			sort -k3 -n -r | awk -v w=$what -v tag="$1" -v s=$SCEN '
				{ line = line sep $1 " " $2 "x " $3 " us"; sep = ", " }
				END { print "NOTE " s ": " tag ": traced " w ": " line }'
	done
	echo nop >$T/current_tracer
	: >$T/set_ftrace_filter
}

measure() {
	FLASH=$1
	n=$2
	case $FLASH in
	nand)
		# 256 blocks (overridesize=8): mtd0 4, mtd1 the n measured, mtd2 the rest.
		kmod_load nandsim id_bytes=0xec,0xa1,0x00,0x15 overridesize=8 parts=4,$n $NAND_TIMING >/dev/null 2>&1 &&
			mtd_info || { fail "nandsim with $n blocks did not load"; return; } ;;
	ram)
		mtdram_up $((n * 128)) 128 || { fail "mtdram with $n blocks did not load"; return; } ;;
	esac
	tag="$FLASH, $n blocks"
	check "$tag: mtd1 has $n blocks of 128 KiB" "$n 131072" "$NBLOCKS $ES"
	reps=$TIMING_REPS
	[ "$n" -gt 12 ] && reps=$TIMING_REPS_LARGE

	# shellcheck disable=SC2086 # one variable a word
	env_create $BOARD_ENV >/dev/null 2>&1
	check "$tag: provisioned: one copy" "1" "$(valid_copies)"
	check "$tag: load" "insmod = 0" "$(env_load)"
	timed "$tag" one load "$(envt timeload $reps /dev/env1 /dev/mtd1 0)"
	extra_one=$((T_MODULE - T_FLASH))

	# The ring comes round: n saves through one open of minor 3.
	set --
	i=1
	while [ $i -le "$n" ]; do set -- "$@" "w:fill=$i\\n"; i=$((i + 1)); done
	r=$(envt io /dev/env3 w "$@")
	check "$tag: $n saves through minor 3, every one taken" "$n" "$(echo "$r" | awk '$1 == "write" && $3 == "=" && $4 == $2' | wc -l)"
	check "$tag: every block a copy" "$n" "$(valid_copies)"
	c=$(chosen_block)
	timed "$tag" full load "$(envt timeload $reps /dev/env1 /dev/mtd1 "$c")"
	extra_full=$((T_MODULE - T_FLASH))
	# The flash's own save rewrites the last block with what it held.
	timed "$tag" full save "$(envt timesave $reps /dev/env2 /dev/env1 /dev/mtd1 $((n - 1)) timed)"
	# Where the module's time beyond the flash's goes: a load of n copies
	# judges n - 1 copies more than a load of one copy and n - 1 erased
	# blocks fewer (the CRC of a copy, against the test of an erased block
	# for 0xFF); the rest of a load is the module's own per block (the
	# bad-block call, the 0xFF test, the table) beside mtdchar's copy to
	# user space; a save adds its CRC, the edit and the bad-block call.
	echo "NOTE $SCEN: $tag: beyond the flash: a copy judged $(us $((extra_full - extra_one)) $((n - 1))) more than an erased block, $(us $extra_one $n) a block on the provisioned partition, $(us $((T_MODULE - T_FLASH)) 1) a save"

	[ "${TIMING_TRACE:-}" = 1 ] && trace_look "$tag"

	before=$(cat /dev/env1)
	env_unload >/dev/null
	env_load >/dev/null
	check "$tag: the last list loads whole after a reload" "$before" "$(cat /dev/env1)"
	env_unload >/dev/null
	case $FLASH in
	nand) nand_down ;;
	ram) mtdram_down ;;
	esac
}

for flash in nand ram; do
	for n in 2 12 248; do measure $flash $n; done
done

# One FIGURES line a flash: the ratios for 2, 12 and 248 blocks.
ratios() { # FLASH KIND STATE
	out=$(awk '{ printf "%s%s", sep, $1; sep = " " }' /tmp/fig.$1.$2.$3 2>/dev/null)
	printf '%s\n' "${out:-none}"
}
for flash in nand ram; do
	case $flash in
	nand) desc="nandsim 128 KiB blocks, 2 KiB pages, Hamming ECC, busy-waits tR 25 us, tPROG 200 us, tBERS 1 ms, 25 ns a byte" ;;
	ram) desc="mtdram 128 KiB blocks" ;;
	esac
	echo "FIGURES timing-$flash: load/flash reads $(ratios $flash load one) (one copy), $(ratios $flash load full) (every block a copy); save/flash erase+write $(ratios $flash save full); for 2 12 248 good blocks, medians of $TIMING_REPS pairs ($TIMING_REPS_LARGE at 248; $desc; $(uname -r) $(uname -m), QEMU TCG, debug_level 0)"
done
klog_sane "no kernel warnings"
