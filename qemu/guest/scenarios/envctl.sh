# envctl, the board's tool, over the real MTD device: it provisions the
# partition, edits it while the module is away, and reads what the module
# saved; on NAND with bad blocks (nandsim) and on RAM without bad-block
# support (mtdram).  The peer tools (nanddump, envt) read its copies on
# their own.

if ! have_envctl; then
	fail "envctl is in the initramfs"
	exit 0
fi

mk_nodes
E="envctl --device /dev/mtd1"
listing() { cat /dev/env1; echo _; }
lines() { printf '%s\n' "$@"; echo _; }

# run CMD...: the command's standard output, then "status N"; its standard
# error goes to /tmp/err.
run() { "$@" 2>/tmp/err; echo "status $?"; }

# rows: envctl's scan of mtd1, one "BLOCK STATE [SEQ]" per block, the block
# a load chooses marked "<- load".
rows() {
	$E scan | awk '$1 ~ /^[0-9]+$/ {
		s = $3; q = $4
		if ($3 == "CRC") { s = "mismatch"; q = $5 }
		# "valid (read reported ECC error -74)": valid, the read failed
		if ($4 == "(read") { s = "valid(ECC" substr($8, 1, length($8) - 1) ")"; q = $9 }
		if (s == "bad") q = ""
		printf "%s %s%s%s\n", $1, s, (q == "" ? "" : " " q), ($NF == "load" ? " <- load" : "")
	}'
}
erased_rows() {
	b=$1
	while [ $b -le $2 ]; do echo "$b erased 0xff"; b=$((b + 1)); done
}
# stored_crc BLOCK: the stored CRC that envctl's scan shows for BLOCK.
stored_crc() { $E scan | awk -v b=$1 '$1 == b { print $5 }'; }

cat >/tmp/first.env <<'T'
stage=factory
T
cat >/tmp/board.env <<'T'
# board defaults

bootdelay=3
bootargs=console=ttyS0,115200 root=/dev/mtdblock2
bootcmd=nand read 0x80000 0x100000 0x400000; bootm
x=foo=bar
T
BOARD=$(lines bootdelay=3 'bootargs=console=ttyS0,115200 root=/dev/mtdblock2' \
	'bootcmd=nand read 0x80000 0x100000 0x400000; bootm' x=foo=bar)

# ---- NAND: mtd1 blocks 0 and 2 bad ----
nand_up badblocks=4,6
check "nand: mtd1 blocks 0 and 2 are bad" "2" "$(cat /sys/class/mtd/mtd1/bad_blocks)"
check "nand: print on the erased partition finds no valid copy" "status 4" "$(run $E print)"
check "nand: create on the erased partition" "status 0" "$(run $E create --from /tmp/first.env)"
check "nand: scan shows the bad blocks and the copy in the first good block" "0 bad
1 valid 0x00 <- load
2 bad
$(erased_rows 3 11)" "$(rows)"
check "  and names the chosen copy" "a load chooses block 1 (sequence 0x00)" "$($E scan | tail -n 1)"
check "  the peer tools read that copy" "crc=ok seq=0 entries=1 tail=zero
 stage=factory" "$(show_block 1)"
get_block 1 /tmp/b1
check "  scan's stored CRC is the one the peer computes" "0x$(envt crc /tmp/b1 | cut -d' ' -f2)" "$(stored_crc 1)"
check "  the bad blocks were not written" "" "$(for b in 0 2; do show_block $b 2>/dev/null | grep crc=ok; done)"

before=$(rows; show_block 1)
check "nand: a second create is refused while a valid copy is there" "status 9" "$(run $E create --from /tmp/board.env)"
check_match "  naming the block a load chooses" "block 1" "$(cat /tmp/err)"
check "  and the flash is as it was" "$before" "$(rows; show_block 1)"
# The only valid copy sits where the new one goes: it is put aside first,
# then the partition is left with the new copy alone.
check "nand: create --force replaces it" "status 0" "$(run $E create --force --from /tmp/board.env)"
check "  one copy, sequence 0, in the first good block" "0 bad
1 valid 0x00 <- load
2 bad
$(erased_rows 3 11)" "$(rows)"

