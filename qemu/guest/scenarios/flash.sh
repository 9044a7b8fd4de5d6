# The copies on NAND flash: bad blocks, choice of the newest copy, the save
# ring and its wrap, damaged copies and failing erases, each checked against
# what the peer tools read back.

mk_nodes
listing() { cat /dev/env1; echo _; }

# ---- choice of the copy, no bad blocks ----
nand_up
env_load >/dev/null
# Each case: the sequence bytes from block 0 on ("-" = erased) and the
# block that must be chosen; every copy names its own block.
while read -r seqs want; do
	erase_all
	b=0
	for s in $(echo $seqs | tr , ' '); do
		[ "$s" = - ] || put_image $b $s blk=$b
		b=$((b + 1))
	done
	check "copies $seqs: block $want chosen" "$(printf 'blk=%s\n_' $want)" "$(listing)"
done <<'T'
5 0
5,6,7,3 2
5,5 1
255,0,1 2
5,13 1
5,14 0
5,-,6 2
10,11,2,3 1
16,17,18,11,12,13,14,15 2
-,9,10,11,12,13,14,15 7
7,6 0
T

# A damaged newest copy is passed over with its CRCs in the log.
erase_all
put_image 0 5 blk=0
put_image 1 6 -c blk=1
get_block 1 /tmp/b1
crcs=$(envt crc /tmp/b1)
klog_mark
check "a copy with a wrong CRC is passed over" "$(printf 'blk=0\n_')" "$(listing)"
klog_check "  logged with the computed and the stored CRC" <<T
read_env: blk 1 CRC MISMATCH calc: $(echo $crcs | cut -d' ' -f2) device: $(echo $crcs | cut -d' ' -f4)
$(mismatches 2 11)
T
# A damaged sequence byte alone still passes.
envt mkimg /tmp/s.img 9 blk=2
printf '\x0b' | dd of=/tmp/s.img bs=1 seek=4 conv=notrunc 2>/dev/null
put_file 2 /tmp/s.img
check "a copy whose only damage is its sequence byte is valid" "$(printf 'blk=2\n_')" "$(listing)"

# The save ring: the last block wraps to block 0, sequence 255 to 0.
erase_all
put_image 11 255 a=1
echo b=2 >/dev/env2
check "a save after the last block goes to block 0" "crc=ok seq=0 entries=2 tail=zero
 a=1
 b=2" "$(show_block 0)"
check "  and that copy is the one loaded (255 to 0 is one step)" "$(printf 'a=1\nb=2\n_')" "$(listing)"
env_unload >/dev/null
nand_down

# ---- bad blocks 1 and 3 of the partition ----
nand_up badblocks=5,7
check "nandsim marked mtd1 blocks 1 and 3 bad" "2" "$(cat /sys/class/mtd/mtd1/bad_blocks)"
env_load >/dev/null
erase_all
put_image 0 5 a=1
klog_mark
setdbg 1
r=$(envt io /dev/env1 r r:100 r:100)
setdbg 0
check "bad blocks: the copy in block 0 reads" "open = 0
read 100 = 4 data=a=1\\n
read 100 = 0 data=
close = 0" "$r"
klog_check "bad blocks: the load at level 1" <<T
read_env: blk 0 seq 0x05
read_env: skipping bad block 1
$(mismatches 2 2)
read_env: skipping bad block 3
$(mismatches 4 11)
read_env: selected blk 0 seq 0x05
read_env: selected block 0
env_read: len=100, offset=0
env_read: len=100, offset=4
env_close: (PTR,PTR) minor=1
T
klog_mark
setdbg 1
echo b=2 >/dev/env2
setdbg 0
check "bad blocks: the save skips bad block 1" "$(printf 'crc=ok seq=6 entries=2 tail=zero\n a=1\n b=2')" "$(show_block 2)"
check "  logged" "save_env: saving environment to block 2 ..." "$(klog | grep saving)"
echo c=3 >/dev/env2
check "bad blocks: the next save skips bad block 3" "crc=ok seq=7 entries=3 tail=zero" "$(show_block 4 | head -n 1)"
check "bad blocks: the bad blocks were never written" "" "$(for b in 1 3; do show_block $b 2>/dev/null | grep crc=ok; done)"
check "bad blocks: the newest copy is loaded" "$(printf 'a=1\nb=2\nc=3\n_')" "$(listing)"
env_unload >/dev/null
nand_down

# ---- an erase that fails ----
# Chip block 6 is mtd1 block 2; it takes one erase (erase_all) and then fails.
nand_up weakblocks=6:1
env_load >/dev/null
erase_all
put_image 1 6 a=1
klog_mark
r=$(envt io /dev/env3 w 'w:b=2\n' 'w:c=3\n')
check "a failing erase passes its block over: both writes save further on" "open = 0
write 4 = 4
write 4 = 4
close = 0" "$r"
check "  logged" "save_env: erase of block 2 failed, err -5" "$(klog | grep 'save_env')"
check "  the first copy is in block 3, one sequence step after the last stored one" "crc=ok seq=7 entries=2 tail=zero
 a=1
 b=2" "$(show_block 3)"
check "  the next in block 4, block 2 passed over for the open" "crc=ok seq=8 entries=3 tail=zero
 a=1
 b=2
 c=3" "$(show_block 4)"
check "  and is the one loaded" "$(printf 'a=1\nb=2\nc=3\n_')" "$(listing)"
env_unload >/dev/null
nand_down

klog_sane "no kernel warnings"
