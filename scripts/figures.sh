#!/usr/bin/env bash
# Writes the run figures of docs/FIGURES.md from the logs of a test run, so
# that no figure is copied by hand:
#
#   scripts/figures.sh [-o FILE] [--commit REV] [--cores TEXT] [--title TEXT] LOG...
#
# A LOG is one of
#   - the output of scripts/test-all.sh (its "=== summary" block: every
#     stage's counts and time, then the FIGURES lines it repeats);
#   - a folder of stage logs (build/test-logs of that run): each stage's
#     counts, FIGURES lines, kernel release and number of scenarios booted,
#     and the proof's table of figures (scripts/prove.sh);
#   - the output of one suite (qemu/run-suite.sh, qemu/arm/run-arm-suite.sh,
#     qemu/nand/powercut.sh, scripts/prove.sh): its last "N passed, N failed"
#     line and its FIGURES lines, the stage named after the file.
# Each LOG becomes a section of its own; --commit, --cores and --title give
# the domain of the LOGs that follow them (a "RUN ..." line that
# scripts/test-all.sh prints gives it too, where the log has one).
#
# FILE (default docs/FIGURES.md) keeps everything outside the generated part,
# between the lines "<!-- figures.sh: begin -->" and "<!-- figures.sh: end -->":
# the hand-kept records of runs that a test run does not repeat.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$top/docs/FIGURES.md
commit='' cores='' title=''
begin='<!-- figures.sh: begin -->'
end='<!-- figures.sh: end -->'

usage() { echo "usage: $0 [-o FILE] [--commit REV] [--cores TEXT] [--title TEXT] LOG..." >&2; exit 2; }

# The counts, time and figures of one stage log: the last "N passed, N
# failed" line (or ctest's closing line), the FIGURES lines.
counts_of() {
	local line
	line=$(grep -E '^([A-Za-z]+: )?[0-9]+ passed, [0-9]+ failed' "$1" | tail -n 1 || true)
	if [ -z "$line" ]; then
		line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$1" | tail -n 1 || true)
		[ -n "$line" ] && line=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1 \2/' |
			awk '{ printf "%d passed, %d failed (ctest)", $2 - $1, $1 }')
	fi
	echo "${line:-no count}"
}

# What a stage log says of its domain: the kernel and how many scenarios.
domain_of() {
	local k n
	k=$(sed -n -e 's/^== [^ ]*: kernel \([^ ]*\) (\(.*\))$/kernel \1 (\2)/p' \
		-e 's/^== kernel \([^ ]*\) ready.*/kernel \1/p' "$1" | head -n 1)
	n=$(sed -n 's/^== booting \([0-9]*\) scenarios.*/\1 scenarios/p' "$1" | head -n 1)
	echo "$k${k:+${n:+, }}$n"
}

figures_of() { # the FIGURES lines of a log, as list items
	grep -E '^FIGURES ' "$1" | sed -e 's/^FIGURES //' -e 's/^\([a-z0-9-]*\):/- **\1**:/' || true
}

proof_of() { # the figures block of scripts/prove.sh, as it printed it
	awk '/^Figures \(/ { on = 1 } on { print } /^total time:/ { on = 0 }' "$1"
}

# One section from the summary of a scripts/test-all.sh output.
from_summary() {
	echo "| stage | result | counts, time |"
	echo "|---|---|---|"
	awk '/^=== summary/ { on = 1; next }
	     on && /^(PASS|FAIL) / { r = $1; s = $2; $1 = $2 = ""; sub(/^ +/, ""); sub(/, log .*\)$/, ")"); printf "| `%s` | %s | %s |\n", s, r, $0 }
	     on && /^[0-9]+ passed, [0-9]+ failed$/ { total = $0 }
	     END { if (total) printf "| all | | %s |\n", total }' "$1"
	echo
	awk '/^=== summary/ { on = 1; next }
	     on && /^(PASS|FAIL) / { s = $2 }
	     on && /^    / { sub(/^    /, ""); f = $0; name = f; sub(/:.*/, "", name); sub(/^[^:]*: /, "", f)
	                     printf "- `%s`, **%s**: %s\n", s, name, f }' "$1"
}