check "nand: env.ko loads" "insmod = 0" "$(env_load)"
check "nand: minor 1 shows exactly the created list" "$BOARD" "$(listing)"
check "nand: envctl print shows the same list" "$BOARD" "$(envctl --device /dev/mtd1 print; echo _)"
check "nand: envctl get of a value holding =" "foo=bar
status 0" "$(run $E get x)"

# Changes through the module's minors, read back by envctl.
echo bootdelay=0 >/dev/env2
printf 'serial=42\nx=\n' >/dev/env3
AFTER=$(lines 'bootargs=console=ttyS0,115200 root=/dev/mtdblock2' \
	'bootcmd=nand read 0x80000 0x100000 0x400000; bootm' bootdelay=0 serial=42)
check "nand: the module's saves, as minor 1 shows them" "$AFTER" "$(listing)"
check "nand: envctl print sees the module's saves" "$AFTER" "$(envctl --device /dev/mtd1 print; echo _)"
check "nand: envctl get of a variable the module set" "42
status 0" "$(run $E get serial)"
check "nand: envctl get of a variable the module deleted: status 1" "status 1" "$(run $E get x)"
check "nand: scan follows the module's ring past bad block 2" "0 bad
1 valid 0x00
2 bad
3 valid 0x01
4 valid 0x02 <- load
$(erased_rows 5 11)" "$(rows)"
check "nand: env.ko unloads" "rmmod = 0" "$(env_unload)"

# Changes through envctl while the module is away, read by the module.
check "nand: envctl set, two assignments" "status 0" "$(run $E set a=1 bootdelay=5)"
check "nand: envctl delete" "status 0" "$(run $E delete serial)"
cat >/tmp/import.env <<'T'
# from the field
bootcmd=run netboot

a=
ethaddr=02:00:00:00:00:01
T
check "nand: envctl import" "status 0" "$(run $E import /tmp/import.env)"
check "nand: one save each, to the next good blocks" "5 valid 0x03
6 valid 0x04
7 valid 0x05 <- load" "$(rows | sed -n '6,8p')"
check "  the peer tools read the last one" "crc=ok seq=5 entries=4 tail=zero
 bootargs=console=ttyS0,115200 root=/dev/mtdblock2
 bootdelay=5
 bootcmd=run netboot
 ethaddr=02:00:00:00:00:01" "$(show_block 7)"
env_load >/dev/null
check "nand: the module reads envctl's changes" "$(lines 'bootargs=console=ttyS0,115200 root=/dev/mtdblock2' \
	bootdelay=5 'bootcmd=run netboot' ethaddr=02:00:00:00:00:01)" "$(listing)"
env_unload >/dev/null

# Refusals: each leaves the flash as it was.
before=$(rows)
big=$(head -c 16400 /dev/zero | tr '\0' v)
printf 'ok=1\nno equals sign\n' >/tmp/bad.env
while IFS='|' read -r want desc cmd; do
	check "nand: $desc: status $want" "status $want" "$(eval "run $cmd" | tail -n 1)"
done <<'T'
3|create on a device that does not exist|envctl --device /dev/mtd9 create --from /tmp/board.env
3|a device that is no MTD device|envctl --device /dev/null print
3|set through the read-only node|envctl --device /dev/mtd1ro set a=2
0|print through the read-only node|envctl --device /dev/mtd1ro print
3|create from a file that does not exist|$E create --force --from /tmp/none.env
1|get of a name never set|$E get nosuch
6|set of an assignment without =|$E set novalue
6|import of a file with a line without =|$E import /tmp/bad.env
5|set of a value larger than the data area|$E set big=$big
2|create with an image size|$E create --force --size 1M
2|get of a name holding =|$E get a=b
2|an unknown command|$E frob
T
check "nand: the refusals left the flash as it was" "$before" "$(rows)"

# Another envctl (here: any holder of the lock) makes it wait for no one.
rm -f /tmp/go
envt io /dev/mtd1 r lock hold:/tmp/go >/tmp/holder &
while ! grep -q holding /tmp/holder 2>/dev/null; do usleep 20000; done
check "nand: busy while another holds the device: status 7" "status 7" "$(run $E print | tail -n 1)"
touch /tmp/go
wait
check "  and usable once it lets go" "status 0" "$(run $E print | tail -n 1)"
nand_down

