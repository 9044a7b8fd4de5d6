#!/bin/bash
# The proof that nothing is lost, in one command: power-cut torture, fault
# injection and hostile input under AddressSanitizer and
# UndefinedBehaviorSanitizer, contention under ThreadSanitizer, and the
# three libFuzzer targets, then a table of figures.
#
#   scripts/prove.sh          bounded run (a few minutes; what CI runs)
#   scripts/prove.sh --full   long run: more saves, every cut point of every
#                             save, longer contention and 30 minutes per fuzzer
#
# Builds go to build/prove-asan, build/prove-tsan and build/prove-fuzz.  The
# last line is "N passed, N failed"; the exit status is non-zero on any
# failure.  ENV_PROOF_FUZZ_SECONDS overrides the time per fuzzer, ENV_PROOF_JOBS
# the number of jobs (builds, shards and fuzzers at once; default: the cores).
set -u

mode=bounded
case "${1:-}" in
--full) mode=full ;;
"") ;;
*) echo "usage: $0 [--full]" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build
jobs=${ENV_PROOF_JOBS:-$(nproc 2>/dev/null || echo 2)}  # ENV_PROOF_JOBS: at most that many at once
mkdir -p "$out"
figures=$out/prove-figures.txt
logs=$out/prove-logs
rm -rf "$figures" "$logs"
mkdir -p "$logs"

if [ "$mode" = full ]; then
    scale=125       # 3,000 saves per geometry
    cuts=0          # every planned cut point of every save
    fuzz_seconds=${ENV_PROOF_FUZZ_SECONDS:-1800}
else
    scale=30        # 720 saves per geometry: the sequence byte wraps twice
    cuts=3
    fuzz_seconds=${ENV_PROOF_FUZZ_SECONDS:-60}
fi

step() {  # step NAME COMMAND...: run, log, count
    local name=$1
    shift
    local t0=$SECONDS
    if "$@" >"$logs/$name.log" 2>&1; then
        echo "$name ok" >>"$logs/steps"
        printf '  %-16s ok      (%ds)\n' "$name" $((SECONDS - t0))
    else
        echo "$name FAILED" >>"$logs/steps"
        printf '  %-16s FAILED  (%ds, see %s)\n' "$name" $((SECONDS - t0)) "$logs/$name.log"
        tail -n 30 "$logs/$name.log" | sed 's/^/      /'
    fi
}

build() {  # build DIR TARGETS... -- CMAKE-ARGS...
    local dir=$1
    shift
    local targets=()
    while [ "$1" != -- ]; do targets+=("$1"); shift; done
    shift
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" &&
        make -C "$dir" -j"$jobs" "${targets[@]}"
}

# A gtest binary split over the cores, figures collected.
run_sharded() {  # run_sharded BINARY [FILTER]
    local bin=$1 filter=${2:-*} pids=() rc=0 i
    for ((i = 0; i < jobs; i++)); do
        GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$i ENV_PROOF_SCALE=$scale ENV_PROOF_CUTS=$cuts \
            ENV_PROOF_FIGURES=$figures "$bin" --gtest_filter="$filter" &
        pids+=($!)
    done
    for p in "${pids[@]}"; do wait "$p" || rc=1; done
    return $rc
}

