# Sourced by qemu/run-suite.sh and scripts/deb-test.sh: the kernels of
# qemu/targets.txt, fetched once and kept outside the tree, keyed by
# release and version, so that a second run fetches nothing:
#
#   $KCACHE/chroot/<release>/      a debootstrap chroot of that Debian
#                                  release: its gcc, make, dkms, and the
#                                  headers of the kernels built there
#   $KCACHE/images/<release>-<kernel release>/   the image packages,
#                                  unpacked (boot/, lib/modules/ + depmod)
#   $KCACHE/apt/<release>-<arch>/  a separate apt configuration (own
#                                  sources.list and state) for another
#                                  architecture's packages
#   $KCACHE/trees/<release>-<kernel release>/    that architecture's
#                                  headers, unpacked
#
# This machine's own apt sources are never changed.  The releases' archives
# are read with Check-Valid-Until off: a chroot made once is used for
# months, and the mirror's Release files may be older than the clock.
#
# The archive is the one this machine's apt already uses (apt_archives
# below): the first source of /etc/apt/sources.list and
# /etc/apt/sources.list.d/*.list and *.sources (one-line and deb822) whose
# suite is a Debian release, and the first whose suite is a release's
# security updates; without one, the archive's .../debian followed by
# -security.  Every release (bullseye, sid, ...) is fetched from that
# same base URL, so a mirror or a caching proxy's URL is followed, and
# apt's Acquire::http::Proxy and Acquire::https::Proxy are handed to
# debootstrap and to the chroots.  ENV_DEBIAN_MIRROR and
# ENV_DEBIAN_SECURITY override each.  A cache made earlier keeps the
# archive it was made with.

KCACHE=${ENV_KERNEL_CACHE:-/var/cache/env-kernels}
KMIRROR=
KSECURITY=
KHTTP_PROXY=
KHTTPS_PROXY=
KAPT_ETC=/etc/apt

kdie() { echo "kernels: $*" >&2; exit 2; }
ksay() { echo "== $*" >&2; }

# ---- the archive this machine's apt uses ---------------------------------

# Debian's release names and aliases: a source whose suite is one of these,
# alone or with -updates, -security, /updates and the like, is Debian's.
KDEBIAN_SUITES="buzz rex bo hamm slink potato woody sarge etch lenny squeeze wheezy jessie
stretch buster bullseye bookworm trixie forky duke sid oldoldstable oldstable stable testing
unstable experimental"

# apt_sources ETC: "URI SUITE" for every enabled deb source under ETC, in
# the order apt reads them (sources.list, then sources.list.d by name).
apt_sources() {
	local etc=$1 f
	{
		[ -f "$etc/sources.list" ] && echo "$etc/sources.list"
		for f in "$etc"/sources.list.d/*.list "$etc"/sources.list.d/*.sources; do
			[ -f "$f" ] && echo "$f"
		done | LC_ALL=C sort
	} | while IFS= read -r f; do
		case $f in
		*.sources) awk '
			function flush(  n, m, i, j, U, S) {
				if ((" " types " ") ~ / deb / && tolower(enabled) != "no") {
					n = split(uris, U, " "); m = split(suites, S, " ")
					for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) print U[i], S[j]
				}
				types = uris = suites = enabled = key = ""
			}
			{ gsub(/\t/, " ") }
			/^#/ { next }
			/^ *$/ { flush(); next }
			/^ / { if (key == "types") types = types " " $0
			       else if (key == "uris") uris = uris " " $0
			       else if (key == "suites") suites = suites " " $0
			       next }
			{ c = index($0, ":"); key = tolower(substr($0, 1, c - 1)); v = substr($0, c + 1)
			  gsub(/ /, "", key)
			  if (key == "types") types = v
			  else if (key == "uris") uris = v
			  else if (key == "suites") suites = v
			  else if (key == "enabled") { enabled = v; gsub(/ /, "", enabled) } }
			END { flush() }' "$f" ;;
		*) awk '
			{ sub(/#.*/, ""); gsub(/\t/, " ") }
			$1 == "deb" { l = $0; sub(/^ *deb +/, "", l); sub(/^\[[^]]*\] */, "", l)
			              split(l, F, / +/); if (F[1] != "" && F[2] != "") print F[1], F[2] }' "$f" ;;
		esac
	done
}

