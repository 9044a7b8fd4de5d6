# The checks of the kernel's debugging aids after each scenario of the ARM
# suite, run by the suite's /init (qemu/guest/init) as /suite/after.sh
# before it resets the board.
#
# The checks print "PASS/FAIL kernel-reports-<scenario>: ..." lines:
#  - every KASAN, lockdep, might-sleep, BUG, WARNING or Oops report of the
#    boot (the scenarios' own marks move the log to /tmp/klog.all); the
#    module being the only code under test, every report counts;
#  - kmemleak, scanned with env loaded and again after unloading it; a
#    leak counts as the module's when its allocation trace names [env]
#    or, once env is gone, points into the memory env was loaded at.
# On the release kernel (/suite/no-debug-aids: no kmemleak, KASAN or
# lockdep) only the first is checked, for BUG, WARNING and Oops reports.
PATH=/suite/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
for arg in $(cat /proc/cmdline); do
	case $arg in envtest=*) SCEN=${arg#envtest=} ;; esac
done
C="kernel-reports-$SCEN"
echo "ENVCHECK-BEGIN $SCEN"
mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null

report_lines() {
	grep -nE 'BUG:|WARNING:|KASAN|lockdep|possible (circular|recursive) locking|inconsistent lock state|suspicious RCU|sleeping function called from invalid context|Oops|Unable to handle kernel|Internal error|kernel BUG' "$1"
}

# kmemleak: the objects unreferenced for 5 s and more, two scans.
leak_scan() {
	[ -w /sys/kernel/debug/kmemleak ] || return 1
	sleep 6
	echo scan > /sys/kernel/debug/kmemleak
	echo scan > /sys/kernel/debug/kmemleak
	cat /sys/kernel/debug/kmemleak
}

# leaks_of FILE MINE OTHERS [BASE SIZE]: splits the kmemleak records of
# FILE into env's (to MINE) and the rest (to OTHERS).  A record is env's
# when its allocation trace names [env]; or has a frame in the module area
# that no longer resolves (freed init code, or an unloaded module) and
# either lies where env was loaded (BASE, SIZE) or belongs to a module
# initialisation run by envt, which is how the suite loads env.  One
# record is the kernel's own: 6.1's __class_register() frees its private
# part without the name kobject_set_name() gave it when kset_register()
# fails (an allocation failed on purpose by the faults scenario), so the
# class name is left behind by the kernel, whoever asked for the class.
leaks_of() {
	awk -v mine="$2" -v others="$3" -v base="${4:-0}" -v size="${5:-0}" '
	function hex(s,   i, c, v) {
		v = 0; s = tolower(s); sub(/^0x/, "", s)
		for (i = 1; i <= length(s); i++) {
			c = index("0123456789abcdef", substr(s, i, 1)); if (!c) break
			v = v * 16 + c - 1
		}
		return v
	}
	function flush() {
		if (rec != "") {
			if (setname && classreg && !named) printf "%s", rec > others
			else if (named || (unres && (inrange || (init && byenvt)))) printf "%s", rec > mine
			else printf "%s", rec > others
		}
		rec = ""; named = unres = inrange = init = byenvt = setname = classreg = 0
	}
	/^unreferenced object/ { flush() }
	{
		rec = rec $0 "\n"
		if ($0 ~ /\[env\]/) named = 1
		if ($0 ~ /comm "envt"/) byenvt = 1
		if ($0 ~ /do_init_module/) init = 1
		if ($0 ~ /(^|[] ])kobject_set_name\+/) setname = 1
		if ($0 ~ /(^|[] ])__class_register\+/) classreg = 1
		# An unresolved frame: "[<bf...>] 0xbf..." in 6.1; 7.2 prints
		# the frame without the bracketed raw address, "0xbf...".
		if ($0 ~ /^ *(\[<bf[0-9a-f]+>\] )?0xbf[0-9a-f]+ *$/) {
			unres = 1
			match($0, /0xbf[0-9a-f]+/)
			a = hex(substr($0, RSTART, RLENGTH))
			if (size > 0 && a >= hex(base) && a < hex(base) + size) inrange = 1
		}
	}
	END { flush() }' "$1"
}

leaks=/tmp/leaks.txt others=/tmp/leaks.other
: > $leaks
: > $others
if [ -f /suite/no-debug-aids ]; then
	echo "NOTE $C: no kmemleak scan: the release kernel has none"
elif leak_scan > /tmp/kmemleak.1; then
	leaks_of /tmp/kmemleak.1 /tmp/l.mine /tmp/l.other
	cat /tmp/l.mine >> $leaks 2>/dev/null
	cat /tmp/l.other >> $others 2>/dev/null
	rm -f /tmp/l.mine /tmp/l.other
	if grep -q '^env ' /proc/modules; then
		set -- $(awk '$1 == "env" { print $6, $2 }' /proc/modules)
		base=$1 size=$2
		rmmod env_client 2>/dev/null
		if rmmod env; then
			echo clear > /sys/kernel/debug/kmemleak 2>/dev/null
			# clear forgets what was reported; what env left behind shows now
			leak_scan > /tmp/kmemleak.2
			leaks_of /tmp/kmemleak.2 /tmp/l.mine /tmp/l.other "$base" "$size"
			cat /tmp/l.mine >> $leaks 2>/dev/null
			cat /tmp/l.other >> $others 2>/dev/null
		else
			echo "FAIL $C: env could not be unloaded after the scenario"
		fi
	fi
	if [ -s $leaks ]; then
		echo "FAIL $C: kmemleak reports memory the module leaked"
		sed 's/^/    | /' $leaks | head -60
	else
		echo "PASS $C: kmemleak finds no leak of the module"
	fi
	if [ -s $others ]; then
		echo "NOTE $C: kmemleak lists $(grep -c '^unreferenced object' $others) object(s) not the module's:"
		sed 's/^/    : /' $others | head -40
	fi
else
	echo "FAIL $C: kmemleak is not available"
fi

(cat /tmp/klog.all 2>/dev/null; dmesg -r) > /tmp/klog.check
found=$(report_lines /tmp/klog.check)
if [ -n "$found" ]; then
	echo "FAIL $C: the kernel reported problems (KASAN, lockdep, might-sleep, BUG, WARNING, Oops)"
	printf '%s\n' "$found" | cut -d: -f2- | head -20 | sed 's/^/    | /'
	echo "    the log from the first of them:"
	first=$(printf '%s\n' "$found" | head -1 | cut -d: -f1)
	tail -n +"$first" /tmp/klog.check | head -80 | sed 's/^/    : /'
else
	echo "PASS $C: no KASAN, lockdep, might-sleep, BUG, WARNING or Oops report"
fi
echo "ENVCHECK-END $SCEN"
