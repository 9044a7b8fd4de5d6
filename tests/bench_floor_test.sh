#!/bin/sh
# The benchmark's yardstick (bench/floor.c) does the work envctl does: on
# images of several erase sizes, the erase size it finds (erase size 0)
# loads the copy envctl loads, its save writes the copy envctl then reads,
# and a given erase size that the copies contradict is refused.  A floor
# that found a wrong size would time other reads than envctl's.
#   bench_floor_test.sh ENVCTL SOURCE_DIR
set -u
envctl=$(readlink -f "$1")
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL $*"; status=1; }

${CC:-cc} -O2 -I "$src/include" -I "$src/platform" "$src/bench/floor.c" -o "$work/floor" -lz ||
  { echo "FAIL floor.c does not build"; exit 1; }
floor=$work/floor
i=0
for row in "16K 256K 5" "64K 1M 3" "124K 992K 9" "128K 1M 0" "128K 1M 10" "256K 2M 1"; do
  set -- $row
  es=$1 size=$2 sets=$3
  img=$work/e$i.img
  i=$((i + 1))
  printf 'a=1\nbootcmd=run x\n' >"$work/list"
  "$envctl" --image "$img" --erase-size "$es" create --size "$size" --from "$work/list" || { fail "$row: create"; continue; }
  n=0
  while [ $n -lt "$sets" ]; do
    n=$((n + 1))
    "$envctl" --image "$img" --erase-size "$es" set "v$n=$n" || fail "$row: envctl set v$n"
  done
  "$envctl" --image "$img" --erase-size "$es" print >"$work/want" || fail "$row: envctl print"
  "$floor" "$img" 0 print >"$work/got"; s=$?
  [ $s = 0 ] && cmp -s "$work/want" "$work/got" || fail "$row: floor print (status $s) differs from envctl's: $(cat "$work/got")"
  # The floor's save, then envctl's whole list: the previous one plus the edit.
  "$floor" "$img" 0 save "f=$sets" || fail "$row: floor save"
  { cat "$work/want"; echo "f=$sets"; } >"$work/want2"
  "$envctl" --image "$img" --erase-size "$es" print >"$work/got2" || fail "$row: envctl print after the floor's save"
  cmp -s "$work/want2" "$work/got2" || fail "$row: after the floor's save envctl prints: $(cat "$work/got2")"
  # A copy at the second block is off the grid of twice the size: refused.
  if [ "$sets" -gt 0 ]; then
    twice=$(( ${es%K} * 2048 ))
    "$floor" "$img" "$twice" save g=1; s=$?
    [ $s = 2 ] || fail "$row: floor save with erase size $twice: status $s, not 2"
  fi
done
[ $status = 0 ] && echo "PASS bench floor: the erase size found, the copy loaded and saved as envctl does, over 6 geometries"
exit $status
