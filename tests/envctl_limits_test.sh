#!/bin/sh
# envctl against the system's real limits: a full file system under a save
# (a small tmpfs in a mount namespace of its own, root only), a file-size
# limit, and an address-space limit at which an allocation inside a flash
# call fails.  Every failure must be its documented status (envctl --help): 8 for the file
# system with its own words, 10 for memory, never an abort.
#   envctl_limits_test.sh ENVCTL
set -u
envctl=$(readlink -f "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
status=0
fail() { echo "FAIL $*"; status=1; }

# A full file system: the image's erased blocks are holes, so an erase
# needs space it cannot have.
if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
  unshare -m sh -c '
    envctl=$1; work=$2
    mkdir "$work/mnt" && mount -t tmpfs -o size=512k tmpfs "$work/mnt" || exit 77
    "$envctl" --image "$work/src.img" --erase-size 32K create --size 64K || exit 1
    truncate -s 1M "$work/mnt/env.img"
    dd if="$work/src.img" of="$work/mnt/env.img" bs=16K count=1 conv=notrunc 2>/dev/null
    cp "$work/mnt/env.img" "$work/before.img"
    dd if=/dev/zero of="$work/mnt/fill" bs=4K 2>/dev/null
    for args in "--erase-size 32K set a=1" "set a=1" "--erase-size 32K set b=2" ; do
      "$envctl" --image "$work/mnt/env.img" $args 2>"$work/err"; s=$?
      [ $s = 8 ] || { echo "FAIL full tmpfs: $args: status $s: $(cat "$work/err")"; exit 1; }
      grep -q "No space left on device" "$work/err" || { echo "FAIL full tmpfs: $(cat "$work/err")"; exit 1; }
      cmp -s "$work/mnt/env.img" "$work/before.img" || { echo "FAIL full tmpfs: image changed"; exit 1; }
    done
    [ "$("$envctl" --image "$work/mnt/env.img" --erase-size 32K print)" = "" ] || exit 1
  ' sh "$envctl" "$work"
  s=$?
  [ $s = 0 ] || [ $s = 77 ] || fail "full file system"
else
  echo "SKIP full file system: needs root and mount namespaces"
fi

# A file-size limit: every write fails with EFBIG.
"$envctl" create || fail "create"
cp env.img before.img
# (standard error into a pipe: a file would be under the limit too)
err=$( (ulimit -f 0; "$envctl" set a=1) 2>&1 >/dev/null); s=$?
[ $s = 8 ] && echo "$err" | grep -q "File too large" || fail "ulimit -f: status $s: $err"
cmp -s env.img before.img || fail "ulimit -f: image changed"

# Address-space limits around the point where the save's allocations fail.
# A limit at which envctl cannot even start (every build with the
# sanitizers) is passed over.
tried=0
for v in $(seq 2000 100 4000); do
  (ulimit -v $v; "$envctl" help) >/dev/null 2>&1 || continue  # (the shell may report the crash)
  for cmd in "set b=$v" "delete a" "import -"; do
    (ulimit -v $v; echo "c=$v" | "$envctl" $cmd) >/dev/null 2>err; s=$?
    case $s in
      0|10) tried=$((tried + 1)) ;;
      *) fail "ulimit -v $v: $cmd: status $s: $(cat err)" ;;
    esac
  done
done
echo "address-space limits tried: $tried"
exit $status
