#!/usr/bin/env bash
# End-to-end: envctl images of 249, 256 and 258 blocks of 16 KiB (bad blocks
# in the last), hundreds of `envctl set k=N`, many of them killed (SIGKILL)
# at random moments part-way through their save.  After every run, `envctl
# get k` must give the value of the last set that exited 0, or of a later
# one that was killed after its copy was stored.
#
#   tests/ring-kill.sh ENVCTL [SETS]      (SETS per image, default 270: the
#                                         ring comes round, the byte wraps)
set -u
envctl=${1:?usage: $0 ENVCTL [SETS]}
sets=${2:-270}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
RANDOM=14
fail=0 total_sets=0 total_kills=0

run() {  # run NAME BLOCKS BAD
    local name=$1 blocks=$2 bad=$3 img=$work/$1.img ok=0 killed=0 i got st
    local args=(--image "$img" --erase-size 16K)
    [ -n "$bad" ] && args+=(--bad-blocks "$bad")
    "$envctl" "${args[@]}" create --size $((blocks * 16))K || { echo "$name: create failed"; fail=1; return; }
    "$envctl" "${args[@]}" set k=0 || { echo "$name: first set failed"; fail=1; return; }
    for ((i = 1; i <= sets; i++)); do
        if ((i % 3 == 0)); then
            # Killed after a random 0 to 99 ms: before, during or after its save.
            # --foreground: timeout waits until the killed set is gone (one
            # stuck in a write of a busy disk holds its lock until then).
            (timeout --foreground --preserve-status -s KILL "0.0$((RANDOM % 100))" "$envctl" "${args[@]}" set "k=$i") 2>/dev/null
            st=$?
            # timeout sends the KILL to its whole process group, itself
            # included, so it may be gone while the killed envctl is still
            # exiting and holds its lock: the next envctl would find the
            # image busy.  Wait for the lock to go, as a user would.
            flock -w 10 "$img" true
        else
            "$envctl" "${args[@]}" set "k=$i"
            st=$?
        fi
        if [ "$st" -eq 0 ]; then
            ok=$i
        elif [ "$st" -eq 137 ]; then
            killed=$((killed + 1))
        else
            echo "$name: set k=$i exited $st"
            "$envctl" "${args[@]}" --debug-level 1 get k 2>&1 | tail -5
            fail=1
        fi
        got=$("$envctl" "${args[@]}" get k)
        st=$?
        # The last set that exited 0, or a later one killed after storing.
        if [ "$st" -ne 0 ] || [ "$got" -lt "$ok" ] || [ "$got" -gt "$i" ]; then
            echo "$name: after set k=$i (last success k=$ok) get k gives '$got' (exit $st)"
            "$envctl" "${args[@]}" scan | grep -v ' erased ' | head -40
            fail=1
            return
        fi
    done
    total_sets=$((total_sets + sets))
    total_kills=$((total_kills + killed))
    echo "PROOF ring-kill image=$name blocks=$blocks bad=${bad:-none} erase=16K sets=$sets killed=$killed last_ok=$ok wrong=0"
}

run 249x16K 249 ""
run 256x16K 256 ""
run 258x16K 260 "0,131"
echo "$total_sets sets, $total_kills killed, $([ $fail -eq 0 ] && echo "every get gave the last set that succeeded" || echo FAILED)"
exit $fail