run_fuzzer() {  # run_fuzzer TARGET
    local t=$1
    local work=$out/prove-fuzz/corpus-$t
    mkdir -p "$work"
    "$out/prove-fuzz/fuzz/$t" "$work" "$root/fuzz/corpus/$t" -max_total_time="$fuzz_seconds" \
        -print_final_stats=1 -timeout=30 || return 1
}
fuzzers="fuzz_flash fuzz_writes fuzz_ring"
# fuzz_ring checks that a load gives the whole list of the last save that
# returned 0 (or of a later failed one); a breach fails the run.  ENV_PROOF_RING_STRICT=0 only
# counts breaches in the figures (for a save ring under repair).
[ "${ENV_PROOF_RING_STRICT:-1}" = 1 ] || export ENV_FUZZ_RING=report
# What each fuzzer covers, printed beside its figures.
fuzz_domain() {
    case $1 in
    fuzz_flash) echo "1-4 blocks of 16 KiB, each erased, raw bytes or a copy (valid, filled, damaged), any bad-block mask; up to 6 of (16 KiB of listing at most): read minor against ReadEnv, ReadEnv of any length, ReadEnvVar, WriteEnvVar, bulk and single-line writes; debug_level -1, or 0-3 when the input asks" ;;
    fuzz_writes) echo "2 blocks of 16 KiB holding a newer and an older copy; up to 3 opens of the single-line and bulk minors, 64 writes of any bytes (a few over the 64 KiB limit), 32 line ends; every write's result and the stored list against a model of both writers" ;;
    fuzz_ring) echo "select_block over tables of 0-1100 entries against the rule; rings of 1-8 blocks of 16 KiB with any sequence bytes, damaged and bad blocks; up to 8 saves (WriteEnvVar, or 1-3 bulk lines in one open), each a fresh value over 4 names, each under up to 3 of: write failing after programming, short length after a complete write, erase failing after erasing or leaving the data, read failing once, corrected (-EUCLEAN) and uncorrectable (-EBADMSG) reads, write refused, block wearing out, and failures that come and go for 1-5 reads (-EIO, -EBADMSG with the bytes intact, -EBADMSG with them torn, an erase failing leaving the data and then -EBADMSG reads); the whole list a load gives checked after each use with >= 2 blocks that take a copy, a refusal with nothing armed a breach; and ring_save over pre-filled histories (plain ring, random, sparse, all-same, descending, steps of 9, wrapping chains, past the 248-block ring, only past it) of 1-1100 good blocks with bad and torn (-EBADMSG until erased) blocks every n-th, up to 64 saves, any refusal a breach" ;;
    esac
}

echo "prove ($mode): building"
asan_args=(-DENV_SANITIZE=address,undefined)
step build-asan build "$out/prove-asan" powercut_test faults_test hostile_test ring_model_test ring_saves_test envctl envctl_test -- "${asan_args[@]}"
step build-tsan build "$out/prove-tsan" contention_test -- -DENV_SANITIZE=thread
build_fuzz() {
    CC=clang CXX=clang++ build "$out/prove-fuzz" $fuzzers -- -DCMAKE_C_COMPILER=clang \
        -DCMAKE_CXX_COMPILER=clang++ -DENV_SANITIZE=address,undefined -DENV_BUILD_FUZZ=ON -DENV_BUILD_TESTS=OFF
}
step build-fuzz build_fuzz

echo "prove ($mode): running"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
[ -x "$out/prove-asan/tests/powercut_test" ] && step powercut run_sharded "$out/prove-asan/tests/powercut_test"
[ -x "$out/prove-asan/tests/faults_test" ] && step faults run_sharded "$out/prove-asan/tests/faults_test"
[ -x "$out/prove-asan/tests/hostile_test" ] && step hostile run_sharded "$out/prove-asan/tests/hostile_test"
# The save ring: the model check (--full: the whole domain) and real saves.
[ "$mode" = full ] && export ENV_RING_MODEL=full ENV_RING_HISTORY=full
[ -x "$out/prove-asan/tests/ring_model_test" ] && step ring-model run_sharded "$out/prove-asan/tests/ring_model_test"
[ -x "$out/prove-asan/tests/ring_saves_test" ] && step ring-saves run_sharded "$out/prove-asan/tests/ring_saves_test"
# 600 envctl set as processes on images another writer left (the plain
# ring's lap on 256 and 1,024 blocks, a nine-block chain): every one exits 0.
[ -x "$out/prove-asan/tests/envctl_test" ] && ENV_ENVCTL_SETS=600 step envctl-histories run_sharded \
    "$out/prove-asan/tests/envctl_test" 'Histories/EnvctlHistories.*'

[ -x "$out/prove-tsan/tests/contention_test" ] && step contention-tsan run_sharded "$out/prove-tsan/tests/contention_test" 'Contention*'
if [ -x "$out/prove-fuzz/fuzz/fuzz_flash" ]; then
    running=0
    for t in $fuzzers; do  # as many at once as there are cores, one core each
        step "$t" run_fuzzer "$t" &
        running=$((running + 1))
        if [ "$running" -ge "$jobs" ]; then
            wait -n
            running=$((running - 1))
        fi
    done
    wait
    for t in $fuzzers; do  # a step that died says nothing
        grep -q "^$t " "$logs/steps" || echo "$t FAILED" >>"$logs/steps"
    done
fi

