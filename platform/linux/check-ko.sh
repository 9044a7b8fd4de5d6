#!/bin/sh
# Checks a freshly built env.ko and its objects for what the kernel would
# not catch or would only catch at load time:
#  - global constructors or destructors, unless the kernel runs the
#    constructor tables of modules (CONFIG_CONSTRUCTORS=y, as KASAN needs:
#    its tables register the module's globals);
#  - calls into the C++ runtime, which the kernel never provides;
#  - symbols the module needs that the kernel tree does not export (its
#    Module.symvers, plus the exports of its vmlinux when there is one):
#    libgcc's division helpers in particular;
#  - C++ objects that missed objtool while the C glue went through it
#    (no ORC unwind data, no return-thunk sites);
#  - C++ objects without the control-flow protection the glue was built
#    with (the GNU property notes: arm64's PAC and BTI, x86's IBT and
#    SHSTK), which an indirect call into them or a return would trip over.
# Usage: check-ko.sh BUILD_DIR KDIR
set -eu
build=$1 kdir=$2
: "${OBJDUMP:=objdump}" "${NM:=nm}" "${READELF:=readelf}"
status=0
conf=$kdir/include/config/auto.conf
[ -f "$conf" ] || conf=$kdir/.config

sections() { $OBJDUMP -h "$1" | awk '$1 ~ /^[0-9]+$/ { print $2 }'; }
config_y() { [ -f "$conf" ] && grep -q "^CONFIG_$1=y" "$conf"; }

# Every object of the module, the C glue included, and the module itself.
objects=$(find "$build" -name '*.o' ! -name '*.mod.o' ! -name env.o)
# The C++ objects (the glue sits at the top of the build directory).
cxx_objects=$(find "$build" -mindepth 2 -name '*.o')

if ! config_y CONSTRUCTORS; then
	for f in "$build"/env.ko $objects; do
		if sections "$f" | grep -qE '^\.(init_array|ctors|fini_array|dtors)'; then
			echo "$f: global constructor or destructor table" >&2
			status=1
		fi
	done
fi

runtime='^(__cxa_|_Unwind_|__gxx_personality|__dso_handle$|_Zn|_Zd)'
for f in "$build"/env.ko $objects; do
	bad=$($NM -u "$f" | awk '{ print $NF }' | grep -E "$runtime" || true)
	if [ -n "$bad" ]; then
		echo "$f: needs the C++ runtime:" $bad >&2
		status=1
	fi
done

# What the kernel tree exports: Module.symvers (vmlinux's and its modules'
# exports), and the export table of vmlinux itself when the tree has it.
exports=$(mktemp)
trap 'rm -f "$exports" "$exports.want"' EXIT
{
	[ -f "$kdir/Module.symvers" ] && awk '{ print $2 }' "$kdir/Module.symvers"
	[ -f "$kdir/vmlinux" ] && $NM "$kdir/vmlinux" | awk '{ print $NF }' | sed -n 's/^__ksymtab_//p'
} | LC_ALL=C sort -u >"$exports"
if [ ! -s "$exports" ]; then
	echo "$kdir: no Module.symvers or vmlinux, cannot tell what the kernel exports" >&2
	status=1
else
	# Weak references (w) may stay unresolved; the loader allows that.
	missing=$($NM -u "$build/env.ko" | awk '$1 == "U" { print $2 }' | LC_ALL=C sort -u |
		LC_ALL=C comm -23 - "$exports")
	if [ -n "$missing" ]; then
		echo "$build/env.ko: needs symbols the kernel does not export:" $missing >&2
		div=$(printf '%s\n' $missing | grep -E '^(__(u?div|u?mod)di3|__aeabi_u?ldivmod)$' || true)
		[ -z "$div" ] || echo "$build/env.ko: (64-bit division helpers: use div_u64 and the like)" $div >&2
		status=1
	fi
fi

# objtool tables: whatever the glue object got, every C++ object with code
# must have too (unless objtool runs on the linked module instead).  The
# glue's sections decide, not the configuration: objtool runs under
# CONFIG_OBJTOOL since 5.19 and under CONFIG_STACK_VALIDATION before (5.10).
delayed=n
if config_y X86_KERNEL_IBT || config_y LTO_CLANG; then
	delayed=y
fi
if [ $delayed = n ]; then
	want=$(sections "$build/env_linux.o" | grep -xE '\.orc_unwind|\.return_sites' || true)
	for f in $cxx_objects; do
		have=$(sections "$f")
		for s in $want; do
			if ! printf '%s\n' "$have" | grep -qx -- "$s"; then
				echo "$f: no $s section: objtool did not process it" >&2
				status=1
			fi
		done
	done
fi
# Control-flow protection: every feature the glue's property note names.
features() { $READELF -n "$1" 2>/dev/null | sed -n 's/.* feature: //p' | tr ',' '\n' | sed 's/^ *//; /^$/d' | LC_ALL=C sort -u; }
want=$(features "$build/env_linux.o")
if [ -n "$want" ]; then
	printf '%s\n' "$want" >"$exports.want"
	for f in $cxx_objects; do
		lack=$(features "$f" | LC_ALL=C comm -13 - "$exports.want")
		if [ -n "$lack" ]; then
			echo "$f: built without" $lack "(the kernel's branch protection)" >&2
			status=1
		fi
	done
fi
[ $status -eq 0 ] && echo "  CHECK   $build/env.ko"
exit $status
