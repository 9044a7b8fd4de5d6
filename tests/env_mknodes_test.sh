#!/bin/sh
# env-mknodes on the host, under each shell a board or a Debian system runs
# it with (dash with coreutils, busybox), over /proc/devices texts of its
# own: only the character half counts, the name must match whole, the
# modes and owners are those the script promises.  The QEMU suites run it
# against the real module; this covers what they cannot set up.
# Needs root (mknod, chown); exits 77 (skipped) otherwise.
set -u
script=$(dirname "$0")/../platform/linux/env-mknodes
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root for mknod"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

# The script with its /proc/devices replaced by a file of the test's.
sed "s|/proc/devices|$work/devices|" "$script" >"$work/env-mknodes"

fail() { echo "FAIL [$sh] $*"; status=1; }

# devices TEXT: the /proc/devices of the next run (printf format).
devices() { printf "$1" >"$work/devices"; }

# expect CASE STATUS NODES ARGS...: runs the script into a fresh directory,
# compares its exit status and "mode user group major:minor name" of what
# it made.
expect() {
	name=$1 want_status=$2 want=$3
	shift 3
	rm -rf "$work/dev"
	mkdir "$work/dev"
	$sh "$work/env-mknodes" -d "$work/dev" "$@" 2>/dev/null
	got_status=$?
	got=$(cd "$work/dev" && for f in env0 env env-set env-bulk; do
		[ -e "$f" ] && stat -c '%A %u %g %t:%T %n' "$f"
	done)
	[ "$got_status" = "$want_status" ] || fail "$name: status $got_status, expected $want_status"
	[ "$got" = "$want" ] || fail "$name: made
$got
expected
$want"
}

nodes_of() { # MAJOR_HEX READ_MODE READ_GROUP
	printf '%s\n' "crw------- 0 0 $1:0 env0" "$2 0 $3 $1:1 env" \
		"crw------- 0 0 $1:2 env-set" "crw------- 0 0 $1:3 env-bulk"
}

shells="dash"
[ -x /bin/busybox ] && shells="$shells busybox_sh"
for sh in $shells; do
	[ "$sh" = busybox_sh ] && sh="/bin/busybox sh"
	command -v ${sh%% *} >/dev/null || continue

	devices 'Character devices:\n  1 mem\n 67 env\n\nBlock devices:\n  8 sd\n'
	expect "major 67" 0 "$(nodes_of 43 crw------- 0)"
	expect "-g 4: the read node 0640" 0 "$(nodes_of 43 crw-r----- 4)" -g 4
	expect "-g 4 -m 0644" 0 "$(nodes_of 43 crw-r--r-- 4)" -g 4 -m 0644
	devices 'Character devices:\n240 env\n\nBlock devices:\n'
	expect "another major, wide columns" 0 "$(nodes_of f0 crw------- 0)"
	devices 'Character devices:\n  1 mem\n\nBlock devices:\n 67 env\n'
	expect "a block device called env is not it" 1 ""
	devices 'Character devices:\n 67 envx\n 68 xenv\n\nBlock devices:\n'
	expect "names match whole" 1 ""
	devices 'Character devices:\n 67 env\n'
	expect "-m 2640: refused" 2 "" -m 2640
	expect "-m 64: refused" 2 "" -m 64
	expect "-g a:b: refused" 2 "" -g a:b

	# What stands in a node's place beforehand.
	devices 'Character devices:\n 67 env\n'
	rm -rf "$work/dev" "$work/folder"
	mkdir "$work/dev" "$work/folder"
	ln -s "$work/folder" "$work/dev/env-bulk"
	ln -s "$work/folder" "$work/dev/env"
	$sh "$work/env-mknodes" -d "$work/dev" 2>/dev/null
	got_status=$?
	[ "$got_status" = 0 ] || fail "links to a folder: status $got_status"
	[ -c "$work/dev/env-bulk" ] && [ ! -L "$work/dev/env-bulk" ] && [ -c "$work/dev/env" ] ||
		fail "links to a folder: not replaced by the nodes"
	[ -z "$(ls -A "$work/folder")" ] || fail "links to a folder: left in the folder: $(ls -A "$work/folder")"

	# -n: a right node stays as it is (mode and all), a wrong or missing
	# one is made.
	chmod 0644 "$work/dev/env"
	rm -f "$work/dev/env-set" "$work/dev/env0"
	mknod "$work/dev/env0" c 67 5
	rm -f "$work/dev/env-bulk"
	echo junk >"$work/dev/env-bulk"
	$sh "$work/env-mknodes" -n -d "$work/dev" 2>/dev/null
	got_status=$?
	got=$(cd "$work/dev" && stat -c '%A %t:%T %n' env0 env env-set env-bulk)
	want="crw------- 43:0 env0
crw-r--r-- 43:1 env
crw------- 43:2 env-set
crw------- 43:3 env-bulk"
	[ "$got_status" = 0 ] && [ "$got" = "$want" ] || fail "-n: status $got_status, made
$got
expected
$want"
	$sh "$work/env-mknodes" -d "$work/dev" 2>/dev/null
	[ "$(stat -c %A "$work/dev/env")" = crw------- ] || fail "without -n the right node is made again"
done

[ $status = 0 ] && echo "env-mknodes: all cases pass under: $shells"
exit $status
