#!/usr/bin/env bash
# Builds the benchmarks in Release (build/bench), builds the Debian package
# and takes its envctl, runs them once and prints the ratios, every figure
# from that one run: among them the package's envctl (print, get, set,
# --help, a usage error) as whole processes beside the floor program
# (bench/floor.c) built with the package's flags and linked the same way,
# with their targets; the build's static envctl beside the static floor;
# and /bin/true.
#   scripts/bench.sh [extra Google Benchmark flags, e.g. --benchmark_filter=crc]
#   scripts/bench.sh --benchmark_filter='spawn|envctl|floor' --benchmark_repetitions=12
# BENCH_PACKAGE=0 leaves the package out (no dpkg-buildpackage).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
out=$top/build/bench
jobs=${BENCH_JOBS:-$(nproc 2>/dev/null || echo 2)}
. "$top/scripts/need-packages.sh"
need_packages cmake g++ libbenchmark-dev zlib1g-dev python3 || exit 2

cmake -S "$top" -B "$out" -DCMAKE_BUILD_TYPE=Release -DENV_BUILD_BENCH=ON -DENV_BUILD_TESTS=OFF >/dev/null
# env_bench depends on envctl when the tree has it: the process benchmarks
# run that binary, and are left out of a tree without it.
cmake --build "$out" -j "$jobs" --target env_bench >/dev/null

# What ships: the envctl of the package, built as dpkg-buildpackage builds
# it (debian/rules: its flags from dpkg-buildflags, its link), from a copy
# of the tree as a fresh clone has it; and the floor compiled with the same
# flags and linked the same way (the C library shared, the rest static:
# zlib's archive, as envctl carries its own CRC).  Both are copied into
# $pkg/bin as an install copies a file (a file as the linker wrote it maps
# differently from the page cache).
pkg=$out/package
package=()
if [ "${BENCH_PACKAGE:-1}" != 0 ]; then
	need_packages dpkg-dev debhelper dh-dkms || exit 2
	version=$(dpkg-parsechangelog -l debian/changelog -SVersion)
	rm -rf "$pkg"
	src=$pkg/src/env-$version
	mkdir -p "$src" "$pkg/bin"
	if git rev-parse --git-dir >/dev/null 2>&1; then
		git ls-files -z --cached --others --exclude-standard | xargs -0 -I{} cp --parents -a {} "$src/"
	else
		tar -c --exclude=./build --exclude=./.git . | tar -x -C "$src"
	fi
	if ! (cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b) >"$pkg/build.log" 2>&1; then
		tail -n 30 "$pkg/build.log" >&2
		echo "bench: dpkg-buildpackage failed (log: $pkg/build.log)" >&2
		exit 1
	fi
	dpkg-deb -x "$(ls "$pkg"/src/envctl_"$version"_*.deb)" "$pkg/root"
	maint=$(sed -n 's/^export DEB_BUILD_MAINT_OPTIONS *= *//p' debian/rules)
	(
		eval "$(DEB_BUILD_MAINT_OPTIONS=$maint dpkg-buildflags --export=sh)"
		# shellcheck disable=SC2086 # the flags are words
		${CC:-cc} $CPPFLAGS $CFLAGS -I include -I platform bench/floor.c -o "$pkg/floor" \
			$LDFLAGS -static-libgcc -Wl,-Bstatic -lz -Wl,-Bdynamic
		echo "package flags: CFLAGS=$CFLAGS CPPFLAGS=$CPPFLAGS LDFLAGS=$LDFLAGS" >"$pkg/flags.txt"
	)
	install -m 0755 "$pkg/root/usr/bin/envctl" "$pkg/bin/envctl"
	install -m 0755 "$pkg/floor" "$pkg/bin/floor"
	package=(env "ENV_BENCH_PACKAGE=$pkg/bin")
fi

echo "machine: $(nproc) CPUs, $(lscpu | sed -n 's/^Model name: *//p' | head -1); load average $(cut -d' ' -f1-3 /proc/loadavg)"
if [ ${#package[@]} -gt 0 ]; then
	deb=$(ls "$pkg"/src/envctl_*.deb)
	echo "package: ${deb##*/} at $(git rev-parse --short HEAD 2>/dev/null || echo '?'); $(cat "$pkg/flags.txt")"
fi
# Repetitions interleaved at random, so that a change of load on the machine
# during the run falls on every benchmark alike; the medians are compared.
"${package[@]}" "$out/bench/env_bench" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_min_time=0.1 --benchmark_out="$out/results.json" --benchmark_out_format=json \
  "$@" >"$out/results.txt"
python3 "$top/bench/ratios.py" "$out/results.json"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "(raw results: $out/results.txt, $out/results.json)"