# ---- figures ---------------------------------------------------------------
echo
echo "Figures ($mode)"
echo
printf '%-14s %6s %5s %6s %7s %7s %6s %5s %5s %6s\n' geometry blocks good saves wraps cuts old new lost other
awk '/^PROOF powercut/ {
        for (i = 3; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
        printf "%-14s %6s %5s %6s %7s %7s %6s %5s %5s %6s%s\n", v["geometry"], v["blocks"], v["good"],
            v["saves"], v["seq_wraps"], v["cuts"], v["old"], v["new"], v["lost"], v["other"],
            (v["good"] == 1 ? "   (one good block: loss expected)" : "")
        c += v["cuts"]; o += v["old"]; n += v["new"]; l += v["lost"]; x += v["other"]
        if (v["good"] >= 2) l2 += v["lost"]; else l1 += v["lost"]
        sa += v["saves_after_cut"]; fb += v["boots_with_reads_failing"]; rr += v["refused_reading"]; la += v["lists_lost_after_cut"]
     }
     END { printf "%-14s %6s %5s %6s %7s %7d %6d %5d %5d %6d\n", "total", "", "", "", "", c, o, n, l, x
           printf "\nsaves cut: %d (old %d, new %d, lost %d); lost with >= 2 good blocks: %d; lost with 1 good block: %d\n", c, o, n, l, l2, l1
           printf "saves after a cut: %d, each checked whole (the list read back plus its edit); %d of their boots with the cut save'"'"'s block failing 1-3 reads (-EIO or -EBADMSG), %d refused there; lists lost: %d\n", sa, fb, rr, la }' "$figures" 2>/dev/null
awk '/^PROOF faults/ { for (i = 3; i <= NF; i++) { split($i, kv, "="); s += (kv[1] == "points") ? kv[2] : 0 } }
     END { printf "fault points tried: %d, each with no leak and the record free\n", s }' "$figures" 2>/dev/null
awk '/^PROOF hostile/ { for (i = 3; i <= NF; i++) { split($i, kv, "="); v[kv[1]] += kv[2] } }
     END { printf "hostile inputs tried: %d in %d cases, nothing lost\n", v["inputs"], v["cases"] }' "$figures" 2>/dev/null
# The save ring's domain: ring sizes, bad blocks, failure kinds, saves.
awk '/^PROOF ring-model/ { for (i = 3; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
        split(v["good"], r, "[.(]"); if (lo == "" || r[1] + 0 < lo) lo = r[1] + 0; if (r[3] + 0 > hi) hi = r[3] + 0
        n += v["sizes"]; s += v["saves"]; f += v["failed"]; x += v["injected"]; w += v["wrong"]; q += v["refused"]
        sf += v["stored_but_failed"]; t = v["tail"]; p = v["points"]; k = v["kinds(injected/refused/plans_losing_a_list)"]; nw += v["refused_newer"]; st += v["stuck"]
        lc += v["list_checks"]; ll += v["lists_lost"]; qr += v["refused_read_failed"]; qe += v["refused_erase_failed"]; qp += v["refused_readable"] }
     END { if (n) { printf "ring model: every ring size %d..%d (%d sizes), bad blocks none and spread, %d saves (3+ wraps of the sequence byte per size, each a fresh value over 4 names), %d failures injected at every operation of %s save(s) per size + %s saves after each, %d failed saves (%d stored), %d refused, wrong loads: %d\n", lo, hi, n, s, x, p, t, f, sf, q, w
           gsub(/:[0-9]+\/[0-9]+\/[0-9]+/, "", k); printf "ring model failure kinds: %s (reads-fail: 1-5 failing reads, -EIO, -EBADMSG intact or torn, on the newest copy, the older one, the block after it and after a save of the same list, at 3 reads also with a block going bad and a torn one)\n", k
           printf "ring model whole list: %d loads compared, lists lost: %d\n", lc, ll
           printf "ring model refusals: %d (%d after a re-read changed the copy a load chooses; %d in opens where a read failed, %d where an erase failed leaving the data); refused with every block readable: %d, in opens where every read and erase worked: %d\n", q, nw, qr, qe, st, qp } }' "$figures" 2>/dev/null
awk '/^PROOF ring-history/ { for (i = 3; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
        n += v["sizes"]; a += v["all_combinations_at"]; r += v["runs"]; s += v["saves"]; o += v["ok"]; q += v["refused"]; w += v["wrong"]; e += v["stale_erases"]; t += v["torn_blocks"]; u += v["worn_blocks"]; h = v["histories"]; ll += v["lists_lost"] }
     END { if (n) printf "ring histories: every ring size 1..1100 (%d sizes) from pre-filled partitions (%s), bad blocks none and spread, with and without torn blocks (reads -EBADMSG until erased; %d in all) and worn ones (-EBADMSG erased or not; %d in all): every combination at %d sizes, two in rotation at the others; %d runs, %d saves, %d succeeded, %d refused, %d erases of stale copies and torn or worn blocks, wrong loads: %d, lists lost: %d\n", n, h, t, u, a, r, s, o, q, e, w, ll }' "$figures" 2>/dev/null