# apt_uri URI: the base URL that debootstrap and apt can both fetch from
# (a mirror+file: list gives its first mirror), or status 1.
apt_uri() {
	local u=${1%/} f
	case $u in
	mirror+file:*)
		f=${u#mirror+file:}
		f=/${f#"${f%%[!/]*}"}
		u=$(awk '!/^[ \t]*(#|$)/ { print $1; exit }' "$f" 2>/dev/null) || return 1
		u=${u%/} ;;
	esac
	case $u in
	http://?*|https://?*|ftp://?*|file:/?*) echo "$u" ;;
	*) return 1 ;;
	esac
}

# apt_archives ETC: prints "ARCHIVE SECURITY" from the sources under ETC,
# "-" for one not found.
apt_archives() {
	local uri suite base names archive='' security='' codename=''
	codename=$(. /etc/os-release 2>/dev/null && [ "${ID:-}" = debian ] && echo "${VERSION_CODENAME:-}")
	names=" ${KDEBIAN_SUITES//$'\n'/ } $codename "
	while read -r uri suite; do
		uri=$(apt_uri "$uri") || continue
		base=${suite%%[-/]*}
		case $names in *" $base "*) ;; *) continue ;; esac
		case $suite in
		*-security|*/updates) [ -n "$security" ] || security=$uri ;;
		*) [ -n "$archive" ] || archive=$uri ;;
		esac
	done < <(apt_sources "$1")
	echo "${archive:--} ${security:--}"
}

# apt_proxy SCHEME: the proxy this machine's apt uses for SCHEME (http,
# https), empty for none.
apt_proxy() {
	local p=
	eval "$(apt-config shell p "Acquire::$1::Proxy" 2>/dev/null)"
	case $p in ''|DIRECT|false|False) ;; *) echo "$p" ;; esac
}

# kernels_archive: KMIRROR, KSECURITY and the proxies, once; dies when no
# archive is known (KSECURITY may stay empty: kernels_security dies then).
# A security archive not listed is the archive's .../debian-security.
kernels_archive() {
	local a s
	[ -n "$KMIRROR" ] && return 0
	read -r a s < <(apt_archives "$KAPT_ETC")
	[ "$a" = - ] && a=
	[ "$s" = - ] && s=
	KMIRROR=${ENV_DEBIAN_MIRROR:-$a}
	KSECURITY=${ENV_DEBIAN_SECURITY:-$s}
	if [ -z "$KSECURITY" ]; then
		case $KMIRROR in */debian) KSECURITY=$KMIRROR-security ;; esac
	fi
	[ -n "$KMIRROR" ] || kdie "no Debian archive among the apt sources of $KAPT_ETC: set ENV_DEBIAN_MIRROR (and ENV_DEBIAN_SECURITY)"
	KHTTP_PROXY=$(apt_proxy http)
	KHTTPS_PROXY=$(apt_proxy https)
	ksay "Debian archive $KMIRROR, security ${KSECURITY:-(none)}${KHTTP_PROXY:+, through $KHTTP_PROXY}"
}
kernels_security() {
	kernels_archive
	[ -n "$KSECURITY" ] || kdie "no Debian security archive among the apt sources of $KAPT_ETC: set ENV_DEBIAN_SECURITY"
}

# target_load NAME: the row of NAME in qemu/targets.txt as T_ARCH,
# T_RELEASE, T_KERNEL, T_IMAGE, T_MACHINE, T_CONSOLE, T_FLASH, T_SET,
# T_MEDIUM.
target_load() {
	local row
	row=$(awk -v n="$1" '$1 == n && $1 !~ /^#/' "$ROOT/qemu/targets.txt")
	[ -n "$row" ] || kdie "no target $1 in qemu/targets.txt"
	read -r _ T_ARCH T_RELEASE T_KERNEL T_IMAGE T_MACHINE T_CONSOLE T_FLASH T_SET T_MEDIUM <<<"$row"
}
target_names() { awk '$1 !~ /^#/ && NF { print $1 }' "$ROOT/qemu/targets.txt"; }

# ---- chroots of other releases ------------------------------------------

chroot_dir() { echo "$KCACHE/chroot/$1"; }

