#!/usr/bin/env bash
# qemu/kernels.sh takes the Debian archive and its security archive from
# the machine's own apt configuration.  Each case below is a sample apt
# configuration (its sources files, an apt.conf) and what kernels_archive
# must choose from it: "ARCHIVE SECURITY HTTP-PROXY" (- for none), or the
# exit status when it must refuse.  Only reserved example host names are
# used.
#
#   === NAME               a case
#   --- FILE               FILE under the case's etc/apt (to the next marker)
#   +++ VAR=VALUE          an environment variable of the case
#   >>> ARCHIVE SECURITY PROXY | >>> exit N
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0 cases=0

cat >"$work/cases" <<'EOF'
=== one-line: archive, updates and security in sources.list
--- sources.list
# deb http://commented.example.org/debian bookworm main
deb-src http://src.example.org/debian bookworm main
deb http://a.example.org/debian bookworm main contrib
deb http://a.example.org/debian bookworm-updates main
deb http://a.example.org/debian-security bookworm-security main
>>> http://a.example.org/debian http://a.example.org/debian-security -
=== deb822: the stanzas of a fresh Debian 12 install
--- sources.list.d/debian.sources
Types: deb
# http://snapshot.example.org/archive/debian/20250520T000000Z
URIs: http://b.example.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://b.example.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
>>> http://b.example.org/debian http://b.example.org/debian-security -
=== a mirror with options and a trailing slash, security from another host in another file
--- sources.list
deb [ arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg ] http://mirror.example.net/pub/debian/ bookworm main
--- sources.list.d/security.list
deb	[arch=amd64]	https://security.example.net/debian-security/	bookworm-security	main
>>> http://mirror.example.net/pub/debian https://security.example.net/debian-security -
=== a caching proxy's URL, no security source: the same proxy's debian-security
--- sources.list
deb http://10.0.0.1:3142/deb.example.org/debian bookworm main
>>> http://10.0.0.1:3142/deb.example.org/debian http://10.0.0.1:3142/deb.example.org/debian-security -
=== security in files of its own: each kind takes its first source in apt's order (by name, .list and .sources together)
--- sources.list
deb http://main.example.org/debian bookworm main
deb http://second.example.org/debian bookworm main
--- sources.list.d/00-security.sources
Types: deb
URIs: http://sec.example.org/debian-security
Suites: bookworm-security
Components: main
--- sources.list.d/10-more.list
deb http://sec2.example.org/debian-security bookworm-security main
deb http://third.example.org/debian bookworm main
>>> http://main.example.org/debian http://sec.example.org/debian-security -
=== other vendors' sources before Debian's are passed over
--- sources.list.d/cloud-sdk.list
deb https://packages.example.com/apt cloud-sdk-bookworm main
--- sources.list.d/node.sources
Types: deb
URIs: https://node.example.com/node_20.x
Suites: nodistro
Components: main
--- sources.list.d/ubuntu.list
deb http://ubuntu.example.com/ubuntu noble main
--- sources.list.d/zz-debian.list
deb http://c.example.org/debian bookworm main
>>> http://c.example.org/debian http://c.example.org/debian-security -
=== disabled stanzas, deb-src, cdrom and files apt does not read are passed over
--- sources.list.d/off.sources
Types: deb
URIs: http://off.example.org/debian
Suites: bookworm
Components: main
Enabled: no

Types: deb-src
URIs: http://src.example.org/debian
Suites: bookworm
Components: main
--- sources.list.d/farm.list.disabled
deb http://disabled.example.org/debian bookworm main
--- sources.list.d/p-cdrom.list
deb cdrom:[Debian GNU/Linux 12]/ bookworm main
--- sources.list.d/q-on.sources
types: deb deb-src
uris:
 http://on.example.org/debian
 http://other.example.org/debian
