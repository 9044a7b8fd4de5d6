#!/bin/sh
# Checks a freshly built env.ko and its objects for what the kernel would
# not catch or would only catch at load time:
#  - global constructors (a module never runs them);
#  - calls into C++ runtime or libgcc helpers the kernel does not provide;
#  - C++ objects that missed objtool while the C glue went through it
#    (no ORC unwind data, no return-thunk sites).
# Usage: check-ko.sh BUILD_DIR KDIR
set -eu
build=$1 kdir=$2
: "${OBJDUMP:=objdump}" "${NM:=nm}"
status=0
conf=$kdir/include/config/auto.conf

sections() { $OBJDUMP -h "$1" | awk '$1 ~ /^[0-9]+$/ { print $2 }'; }

for f in "$build"/env.ko $(find "$build" -mindepth 2 -name '*.o' ! -name '*.mod.o'); do
	if sections "$f" | grep -qE '^\.(init_array|ctors|fini_array|dtors)'; then
		echo "$f: global constructor or destructor table" >&2
		status=1
	fi
done

helpers='__cxa_|_Unwind_|__gxx_personality|__dso_handle|^_Zn|^_Zd|__udivdi3|__divdi3|__umoddi3|__moddi3|__aeabi_uldivmod|__aeabi_ldivmod|__aeabi_uidiv|__aeabi_idiv'
for f in $(find "$build" -mindepth 2 -name '*.o'); do
	bad=$($NM -u "$f" | awk '{ print $2 }' | grep -E "$helpers" || true)
	if [ -n "$bad" ]; then
		echo "$f: needs runtime helpers the kernel lacks:" $bad >&2
		status=1
	fi
done

# objtool tables: whatever the glue object got, every C++ object with code
# must have too (unless objtool runs on the linked module instead).
delayed=n
if [ -f "$conf" ] && grep -qE '^CONFIG_(X86_KERNEL_IBT|LTO_CLANG)=y' "$conf"; then
	delayed=y
fi
if [ -f "$conf" ] && grep -q '^CONFIG_OBJTOOL=y' "$conf" && [ $delayed = n ]; then
	want=$(sections "$build/env_linux.o" | grep -xE '\.orc_unwind|\.return_sites' || true)
	for f in $(find "$build" -mindepth 2 -name '*.o'); do
		have=$(sections "$f")
		for s in $want; do
			if ! printf '%s\n' "$have" | grep -qx -- "$s"; then
				echo "$f: no $s section: objtool did not process it" >&2
				status=1
			fi
		done
	done
fi
[ $status -eq 0 ] && echo "  CHECK   $build/env.ko"
exit $status