awk '/^PROOF ring-saves/ { for (i = 3; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
        sizes = sizes (sizes ? "," : "") v["good"] (v["bad"] > 0 ? "(bad " v["bad"] ")" : ""); s += v["saves"]; x += v["injected"]; w += v["wrong"]; k = v["kinds"]
        q += v["refused"]; qp += v["refused_plain"]; lc += v["list_checks"]; ll += v["lists_lost"] }
     END { if (s) printf "ring saves on the simulated NAND: good blocks %s; %d saves (each a fresh value over 64 names), %d failures (%s); %d loads compared whole, wrong loads: %d, lists lost: %d; %d refused, %d of them with no failure in the open\n", sizes, s, x, k, lc, w, ll, q, qp }' "$figures" 2>/dev/null
grep -q '^envctl-histories ok' "$logs/steps" 2>/dev/null &&
    echo "envctl set as processes on pre-filled images (9 blocks: 126 125 126 126 127 127 127 126 and one erased; 256 and 1,024 blocks of 16 KiB, block i holding i mod 256): 600 sets each, every one exited 0 and get gave the last"
grep '^PROOF contention' "$figures" 2>/dev/null | sed 's/^PROOF contention /contention: /' | head -3
for t in $fuzzers; do
    if [ -f "$logs/$t.log" ]; then
        runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$logs/$t.log" | grep -o '[0-9]*$' | tail -1)
        rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$logs/$t.log" | grep -o '[0-9]*$' | tail -1)
        extra=
        if [ "$t" = fuzz_ring ]; then
            breaches=$(grep -o '^fuzz_ring: breaches: [0-9]*' "$logs/$t.log" | grep -o '[0-9]*$' | tail -1)
            extra=", breaches of the load-after-save rule: ${breaches:-0}"
            [ "${ENV_PROOF_RING_STRICT:-1}" = 1 ] || extra="$extra (counted, not failed)"
        fi
        echo "fuzz $t (${fuzz_seconds}s, one core): ${runs:-0} executions, ${rate:-0}/s$extra; domain: $(fuzz_domain "$t")"
    fi
done
echo
# A sanitizer report anywhere is a failure, whatever the exit status said.
reports=$(cat "$logs"/*.log 2>/dev/null |
          grep -c -E 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|WARNING: ThreadSanitizer|ERROR: libFuzzer')
echo "sanitizer reports: $reports"
[ "$reports" -eq 0 ] || echo "sanitizer FAILED" >>"$logs/steps"
# The figures themselves: nothing lost with two or more good blocks.
lost2=$(awk '/^PROOF powercut/ { for (i = 3; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
             if (v["good"] >= 2) l += v["lost"] + v["other"]; else l += v["other"] } END { print l + 0 }' "$figures" 2>/dev/null)
[ "${lost2:-0}" -eq 0 ] || echo "figures FAILED" >>"$logs/steps"
ring_wrong=$(awk '/^PROOF ring-(model|saves|history)/ { for (i = 3; i <= NF; i++) { split($i, kv, "="); if (kv[1] == "wrong" || kv[1] == "stuck" || kv[1] == "lists_lost" || kv[1] == "refused_readable" || kv[1] == "refused_plain") w += kv[2]; if ($2 == "ring-history" && kv[1] == "refused") w += kv[2] } }
                  /^PROOF powercut/ { for (i = 3; i <= NF; i++) { split($i, kv, "="); if (kv[1] == "lists_lost_after_cut") w += kv[2] } } END { print w + 0 }' "$figures" 2>/dev/null)
[ "${ring_wrong:-0}" -eq 0 ] || echo "ring figures FAILED" >>"$logs/steps"

passed=$(grep -c ' ok$' "$logs/steps" 2>/dev/null)
failed=$(grep -c ' FAILED$' "$logs/steps" 2>/dev/null)
echo "total time: ${SECONDS}s"
echo "${passed:-0} passed, ${failed:-0} failed"
[ "${failed:-0}" -eq 0 ]