suites: sid
components: main
>>> http://on.example.org/debian http://on.example.org/debian-security -
=== a mirror list (mirror+file:) gives its first mirror
--- sources.list.d/debian.sources
Types: deb
URIs: mirror+file:///@ETC@/mirrors/debian.list
Suites: trixie trixie-updates
Components: main
--- mirrors/debian.list
# the nearest first
http://near.example.org/debian/	priority:1
http://far.example.org/debian
>>> http://near.example.org/debian http://near.example.org/debian-security -
=== old releases' security suite (NAME/updates), aliases for suites
--- sources.list
deb http://old.example.org/debian stable main
deb http://oldsec.example.org/debian-security stable/updates main
>>> http://old.example.org/debian http://oldsec.example.org/debian-security -
=== the archive and its security overridden
--- sources.list
deb http://d.example.org/debian bookworm main
+++ ENV_DEBIAN_MIRROR=http://override.example.org/debian
+++ ENV_DEBIAN_SECURITY=http://override-sec.example.org/sec
>>> http://override.example.org/debian http://override-sec.example.org/sec -
=== the archive overridden, the security source kept from apt
--- sources.list
deb http://e.example.org/debian bookworm main
deb http://e.example.org/debian-security bookworm-security main
+++ ENV_DEBIAN_MIRROR=http://override.example.org/debian
>>> http://override.example.org/debian http://e.example.org/debian-security -
=== apt's proxy is taken
--- sources.list
deb http://f.example.org/debian bookworm main
--- apt.conf
Acquire::http::Proxy "http://proxy.example.org:3128/";
>>> http://f.example.org/debian http://f.example.org/debian-security http://proxy.example.org:3128/
=== apt's DIRECT is no proxy
--- sources.list
deb http://g.example.org/debian bookworm main
--- apt.conf
Acquire::http::Proxy "DIRECT";
>>> http://g.example.org/debian http://g.example.org/debian-security -
=== no Debian source at all: refused, naming the override
--- sources.list.d/ubuntu.list
deb http://ubuntu.example.com/ubuntu noble main
>>> exit 2
=== no apt sources at all: refused
>>> exit 2
=== only an override, apt listing nothing
+++ ENV_DEBIAN_MIRROR=http://h.example.org/debian
>>> http://h.example.org/debian http://h.example.org/debian-security -
=== a mirror not ending in /debian and no security source: the archive is kept, security refused
--- sources.list
deb http://i.example.org/mirror bookworm main
>>> http://i.example.org/mirror - -
EOF

fail() { echo "FAIL [$name] $*"; status=1; }

# run_case: kernels_archive over the case's files, in a shell of its own
# (it dies on a refusal) with only the case's apt.conf in force.
run_case() {
	local etc=$dir/etc/apt got rc want_status
	mkdir -p "$etc" "$dir/parts"
	{
		echo "Dir::Etc::parts \"$dir/parts\";"
		echo 'Dir::Etc::main "/dev/null";'
		[ -f "$etc/apt.conf" ] && cat "$etc/apt.conf"
	} >"$dir/apt.conf.used"
	# As the runners source it: set -euo pipefail.
	# shellcheck disable=SC2016 # expanded by the inner shell
	got=$(env -u ENV_DEBIAN_MIRROR -u ENV_DEBIAN_SECURITY -u http_proxy "${vars[@]}" \
		APT_CONFIG="$dir/apt.conf.used" bash -c '
		set -euo pipefail
		ROOT=$1; . "$ROOT/qemu/kernels.sh"; KAPT_ETC=$2
		kernels_archive 2>"$3/stderr"
		echo "${KMIRROR:--} ${KSECURITY:--} ${KHTTP_PROXY:--}"
		[ -n "$KSECURITY" ] || exit 0
		kernels_security 2>>"$3/stderr"' sh "$ROOT" "$etc" "$dir")
	rc=$?
	cases=$((cases + 1))
	case $want in
	"exit "*)
		want_status=${want#exit }
		[ "$rc" = "$want_status" ] || fail "status $rc, expected $want_status (printed: $got)"
		grep -q 'set ENV_DEBIAN_MIRROR' "$dir/stderr" || fail "the refusal does not name ENV_DEBIAN_MIRROR: $(cat "$dir/stderr")" ;;
	*)
		[ "$got" = "$want" ] || fail "chose '$got', expected '$want'"
		[ "$rc" = 0 ] || fail "status $rc" ;;
	esac
}

# The security check of the last case: no security source and a mirror
# that does not end in /debian is refused once a security archive is needed.
check_security_refused() {
	local out rc
	# shellcheck disable=SC2016 # expanded by the inner shell
	out=$(env -u ENV_DEBIAN_MIRROR -u ENV_DEBIAN_SECURITY APT_CONFIG="$dir/apt.conf.used" bash -c '
		set -euo pipefail
		ROOT=$1; . "$ROOT/qemu/kernels.sh"; KAPT_ETC=$2; kernels_security' sh "$ROOT" "$dir/etc/apt" 2>&1)
	rc=$?
	[ "$rc" = 2 ] || fail "kernels_security: status $rc, expected 2"
	case $out in *"set ENV_DEBIAN_SECURITY"*) ;; *) fail "kernels_security does not name ENV_DEBIAN_SECURITY: $out" ;; esac
}

