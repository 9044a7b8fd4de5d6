#!/bin/bash
# Installs what the ARM guest tests need, when it is missing: the kernel
# source, the cross compilers, qemu-system-arm, the kernel's build tools,
# and, for the initramfs, armel packages (downloaded and unpacked).
#
#   qemu/arm/deps.sh            install what is missing; exit 1 if it cannot
#   qemu/arm/deps.sh --check    only say what is missing (exit 1 if any)
#
# Prints one line per problem on stderr.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

host_pkgs="linux-source-6.1 gcc-arm-linux-gnueabi g++-arm-linux-gnueabi
qemu-system-arm bc bison flex libssl-dev libelf-dev cpio kmod xz-utils gzip
python3 make"

. "$here/../../scripts/need-packages.sh"
# shellcheck disable=SC2086
missing_host() { echo "" $(missing_packages $host_pkgs); }

# armel packages, unpacked under $ARM_CACHE/armel/<package>/: the static
# busybox, and the peer flash tools with the C library they link with.
armel_pkgs="busybox-static mtd-utils libc6"
armel_ok() { [ -f "$ARM_CACHE/armel/$1/.unpacked" ]; }

get_armel() {
	local p=$1 deb
	mkdir -p "$ARM_CACHE/debs"
	deb=$(ls "$ARM_CACHE"/debs/"$p"_*_armel.deb 2>/dev/null | head -1)
	if [ -z "$deb" ]; then
		if ! dpkg --print-foreign-architectures | grep -qx armel; then
			dpkg --add-architecture armel
			apt-get update -q >/dev/null 2>&1
		fi
		( cd "$ARM_CACHE/debs" && apt-get download "$p:armel" >/dev/null 2>&1 ) ||
		{ apt-get update -q >/dev/null 2>&1 &&
		  ( cd "$ARM_CACHE/debs" && apt-get download "$p:armel" >/dev/null 2>&1 ); }
		deb=$(ls "$ARM_CACHE"/debs/"$p"_*_armel.deb 2>/dev/null | head -1)
	fi
	[ -n "$deb" ] || { echo "deps: cannot download $p:armel" >&2; return 1; }
	rm -rf "$ARM_CACHE/armel/$p.tmp"
	mkdir -p "$ARM_CACHE/armel"
	dpkg-deb -x "$deb" "$ARM_CACHE/armel/$p.tmp" || return 1
	touch "$ARM_CACHE/armel/$p.tmp/.unpacked"
	rm -rf "$ARM_CACHE/armel/$p"
	mv "$ARM_CACHE/armel/$p.tmp" "$ARM_CACHE/armel/$p"
}

check_only=0
[ "${1:-}" = --check ] && check_only=1

miss=$(missing_host)
if [ -n "$miss" ] && [ $check_only = 0 ]; then
	# shellcheck disable=SC2086
	need_packages $miss || exit 1
	miss=$(missing_host)
fi
if [ -n "$miss" ]; then
	echo "deps: missing packages:$miss" >&2
	exit 1
fi

for p in $armel_pkgs; do
	armel_ok "$p" && continue
	[ $check_only = 1 ] && { echo "deps: $p:armel not unpacked" >&2; exit 1; }
	get_armel "$p" || exit 1
done
exit 0