# One section from a folder of stage logs.
from_folder() {
	local f name d
	echo "| stage | result | domain |"
	echo "|---|---|---|"
	for f in "$1"/*.log; do
		name=$(basename "$f" .log)
		[ "$name" = chroots ] && continue
		d=$(domain_of "$f")
		echo "| \`$name\` | $(counts_of "$f") | ${d:--} |"
	done
	echo
	for f in "$1"/*.log; do
		name=$(basename "$f" .log)
		figures_of "$f" | sed "s/^- /- \`$name\`, /"
	done
	for f in "$1"/*.log; do
		if grep -q '^Figures (' "$f"; then
			echo
			echo "Proof figures (\`scripts/prove.sh\`, stage \`$(basename "$f" .log)\`), as it printed them:"
			echo
			echo '```'
			proof_of "$f"
			echo '```'
		fi
	done
}

# One section from the output of one suite.
from_suite() {
	local d
	d=$(domain_of "$1")
	echo "Result: $(counts_of "$1")${d:+; $d}."
	echo
	figures_of "$1"
	if grep -q '^Figures (' "$1"; then
		echo
		echo '```'
		proof_of "$1"
		echo '```'
	fi
}

section() {
	local log=$1 what run
	run=$(sed -n 's/^RUN //p' "$log" 2>/dev/null | head -n 1 || true)
	if [ -d "$log" ]; then what="the stage logs in \`${log#"$top"/}\`"
	elif grep -q '^=== summary' "$log"; then what="the summary of \`scripts/test-all.sh\` in \`$(basename "$log")\`"
	else what="\`$(basename "$log")\`"; fi
	echo "### ${title:-$(basename "$log")}"
	echo
	echo "Domain: ${commit:+commit $commit, }${cores:+$cores, }${run:+$run, }from $what${commit:+}."
	[ -n "$commit$run" ] || echo "(The log does not name its commit.)"
	echo
	if [ -d "$log" ]; then from_folder "$log"
	elif grep -q '^=== summary' "$log"; then from_summary "$log"
	else from_suite "$log"; fi
	echo
}

gen=$(mktemp)
trap 'rm -f "$gen"' EXIT
n=0
while [ $# -gt 0 ]; do
	case $1 in
	-o) [ $# -ge 2 ] || usage; out=$2; shift 2 ;;
	--commit) [ $# -ge 2 ] || usage; commit=$2; shift 2 ;;
	--cores) [ $# -ge 2 ] || usage; cores=$2; shift 2 ;;
	--title) [ $# -ge 2 ] || usage; title=$2; shift 2 ;;
	-h|--help) usage ;;
	-*) usage ;;
	*) [ -e "$1" ] || { echo "figures: no $1" >&2; exit 2; }
		section "$1" >>"$gen"; n=$((n + 1)); title=; shift ;;
	esac
done
[ $n -gt 0 ] || usage

new=$(mktemp)
trap 'rm -f "$gen" "$new"' EXIT
if [ -f "$out" ] && grep -qxF "$begin" "$out" && grep -qxF "$end" "$out"; then
	{
		sed "/^$begin\$/q" "$out"
		echo
		cat "$gen"
		sed -n "/^$end\$/,\$p" "$out"
	} >"$new"
else
	{
		echo "# Figures"
		echo
		echo "The generated part below is written by \`scripts/figures.sh\` from a run's logs."
		echo
		echo "$begin"
		echo
		cat "$gen"
		echo "$end"
	} >"$new"
fi
mv "$new" "$out"
trap - EXIT
rm -f "$gen"
echo "figures: $n section(s) written to $out"