name='' n=0 file='' want='' vars=()
finish() {
	[ -n "$name" ] || return 0
	run_case
	[ "$want" = "${want% - -}" ] || check_security_refused
}
while IFS= read -r line; do
	case $line in
	"=== "*) finish; n=$((n + 1)); name=${line#=== }; dir=$work/$n; mkdir -p "$dir/etc/apt"
		file='' want='' vars=() ;;
	"--- "*) file=$dir/etc/apt/${line#--- }; mkdir -p "$(dirname "$file")"; : >"$file" ;;
	"+++ "*) vars+=("${line#+++ }"); file= ;;
	">>> "*) want=${line#>>> }; file= ;;
	*) [ -n "$file" ] && printf '%s\n' "${line//@ETC@/$dir/etc/apt}" >>"$file" ;;
	esac
done <"$work/cases"
finish

# What the choice reaches: debootstrap's mirror argument and proxy, the
# chroot's sources.list and apt.conf, the separate apt configuration's
# sources.list.  debootstrap is a stub that notes its arguments and
# environment; the chroot's apt is not run.
name="the chosen URLs and the proxy reach debootstrap, the chroot and xapt"
dir=$work/reach
mkdir -p "$dir/etc/apt/sources.list.d" "$dir/parts" "$dir/bin"
cat >"$dir/etc/apt/sources.list.d/debian.sources" <<'EOF'
Types: deb
URIs: http://r.example.org/debian
Suites: bookworm bookworm-updates
Components: main

Types: deb
URIs: http://rsec.example.org/debian-security
Suites: bookworm-security
Components: main
EOF
printf 'Dir::Etc::parts "%s";\nDir::Etc::main "/dev/null";\nAcquire::http::Proxy "http://proxy.example.org:3128";\n' \
	"$dir/parts" >"$dir/apt.conf.used"
cat >"$dir/bin/debootstrap" <<'EOF'
#!/bin/sh
echo "args: $*" >>"$STUB_SEEN"
echo "http_proxy: ${http_proxy:-}" >>"$STUB_SEEN"
mkdir -p "$4/etc/apt/apt.conf.d"
EOF
chmod +x "$dir/bin/debootstrap"
# shellcheck disable=SC2016 # expanded by the inner shell
env -u ENV_DEBIAN_MIRROR -u ENV_DEBIAN_SECURITY -u http_proxy -u https_proxy PATH="$dir/bin:$PATH" \
	APT_CONFIG="$dir/apt.conf.used" STUB_SEEN="$dir/seen" ENV_KERNEL_CACHE="$dir/cache" bash -c '
	set -euo pipefail
	ROOT=$1; . "$ROOT/qemu/kernels.sh"; KAPT_ETC=$2
	chroot_apt() { :; }
	chroot_ensure bullseye
	chroot_ensure sid
	xapt bookworm arm64 true' sh "$ROOT" "$dir/etc/apt" 2>"$dir/stderr" || fail "status $?: $(cat "$dir/stderr")"
expect_file() { # expect_file FILE TEXT
	[ "$(cat "$1" 2>/dev/null)" = "$2" ] || fail "${1#"$dir"/}:
$(cat "$1" 2>/dev/null)
expected
$2"
}
expect_file "$dir/seen" "args: --variant=minbase --include=make,gcc,g++,libc6-dev,binutils,kmod,xz-utils,zstd bullseye $dir/cache/chroot/bullseye.tmp http://r.example.org/debian
http_proxy: http://proxy.example.org:3128
args: --variant=minbase --include=make,gcc,g++,libc6-dev,binutils,kmod,xz-utils,zstd sid $dir/cache/chroot/sid.tmp http://r.example.org/debian
http_proxy: http://proxy.example.org:3128"
expect_file "$dir/cache/chroot/bullseye/etc/apt/sources.list" "deb http://r.example.org/debian bullseye main
deb http://rsec.example.org/debian-security bullseye-security main
deb http://r.example.org/debian bullseye-updates main"
expect_file "$dir/cache/chroot/sid/etc/apt/sources.list" "deb http://r.example.org/debian sid main"
expect_file "$dir/cache/chroot/bullseye/etc/apt/apt.conf.d/99env-cache" 'Acquire::Check-Valid-Until "false";
Acquire::http::Proxy "http://proxy.example.org:3128";'
expect_file "$dir/cache/apt/bookworm-arm64/sources.list" "deb [arch=arm64] http://r.example.org/debian bookworm main
deb [arch=arm64] http://rsec.example.org/debian-security bookworm-security main
deb [arch=arm64] http://r.example.org/debian bookworm-updates main"
cases=$((cases + 1))

# No archive's host name is written into the tree: every URL the scripts
# fetch from comes from apt or the environment.  (The copyright file's
# format URL is a specification, not an archive.)
if hosts=$(cd "$ROOT" && git grep -nIE '(deb|ftp|security|snapshot|archive)\.debian\.org|debian\.(mirror|map)' -- \
	. ':!debian/copyright' 2>/dev/null); then
	name=tree fail "archive host names in the tree:
$hosts"
fi

echo "$cases cases, status $status"
exit $status