# chroot_run RELEASE COMMAND...: COMMAND inside the chroot, with the
# repository at its own path and /proc mounted (objtool reads it), in a
# mount namespace of its own so that nothing stays mounted.
chroot_run() {
	local ch
	ch=$(chroot_dir "$1"); shift
	mkdir -p "$ch$ROOT"
	# shellcheck disable=SC2016
	unshare -m sh -c 'mount --bind "$1" "$2$1" && mount -t proc proc "$2/proc" && shift 2 && exec chroot "$@"' \
		sh "$ROOT" "$ch" "$ch" env DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

chroot_apt() { local r=$1; shift; chroot_run "$r" apt-get -q -o DPkg::Lock::Timeout=900 "$@"; }

# chroot_ensure RELEASE: the chroot, made once (a few minutes; 1 to 2.5 GB
# with headers, images and sources): minbase with the compiler, make,
# binutils and dkms.
chroot_ensure() {
	local r=$1 ch log lockfd
	ch=$(chroot_dir "$r")
	[ -f "$ch/.env-ready" ] && return 0
	mkdir -p "$KCACHE/chroot" "$KCACHE/logs"
	# One maker at a time: scripts/test-all.sh may be making it already
	# in the background.  The lock goes with the process.
	exec {lockfd}>"$KCACHE/chroot/.lock-$r"
	flock "$lockfd"
	if [ -f "$ch/.env-ready" ]; then
		exec {lockfd}>&-
		return 0
	fi
	command -v debootstrap >/dev/null || need_packages debootstrap || kdie "no debootstrap"
	kernels_archive
	case $r in sid|unstable) ;; *) kernels_security ;; esac
	log=$KCACHE/logs/debootstrap-$r.log
	ksay "making a $r chroot under $ch (once)"
	rm -rf "$ch.tmp"
	# debootstrap fetches with wget, which takes the proxy from the
	# environment (a proxy set there already wins).
	http_proxy=${http_proxy:-$KHTTP_PROXY} https_proxy=${https_proxy:-$KHTTPS_PROXY} \
	debootstrap --variant=minbase --include=make,gcc,g++,libc6-dev,binutils,kmod,xz-utils,zstd \
		"$r" "$ch.tmp" "$KMIRROR" >"$log" 2>&1 || kdie "debootstrap $r failed (see $log)"
	{
		echo "deb $KMIRROR $r main"
		case $r in
		sid|unstable) ;;
		*) echo "deb $KSECURITY $r-security main"; echo "deb $KMIRROR $r-updates main" ;;
		esac
	} >"$ch.tmp/etc/apt/sources.list"
	{
		echo 'Acquire::Check-Valid-Until "false";'
		[ -z "$KHTTP_PROXY" ] || echo "Acquire::http::Proxy \"$KHTTP_PROXY\";"
		[ -z "$KHTTPS_PROXY" ] || echo "Acquire::https::Proxy \"$KHTTPS_PROXY\";"
	} >"$ch.tmp/etc/apt/apt.conf.d/99env-cache"
	mv "$ch.tmp" "$ch"
	{ chroot_apt "$r" update && chroot_apt "$r" install -y --no-install-recommends dkms; } >>"$log" 2>&1 ||
		kdie "apt in the $r chroot failed (see $log)"
	touch "$ch/.env-ready"
	exec {lockfd}>&-
}

# chroot_kernel RELEASE METAPACKAGE: prints the kernel release the
# metapackage names (from the chroot's package lists, no download), after
# installing its headers in the chroot when they are missing.
chroot_kernel() {
	local r=$1 meta=$2 kver
	kver=$(chroot_run "$r" apt-cache depends "$meta" 2>/dev/null |
		sed -n 's/^ *Depends: linux-image-\([0-9].*\)$/\1/p' | head -n 1)
	[ -n "$kver" ] || kdie "$r: $meta names no kernel"
	if [ ! -d "$(chroot_dir "$r")/usr/src/linux-headers-$kver" ]; then
		ksay "installing linux-headers-$kver in the $r chroot"
		chroot_apt "$r" install -y --no-install-recommends "linux-headers-$kver" >>"$KCACHE/logs/headers-$r.log" 2>&1 ||
			kdie "cannot install linux-headers-$kver in the $r chroot"
	fi
	echo "$kver"
}

