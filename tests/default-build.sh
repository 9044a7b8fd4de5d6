#!/usr/bin/env bash
# The documented build (docs/envctl.md), cmake -S . -B build with no build type, is an
# optimized one: configures the tree into a fresh folder as that build does
# (the tests on, the default) and checks
# the build type it chose and that every compile of every target, the
# module's code among them, carries an optimization level other than -O0.
#   tests/default-build.sh SOURCE_DIR
set -euo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if ! cmake -S "$src" -B "$tmp/build" >"$tmp/cmake.log" 2>&1; then
	cat "$tmp/cmake.log"
	exit 1
fi
type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$tmp/build/CMakeCache.txt")
echo "build type: $type"
[ "$type" = RelWithDebInfo ] || { echo "FAIL: the build type is '$type', not RelWithDebInfo"; exit 1; }
python3 - "$tmp/build/compile_commands.json" "$src" <<'PY'
import json, re, shlex, sys
entries = json.load(open(sys.argv[1]))
bad, module = [], 0
for e in entries:
    args = e.get("arguments") or shlex.split(e["command"])
    levels = [a for a in args if re.fullmatch(r"-O[0-9sgz]?|-Ofast", a)]
    # The last -O given is the one the compiler uses.
    if not levels or levels[-1] in ("-O0", "-O"):
        bad.append(f"{e['file']}: {levels or 'no -O'}")
    if re.search(r"/(store|editing|device|exports|lifecycle)/[^/]*\.cpp$", e["file"]):
        module += 1
print(f"{len(entries)} compiles, {module} of them the module's code")
if module == 0:
    sys.exit("FAIL: no compile of the module's code in the build")
if bad:
    sys.exit("FAIL: compiled without optimization:\n  " + "\n  ".join(bad))
PY
echo "PASS: every compile optimized"
