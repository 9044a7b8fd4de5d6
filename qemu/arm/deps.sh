#!/bin/bash
# Installs what the ARM guest tests need, when it is missing: the kernel
# source, the cross compilers, qemu-system-arm, the kernel's build tools,
# and busybox-static for armel (downloaded, unpacked for the initramfs).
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

missing_host() {
	local p out=""
	for p in $host_pkgs; do
		dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || out="$out $p"
	done
	echo "$out"
}

busybox_ok() { [ -x "$ARM_CACHE/busybox-armel/bin/busybox" ]; }

check_only=0
[ "${1:-}" = --check ] && check_only=1

miss=$(missing_host)
if [ -n "$miss" ] && [ $check_only = 0 ]; then
	if [ "$(id -u)" != 0 ]; then
		echo "deps: missing packages:$miss (not root, cannot install)" >&2
		exit 1
	fi
	echo "deps: installing$miss" >&2
	export DEBIAN_FRONTEND=noninteractive
	apt-get install -y -q $miss >/dev/null 2>&1 ||
	{ apt-get update -q >/dev/null 2>&1 && apt-get install -y -q $miss >/dev/null 2>&1; }
	miss=$(missing_host)
fi
if [ -n "$miss" ]; then
	echo "deps: missing packages:$miss" >&2
	exit 1
fi

if ! busybox_ok; then
	[ $check_only = 1 ] && { echo "deps: busybox-static:armel not unpacked" >&2; exit 1; }
	mkdir -p "$ARM_CACHE/debs"
	deb=$(ls "$ARM_CACHE"/debs/busybox-static_*_armel.deb 2>/dev/null | head -1)
	if [ -z "$deb" ]; then
		if ! dpkg --print-foreign-architectures | grep -qx armel; then
			dpkg --add-architecture armel
			apt-get update -q >/dev/null 2>&1
		fi
		( cd "$ARM_CACHE/debs" && apt-get download busybox-static:armel >/dev/null 2>&1 ) ||
		{ apt-get update -q >/dev/null 2>&1 &&
		  ( cd "$ARM_CACHE/debs" && apt-get download busybox-static:armel >/dev/null 2>&1 ); }
		deb=$(ls "$ARM_CACHE"/debs/busybox-static_*_armel.deb 2>/dev/null | head -1)
	fi
	if [ -z "$deb" ]; then
		echo "deps: cannot download busybox-static:armel" >&2
		exit 1
	fi
	rm -rf "$ARM_CACHE/busybox-armel.tmp"
	dpkg-deb -x "$deb" "$ARM_CACHE/busybox-armel.tmp" &&
	mv "$ARM_CACHE/busybox-armel.tmp" "$ARM_CACHE/busybox-armel.new" &&
	rm -rf "$ARM_CACHE/busybox-armel" &&
	mv "$ARM_CACHE/busybox-armel.new" "$ARM_CACHE/busybox-armel"
	busybox_ok || { echo "deps: busybox-static:armel did not unpack" >&2; exit 1; }
fi
exit 0