# ---- another architecture through a separate apt configuration ----------

# xapt RELEASE DEBARCH apt-get|apt-cache ARGS...
xapt() {
	local r=$1 a=$2 tool=$3 d
	shift 3
	d=$KCACHE/apt/$r-$a
	# This machine's apt.conf stays in force (its proxy included).
	if [ ! -f "$d/sources.list" ]; then
		kernels_security
		mkdir -p "$d/state/lists/partial" "$d/cache/archives/partial" "$d/parts" "$d/prefs"
		: >"$d/status"
		{
			echo "deb [arch=$a] $KMIRROR $r main"
			echo "deb [arch=$a] $KSECURITY $r-security main"
			echo "deb [arch=$a] $KMIRROR $r-updates main"
		} >"$d/sources.list"
	fi
	"$tool" -q -o Dir::Etc::SourceList="$d/sources.list" -o Dir::Etc::SourceParts="$d/parts" \
		-o Dir::Etc::Preferences="$d/prefs/none" -o Dir::Etc::PreferencesParts="$d/prefs" \
		-o Dir::State="$d/state" -o Dir::State::Status="$d/status" -o Dir::Cache="$d/cache" \
		-o APT::Architecture="$a" -o APT::Architectures="$a" -o Acquire::Check-Valid-Until=false "$@"
}
xapt_ready() { # xapt_ready RELEASE DEBARCH: the lists, fetched once
	local lockfd
	[ -f "$KCACHE/apt/$1-$2/state/.updated" ] && return 0
	[ -f "$KCACHE/apt/$1-$2/sources.list" ] || kernels_security
	mkdir -p "$KCACHE/apt" "$KCACHE/logs"
	exec {lockfd}>"$KCACHE/apt/.lock-$1-$2"
	flock "$lockfd"
	if [ ! -f "$KCACHE/apt/$1-$2/state/.updated" ]; then
		xapt "$1" "$2" apt-get update >"$KCACHE/logs/apt-$1-$2.log" 2>&1 || kdie "apt-get update for $1 $2 failed"
		touch "$KCACHE/apt/$1-$2/state/.updated"
	fi
	exec {lockfd}>&-
}

# xapt_unpack RELEASE DEBARCH DIR PACKAGE...: each package downloaded and
# unpacked into DIR (kept: DIR/.unpacked-PACKAGE).
xapt_unpack() {
	local r=$1 a=$2 dir=$3 p deb lockfd
	shift 3
	mkdir -p "$dir" "$KCACHE/debs/$r-$a"
	# One at a time per release and architecture (rows run side by side
	# share the lists, the downloads and the unpacked user space).
	exec {lockfd}>"$KCACHE/debs/.lock-$r-$a"
	flock "$lockfd"
	for p in "$@"; do
		[ -f "$dir/.unpacked-$p" ] && continue
		xapt_ready "$r" "$a"
		(cd "$KCACHE/debs/$r-$a" && xapt "$r" "$a" apt-get download "$p:$a" >/dev/null 2>&1) ||
			kdie "cannot download $p:$a ($r)"
		deb=$(ls -t "$KCACHE/debs/$r-$a/${p}_"*.deb | head -n 1)
		dpkg-deb -x "$deb" "$dir" || kdie "cannot unpack $deb"
		touch "$dir/.unpacked-$p"
	done
	exec {lockfd}>&-
}

debian_arch() { case $1 in x86_64) echo amd64 ;; arm64) echo arm64 ;; arm) echo armhf ;; *) echo "$1" ;; esac; }

# ---- images ---------------------------------------------------------------

# image_unpack DIR KVER DEB...: the image packages into DIR, then depmod.
image_unpack() {
	local dir=$1 kver=$2 deb
	shift 2
	rm -rf "$dir.tmp"
	mkdir -p "$dir.tmp"
	for deb in "$@"; do dpkg-deb -x "$deb" "$dir.tmp" || kdie "cannot unpack $deb"; done
	[ -d "$dir.tmp/lib/modules/$kver" ] || [ -d "$dir.tmp/usr/lib/modules/$kver" ] || kdie "no modules of $kver in $*"
	[ -d "$dir.tmp/lib/modules/$kver" ] || { mkdir -p "$dir.tmp/lib"; ln -s ../usr/lib/modules "$dir.tmp/lib/modules"; }
	depmod -b "$dir.tmp" "$kver" || kdie "depmod failed for $kver"
	rm -rf "$dir"
	mv "$dir.tmp" "$dir"
}

