#!/bin/sh
# envctl --image on a block device (a loop device standing in for an eMMC
# partition): its size from the device, provisioned by create, found and
# given erase sizes, every save's whole list read back, the device's sync,
# and the refusals: mounted, held by another user, smaller than one block.
# Root only (losetup); skipped with a SKIP line otherwise.
#   envctl_block_test.sh ENVCTL
set -u
envctl=$(readlink -f "$1")
if [ "$(id -u)" != 0 ] || ! command -v losetup >/dev/null; then
  echo "SKIP envctl on a block device: needs root and losetup"
  exit 77
fi
work=$(mktemp -d)
loops=""
cleanup() {
  for l in $loops; do losetup -d "$l" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
status=0
fail() { echo "FAIL $*"; status=1; }
pass() { echo "PASS $*"; }

# An erased file of $2 bytes as a loop device; its node on stdout.
erased_loop() {
  head -c "$2" /dev/zero | tr '\0' '\377' >"$1"
  l=$(losetup -f --show "$1") || return 1
  loops="$loops $l"
  echo "$l"
}

dev=$(erased_loop flash.img 1048576) || { echo "SKIP envctl on a block device: no loop device can be made"; exit 77; }

# Provisioned in place (create on a block device), then saves, each with a
# fresh value, the whole list compared after each; the backing file holds
# the same ring (offsets block x 128K of the device's 1 MiB).
"$envctl" --image "$dev" create --from - <<'X' || fail "create on $dev"
board=loop
X
want="board=loop"
i=1
while [ $i -le 12 ]; do
  "$envctl" --image "$dev" set "n$((i % 3))=v$i" || fail "set $i"
  want=$(printf '%s\n' "$want" | grep -v "^n$((i % 3))=" ; echo "n$((i % 3))=v$i")
  got=$("$envctl" --image "$dev" print | sort)
  [ "$got" = "$(printf '%s\n' "$want" | sort)" ] || fail "after set $i: got [$got] want [$want]"
  i=$((i + 1))
done
scan=$("$envctl" --image "$dev" scan)
printf '%s\n' "$scan" | grep -q "^$dev: 8 blocks of 131072 bytes" || fail "scan of $dev: $scan"
printf '%s\n' "$scan" | grep -q "a load chooses block 4 (sequence 0x0c)" || fail "scan of $dev: $scan"
[ "$("$envctl" --image flash.img print | sort)" = "$(printf '%s\n' "$want" | sort)" ] || fail "the backing file"
[ $status = 0 ] && pass "create, 12 saves and scan on $dev (size from the device)"

# The sync: every save ends in an fdatasync of the device.
if command -v strace >/dev/null; then
  n=$(strace -f -e trace=fdatasync "$envctl" --image "$dev" set sync=1 2>&1 | grep -c '^fdatasync(.*= 0')
  [ "$n" -ge 1 ] && pass "a save syncs the device" || fail "no fdatasync in a save"
else
  echo "SKIP the device's sync: no strace"
fi

# Blocks of 124K (UBI's logical block on 2K-page NAND): given, then found.
dev124=$(erased_loop flash124.img $((8 * 126976))) || exit 1
"$envctl" --image "$dev124" --erase-size 124K create --from - </dev/null || fail "create 124K"
for i in 1 2 3; do "$envctl" --image "$dev124" --erase-size 124K set "k$i=$i" || fail "set 124K $i"; done
out=$("$envctl" --image "$dev124" --debug-level 1 print 2>err | sort)
[ "$out" = "$(printf 'k1=1\nk2=2\nk3=3')" ] || fail "124K print: $out"
grep -q "erase size 124K, from the copies" err || fail "124K not found: $(cat err)"
"$envctl" --image "$dev124" scan | grep -q "8 blocks of 126976 bytes" || fail "124K scan"
[ $status = 0 ] && pass "124K blocks on a block device, given and found"

# Refused: a device held by another user (O_EXCL), with nothing written.
cp flash.img before.img
python3 - "$envctl" "$dev" <<'X' || fail "held device"
import os, subprocess, sys
envctl, dev = sys.argv[1], sys.argv[2]
fd = os.open(dev, os.O_RDONLY | os.O_EXCL)
for args in (["set", "x=1"], ["print"]):
    r = subprocess.run([envctl, "--image", dev] + args, capture_output=True, text=True)
    if r.returncode != 7 or "busy: the block device is in use" not in r.stderr:
        print("FAIL held device:", args, r.returncode, r.stderr)
        sys.exit(1)
X
cmp -s flash.img before.img || fail "held device: written"
[ $status = 0 ] && pass "a held device is refused (7)"

# Refused: smaller than one block, no whole number of blocks.
small=$(erased_loop small.img 8192) || exit 1
"$envctl" --image "$small" print 2>err; s=$?
[ $s = 3 ] && grep -q "block device of 8192 bytes is smaller than one erase block" err || fail "small: $s $(cat err)"
odd=$(erased_loop odd.img $((1048576 + 4096))) || exit 1
"$envctl" --image "$odd" --erase-size 128K print 2>err; s=$?
[ $s = 3 ] && grep -q "is not a whole number of 131072-byte erase blocks" err || fail "odd: $s $(cat err)"
[ $status = 0 ] && pass "a device smaller than one block, or of no whole number of blocks, is refused (3)"

# Refused: mounted (in a mount namespace of its own), reads and writes.
if command -v mkfs.ext2 >/dev/null && unshare -m true 2>/dev/null; then
  fs=$(erased_loop fs.img 1048576) || exit 1
  mkfs.ext2 -q "$fs" >/dev/null 2>&1 || fail "mkfs"
  unshare -m sh -c '
    envctl=$1; fs=$2
    mkdir mnt && mount "$fs" mnt || exit 77
    for args in print "set a=1" create; do
      "$envctl" --image "$fs" $args 2>err; s=$?
      [ $s = 3 ] && grep -q "the block device is mounted on .*/mnt" err || { echo "FAIL mounted: $args: $s $(cat err)"; exit 1; }
    done
  ' sh "$envctl" "$fs"
  s=$?
  if [ $s = 0 ]; then pass "a mounted device is refused (3)"; elif [ $s = 77 ]; then echo "SKIP mounted: cannot mount"; else status=1; fi
else
  echo "SKIP mounted: needs mkfs.ext2 and mount namespaces"
fi
exit $status
