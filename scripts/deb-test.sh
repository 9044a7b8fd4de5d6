#!/usr/bin/env bash
# Builds the Debian packages (env-dkms, envctl) from a copy of the tree,
# checks them with lintian, and has DKMS build the module from env-dkms for
# each of Debian 12's installed amd64 kernel series (6.1, 6.12, 6.12-rt)
# in trees of its own under build/deb (nothing is installed on this machine
# and DKMS's system trees are not touched), then installs env-dkms in a
# chroot of Debian 11, 12, 13 and sid each (DKMS_RELEASES) and has that
# release's dkms build it with its headers and compiler.
# Prints one PASS/FAIL line per check and "N passed, N failed" last.
set -uo pipefail
cd "$(dirname "$0")/.."
top=$PWD
out=$top/build/deb
. "$top/scripts/need-packages.sh"
need_packages build-essential dpkg-dev debhelper dh-dkms dkms lintian cmake g++ || exit 2

passed=0 failed=0
result() { # result PASS|FAIL TEXT [LOG]
	echo "$1 deb: $2"
	if [ "$1" = PASS ]; then
		passed=$((passed + 1))
	else
		failed=$((failed + 1))
		[ -z "${3:-}" ] || tail -n 30 "$3" | sed 's/^/    | /'
	fi
}
check() { if eval "$2"; then result PASS "$1"; else result FAIL "$1" "${3:-}"; fi; }

version=$(dpkg-parsechangelog -l debian/changelog -SVersion)
rm -rf "$out"
mkdir -p "$out/src"
# The tree as a fresh clone has it (tracked and new files, not build/).
src=$out/src/env-$version
mkdir -p "$src"
if git rev-parse --git-dir >/dev/null 2>&1; then
	git ls-files -z --cached --others --exclude-standard |
		xargs -0 -I{} cp --parents -a {} "$src/" 2>/dev/null
else
	tar -c --exclude=./build --exclude=./.git . | tar -x -C "$src"
fi || result FAIL "copy of the source tree"

(cd "$src" && dpkg-buildpackage -us -uc -b) >"$out/build.log" 2>&1
check "dpkg-buildpackage -us -uc -b" '[ $? -eq 0 ]' "$out/build.log"
dkms_deb=$out/src/env-dkms_${version}_all.deb
envctl_deb=$(ls "$out"/src/envctl_"${version}"_*.deb 2>/dev/null | head -n 1)
check "two binary packages" '[ -f "$dkms_deb" ] && [ -n "$envctl_deb" ]'

changes=$(ls "$out"/src/env_"${version}"_*.changes 2>/dev/null | head -n 1)
if [ -n "$changes" ]; then
	lintian --tag-display-limit 0 "$changes" >"$out/lintian.log" 2>&1
	check "lintian: no errors" '! grep -q "^E: " "$out/lintian.log"' "$out/lintian.log"
	check "lintian: no warnings" '! grep -q "^W: " "$out/lintian.log"' "$out/lintian.log"
	grep -E '^[WE]: ' "$out/lintian.log" | sed 's/^/    lintian /'
fi

contents() { dpkg-deb -c "$1" | awk '{ print $6 }' | sed 's|^\./|/|'; }
if [ -f "$dkms_deb" ]; then
	c=$(contents "$dkms_deb")
	for f in /usr/sbin/env-mknodes /usr/share/man/man8/env-mknodes.8.gz /lib/modprobe.d/env.conf "/usr/src/env-$version/dkms.conf" \
		"/usr/src/env-$version/platform/linux/Kbuild" "/usr/src/env-$version/include/env_platform.h"; do
		check "env-dkms holds $f" 'printf "%s\n" "$c" | grep -qx -- "$f"'
	done
	check "env-dkms: env-mknodes is executable" \
		'dpkg-deb -c "$dkms_deb" | grep -E "^-rwxr-xr-x .* \./usr/sbin/env-mknodes$" >/dev/null'
	check "env-dkms holds the udev rule" 'printf "%s\n" "$c" | grep -qx /lib/udev/rules.d/60-env.rules'
	rules=$(dpkg-deb --fsys-tarfile "$dkms_deb" | tar -xO ./lib/udev/rules.d/60-env.rules)
	check "  off by default: every line a comment" '! printf "%s\n" "$rules" | grep -qvE "^(#|$)"'
	check "  with the rule that gives the read node to a group" \
		'printf "%s\n" "$rules" | grep -qx "#SUBSYSTEM==\"env\", KERNEL==\"env\", GROUP=\"adm\", MODE=\"0640\""'
	hook=$(dpkg-deb --fsys-tarfile "$dkms_deb" | tar -xO ./lib/modprobe.d/env.conf)
	check "the modprobe hook makes only missing nodes (env-mknodes -n)" \
		'printf "%s\n" "$hook" | grep -qE "^install env .*&& /usr/sbin/env-mknodes -n$"'