# chroot_image RELEASE KVER PKG,PKG: prints the directory of the unpacked
# image packages (downloaded through the chroot's apt once).
chroot_image() {
	local r=$1 kver=$2 pkgs dir ch
	pkgs=$(echo "${3//%k/$kver}" | tr ',' ' ')
	dir=$KCACHE/images/$r-$kver
	if [ ! -d "$dir" ]; then
		ch=$(chroot_dir "$r")
		ksay "downloading $pkgs ($r)"
		mkdir -p "$ch/var/cache/env-debs"
		# shellcheck disable=SC2086
		chroot_run "$r" sh -c "cd /var/cache/env-debs && apt-get -q download $pkgs" >>"$KCACHE/logs/images-$r.log" 2>&1 ||
			kdie "cannot download $pkgs in the $r chroot"
		local debs=() p
		for p in $pkgs; do debs+=("$(ls -t "$ch/var/cache/env-debs/${p%%:*}_"*.deb | head -n 1)"); done
		image_unpack "$dir" "$kver" "${debs[@]}"
	fi
	echo "$dir"
}

# image_file DIR KVER: the kernel image of the unpacked packages (since 7.x
# Debian ships it as lib/modules/<release>/vmlinuz).
image_file() {
	local f
	for f in "$1/boot/vmlinuz-$2" "$1/lib/modules/$2/vmlinuz"; do
		[ -f "$f" ] && { echo "$f"; return 0; }
	done
	echo "$1/boot/vmlinuz-$2"
}

# ---- flash simulators from the kernel's own source ----------------------

# flash_source NAME VERSION DEB: prints the directory holding the MTD
# simulator sources (drivers/mtd/nand and mtdram.c) of Debian's source
# package NAME (linux-source-6.1, ...) of that version, unpacked once from
# DEB, or from this machine's own copy when it is that version.  Only the
# simulators and the raw NAND core they need are taken.
flash_source() {
	local name=$1 ver=$2 deb=$3 dir tarball have lockfd
	dir=$KCACHE/src/$name-$ver
	mkdir -p "$KCACHE/src"
	# One unpacker at a time: rows of several architectures share it.
	exec {lockfd}>"$KCACHE/src/.lock-$name-$ver"
	flock "$lockfd"
	if [ ! -f "$dir/.unpacked" ]; then
		have=$(dpkg-query -W -f='${Version}' "$name" 2>/dev/null || true)
		tarball=/usr/src/$name.tar.xz
		if [ "$have" != "$ver" ] || [ ! -f "$tarball" ]; then
			[ -f "$deb" ] || kdie "no $name $ver"
			rm -rf "$KCACHE/src/pkg-$name-$ver"
			mkdir -p "$KCACHE/src/pkg-$name-$ver"
			dpkg-deb -x "$deb" "$KCACHE/src/pkg-$name-$ver" || kdie "cannot unpack $deb"
			tarball=$KCACHE/src/pkg-$name-$ver/usr/src/$name.tar.xz
		fi
		ksay "unpacking the MTD simulators from $tarball"
		rm -rf "$dir" "$dir.tmp"
		mkdir -p "$dir.tmp"
		tar -xJf "$tarball" -C "$dir.tmp" --strip-components=1 --wildcards \
			"$name/drivers/mtd/nand/*" "$name/drivers/mtd/devices/mtdram.c" ||
			kdie "cannot unpack $tarball"
		rm -rf "$KCACHE/src/pkg-$name-$ver"
		touch "$dir.tmp/.unpacked"
		mv "$dir.tmp" "$dir"
	fi
	exec {lockfd}>&-
	echo "$dir"
}