# ---- NAND: an erase that fails ----
# Chip block 6 is mtd1 block 2: create's erase is its last good one.
nand_up weakblocks=6:1
check "nand, failing erase: create" "status 0" "$(run $E create --from /tmp/first.env)"
check "  a set saves to block 1" "status 0" "$(run $E set a=1)"
check "  the next save's erase of block 2 fails: block 3 takes the copy, status 0" "status 0" "$(run $E --debug-level 1 set b=2)"
check_match "  in the module's own words (its log at --debug-level 1)" "erase of block 2 failed, err -5" "$(cat /tmp/err)"
check "  the list a load takes is the previous one plus the edit" "$(lines stage=factory a=1 b=2)" "$(envctl --device /dev/mtd1 print; echo _)"
nand_down

# ---- NAND: the newest copy's ECC fails ----
# The first page's ECC bytes (2 KiB pages: bytes 40 to 63 of its 64-byte
# OOB) programmed to zero: its data reads back unchanged, but as an
# uncorrectable ECC error.  The bytes pass the copy's CRC, so the copy is
# intact and is taken: passing it over would lose a=1, the last save.
nand_up
run $E create --from /tmp/first.env >/dev/null
run $E set a=1 >/dev/null
envt oobclear /dev/mtd1 $((ES + 40)) 24
check "nand, ECC failure, the bytes intact: scan shows block 1 valid, its ECC error, and chosen" "0 valid 0x00
1 valid(ECC-74) 0x01 <- load" "$(rows | head -n 2)"
check "  envctl print reads block 1" "$(lines stage=factory a=1)" "$(envctl --device /dev/mtd1 print; echo _)"
env_load >/dev/null
check "  as the module does" "$(lines stage=factory a=1)" "$(listing)"
env_unload >/dev/null
# The save goes on from that copy to the next block, as after a clean read.
check "  a set saves" "status 0" "$(run $E set b=2)"
check "  block 2 is the one a load takes" "2 valid 0x02 <- load" "$(rows | grep '^2 ')"
check "  with the whole list the load began from" "$(lines stage=factory a=1 b=2)" "$(envctl --device /dev/mtd1 print; echo _)"
nand_down

# ---- RAM (no bad-block support) ----
while read -r total erase nblocks; do
	mtdram_up $total $erase || { fail "mtdram $total/$erase did not load"; continue; }
	tag="mtdram ${total}K/${erase}K"
	check "$tag: create" "status 0" "$(run $E create --from /tmp/first.env)"
	check "$tag: scan: no bad blocks, the copy in block 0" "0 valid 0x00 <- load
$(erased_rows 1 $((nblocks - 1)))" "$(rows)"
	check "$tag: a second create is refused" "status 9" "$(run $E create --from /tmp/board.env)"
	check "$tag: and accepted with --force" "status 0" "$(run $E create --force --from /tmp/board.env)"
	env_load >/dev/null
	check "$tag: minor 1 shows exactly the created list" "$BOARD" "$(listing)"
	echo x= >/dev/env2
	echo serial=7 >/dev/env2
	check "$tag: envctl get of what the module set" "7
status 0" "$(run $E get serial)"
	check "$tag: envctl get of what the module deleted: status 1" "status 1" "$(run $E get x)"
	env_unload >/dev/null
	check "$tag: envctl set" "status 0" "$(run $E set serial=8)"
	env_load >/dev/null
	check "$tag: the module reads it" "$(lines bootdelay=3 'bootargs=console=ttyS0,115200 root=/dev/mtdblock2' \
		'bootcmd=nand read 0x80000 0x100000 0x400000; bootm' serial=8)" "$(listing)"
	env_unload >/dev/null
	check "$tag: the peer tools read envctl's copy" "crc=ok seq=3 entries=4 tail=zero" "$(show_block 3 | head -n 1)"
	mtdram_down
done <<'T'
256 16 16
512 64 8
T
mtdram_up 64 8
check "mtdram 64K/8K: erase blocks smaller than a copy: status 3" "status 3" "$(run $E create --from /tmp/first.env)"
mtdram_down

klog_sane "no kernel warnings"