fi
if [ -n "$envctl_deb" ]; then
	c=$(contents "$envctl_deb")
	check "envctl holds /usr/bin/envctl" 'printf "%s\n" "$c" | grep -qx /usr/bin/envctl'
	check "envctl holds its manual page" 'printf "%s\n" "$c" | grep -qx /usr/share/man/man1/envctl.1.gz'
	# What the package's envctl is: the C++ runtime linked in, the C library
	# shared, with the hardening of dpkg-buildflags (debian/rules).
	dpkg-deb -x "$envctl_deb" "$out/envctl-root"
	bin=$out/envctl-root/usr/bin/envctl
	dyn=$(readelf -dW "$bin" 2>&1)
	check "envctl: only the C library shared (libstdc++ and libgcc linked in)" \
		'[ -z "$(printf "%s\n" "$dyn" | sed -n "s/.*(NEEDED).*\[\(.*\)\]/\1/p" | grep -vE "^(libc\.so\.6|ld-linux[-a-z0-9_.]*\.so\.[0-9]+)$")" ] &&
		 printf "%s\n" "$dyn" | grep -q "(NEEDED).*\[libc\.so\.6\]"'
	check "envctl: depends on libc6 alone" '[[ "$(dpkg-deb -f "$envctl_deb" Depends)" =~ ^libc6(\ \([^\)]*\))?$ ]]'
	check "envctl: position-independent (PIE)" 'readelf -hW "$bin" | grep -q "Type: *DYN"'
	check "envctl: RELRO and BIND_NOW" \
		'readelf -lW "$bin" | grep -q GNU_RELRO && printf "%s\n" "$dyn" | grep -qE "\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW"'
	check "envctl: stack protector and fortify" \
		'nm -D "$bin" | grep -q " __stack_chk_fail" && nm -D "$bin" | grep -qE " __[a-z]+_chk"'
	# ... and has no test hook: a failing write asked for is not made, and no
	# log record is written.
	img=$out/envctl-root/env.img
	check "envctl: runs, and ignores the test hooks and the log's record" \
		'"$bin" --image "$img" create --from - <<<"a=1" >/dev/null 2>&1 &&
		 ENVCTL_TEST_HOOK=fail-write=28,fail-sync=5 ENV_LOG_RECORD=$out/envctl-root/record \
			"$bin" --image "$img" --debug-level 1 set a=2 >/dev/null 2>&1 &&
		 [ "$("$bin" --image "$img" get a)" = 2 ] && [ ! -e "$out/envctl-root/record" ]'
fi