# flash_source_file NAME VERSION DEB PATH: one more source file of the
# kernel (PATH under its tree, e.g. drivers/mtd/devices/block2mtd.c) in a
# folder of its own beside flash_source's, unpacked once; prints the
# folder, which holds PATH as in the tree.
flash_source_file() {
	local name=$1 ver=$2 deb=$3 path=$4 dir tarball have lockfd
	dir=$KCACHE/src/$name-$ver-$(basename "$path" .c)
	mkdir -p "$KCACHE/src"
	exec {lockfd}>"$KCACHE/src/.lock-$name-$ver-$(basename "$path" .c)"
	flock "$lockfd"
	if [ ! -f "$dir/.unpacked" ]; then
		have=$(dpkg-query -W -f='${Version}' "$name" 2>/dev/null || true)
		tarball=/usr/src/$name.tar.xz
		rm -rf "$dir" "$dir.tmp" "$dir.pkg"
		if [ "$have" != "$ver" ] || [ ! -f "$tarball" ]; then
			[ -f "$deb" ] || kdie "no $name $ver"
			mkdir -p "$dir.pkg"
			dpkg-deb -x "$deb" "$dir.pkg" || kdie "cannot unpack $deb"
			tarball=$dir.pkg/usr/src/$name.tar.xz
		fi
		mkdir -p "$dir.tmp"
		tar -xJf "$tarball" -C "$dir.tmp" --strip-components=1 "$name/$path" || kdie "cannot unpack $path from $tarball"
		rm -rf "$dir.pkg"
		touch "$dir.tmp/.unpacked"
		mv "$dir.tmp" "$dir"
	fi
	exec {lockfd}>&-
	echo "$dir"
}

# flash_build SRC OUT MODULE... -- MAKE-ARGS...: the simulators the image
# lacks as external modules in OUT, built by the caller's kmake.  nandsim comes with the raw NAND core
# (nand.ko, software Hamming ECC included) where the kernel has neither;
# block2mtd and gluebi (with UBI's ubi-media.h) from FLASH_SRC_NAME,
# FLASH_SRC_VERSION, FLASH_SRC_DEB (those of flash_source), unpacked by
# flash_source_file.
flash_build() {
	local src=$1 out=$2 m objs=() mods=()
	shift 2
	while [ $# -gt 0 ] && [ "$1" != -- ]; do mods+=("$1"); shift; done
	shift
	rm -rf "$out"
	mkdir -p "$out"
	{
		echo "# Built from $src"
		for m in "${mods[@]}"; do
			case $m in
			mtdram) cp "$src/drivers/mtd/devices/mtdram.c" "$out/"
				echo 'obj-m += mtdram.o'
				echo 'CFLAGS_mtdram.o := -DCONFIG_MTDRAM_TOTAL_SIZE=4096 -DCONFIG_MTDRAM_ERASE_SIZE=128' ;;
			block2mtd) cp "$(flash_source_file "$FLASH_SRC_NAME" "$FLASH_SRC_VERSION" "$FLASH_SRC_DEB" \
					drivers/mtd/devices/block2mtd.c)/drivers/mtd/devices/block2mtd.c" "$out/"
				echo 'obj-m += block2mtd.o' ;;
			gluebi) for f in gluebi.c ubi-media.h; do
					cp "$(flash_source_file "$FLASH_SRC_NAME" "$FLASH_SRC_VERSION" "$FLASH_SRC_DEB" \
						drivers/mtd/ubi/$f)/drivers/mtd/ubi/$f" "$out/"
				done
				echo 'obj-m += gluebi.o' ;;
			nandsim) cp "$src/drivers/mtd/nand/raw/nandsim.c" "$out/"
				echo 'obj-m += nandsim.o' ;;
			nand) cp "$src"/drivers/mtd/nand/raw/nand_*.c "$src/drivers/mtd/nand/raw/internals.h" \
					"$src/drivers/mtd/nand/ecc-sw-hamming.c" "$out/"
				objs=($(cd "$src/drivers/mtd/nand/raw" && ls nand_*.c | sed 's/\.c$//') ecc-sw-hamming)
				echo 'obj-m += nand.o'
				echo "nand-y := $(printf '%s.o ' "${objs[@]}")" ;;
			esac
		done
		echo 'ccflags-y += -DCONFIG_MTD_NAND_ECC_SW_HAMMING=1'
	} >"$out/Kbuild"
	kmake "$@" M="$out" modules >"$out/build.log" 2>&1 || { tail -n 30 "$out/build.log" >&2; kdie "the MTD simulators did not build"; }
}