# DKMS in trees under build/deb: sources from the package, its own build
# and install trees, its signing key and temporary files there too.
if [ -f "$dkms_deb" ]; then
	root=$out/root
	dpkg-deb -x "$dkms_deb" "$root"
	before=$(ls -laR /var/lib/dkms 2>/dev/null | md5sum)
	export mok_signing_key=$out/mok.key mok_certificate=$out/mok.pub tmp_location=$out/tmp
	mkdir -p "$out/tmp" "$out/dkms" "$out/install"
	opts=(--sourcetree "$root/usr/src" --dkmstree "$out/dkms" --installtree "$out/install")
	dkms add -m env -v "$version" "${opts[@]}" >"$out/dkms-add.log" 2>&1
	check "dkms add" '[ $? -eq 0 ]' "$out/dkms-add.log"
	for pat in 'linux-headers-6.1.0-*-amd64' 'linux-headers-6.12.*+deb12-amd64' 'linux-headers-6.12.*+deb12-rt-amd64'; do
		# shellcheck disable=SC2086 # the pattern is meant to glob
		hdr=$(ls -d /usr/src/$pat 2>/dev/null | sort -V | tail -n 1)
		if [ -z "$hdr" ]; then
			result FAIL "dkms build: no headers /usr/src/$pat (the kernel suites install them)"
			continue
		fi
		kver=${hdr#/usr/src/linux-headers-}
		log=$out/dkms-build-$kver.log
		dkms build -m env -v "$version" -k "$kver" --kernelsourcedir "$hdr" "${opts[@]}" >"$log" 2>&1
		check "dkms build for $kver" '[ $? -eq 0 ]' "$log"
		ko=$out/dkms/env/$version/$kver/x86_64/module/env.ko
		[ -f "$ko" ] || ko=$ko.xz
		check "dkms built env.ko for $kver" \
			'[ -f "$ko" ] && /sbin/modinfo -F vermagic "$ko" | grep -q "^$kver "' "$log"
		check "  modinfo describes the three parameters" \
			'[ "$(/sbin/modinfo -F parm "$ko" | sed "s/:.*(/ (/" | sort | tr "\n" " ")" = "cells (charp) debug_level (int) mtd (charp) " ] &&
			 /sbin/modinfo -F parm "$ko" | grep -q "^debug_level:log verbosity: -1 silent, 0 errors (default), 1 progress, 2 detail, 3 also reads every save back (int)$"'
	done
	check "DKMS's system tree is unchanged" '[ "$before" = "$(ls -laR /var/lib/dkms 2>/dev/null | md5sum)" ]'
fi

# DKMS as a user of each release has it: env-dkms installed with dpkg in a
# chroot of the release (qemu/kernels.sh keeps them under
# /var/cache/env-kernels), the module built by that release's dkms with its
# own headers and compiler, then the package purged again.
ROOT=$top
. "$top/qemu/kernels.sh"
if [ -f "$dkms_deb" ]; then
	for rel in ${DKMS_RELEASES:-bullseye bookworm trixie sid}; do
		log=$out/dkms-chroot-$rel.log
		( chroot_ensure "$rel" && chroot_kernel "$rel" linux-image-amd64 >"$out/kver-$rel" ) >"$log" 2>&1
		kver=$(cat "$out/kver-$rel" 2>/dev/null)
		if [ -z "$kver" ]; then
			result FAIL "$rel chroot: headers of its kernel" "$log"
			continue
		fi
		ch=$(chroot_dir "$rel")
		cp "$dkms_deb" "$ch/tmp/env-dkms.deb"
		chroot_run "$rel" dpkg -i /tmp/env-dkms.deb >>"$log" 2>&1
		check "$rel chroot: dpkg -i env-dkms" '[ $? -eq 0 ]' "$log"
		chroot_run "$rel" dkms build -m env -v "$version" -k "$kver" >>"$log" 2>&1
		check "$rel chroot: dkms build for $kver" '[ $? -eq 0 ]' "$log"
		ko=$(ls "$ch/var/lib/dkms/env/$version/$kver/x86_64/module/"env.ko* 2>/dev/null | head -n 1)
		check "$rel chroot: dkms built env.ko for $kver" \
			'[ -n "$ko" ] && /sbin/modinfo -F vermagic "$ko" | grep -q "^$kver "' "$log"
		chroot_run "$rel" dpkg --purge env-dkms >>"$log" 2>&1
		check "$rel chroot: dpkg --purge env-dkms takes the module away" \
			'[ $? -eq 0 ] && [ ! -e "$ch/var/lib/dkms/env" ] && [ ! -e "$ch/usr/src/env-$version" ]' "$log"
		rm -f "$ch/tmp/env-dkms.deb"
	done
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
