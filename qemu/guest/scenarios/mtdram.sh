# A NOR-like geometry: mtdram, no bad-block support, erase blocks of
# 16 KiB (exactly one image) and of 64 KiB, and one it must refuse.

mk_nodes
listing() { cat /dev/env1; echo _; }

while read -r total erase nblocks; do
	mtdram_up $total $erase || { fail "mtdram $total/$erase did not load"; continue; }
	tag="mtdram ${total}K/${erase}K"
	check "$tag: mtd1 is RAM without bad-block support" "ram" "$MTDTYPE"
	klog_mark
	check "$tag: load" "insmod = 0" "$(env_load debug_level=1)"
	klog_check "$tag: start-up log" <<T
env_init: got mtd1 $MTDNAME size $(printf '0x%x' $((total * 1024))) erase $(printf '0x%x' $((erase * 1024)))
env_init: environment uses $nblocks blocks
env_init: The major device number is 67.
T
	setdbg 0
	erase_all
	put_image $((nblocks - 1)) 3 a=1
	check "$tag: the copy in the last block reads" "$(printf 'a=1\n_')" "$(listing)"
	echo b=2 >/dev/env2
	check "$tag: the save wraps to block 0" "crc=ok seq=4 entries=2 tail=zero
 a=1
 b=2" "$(show_block 0)"
	printf 'c=3\nd=4\n' >/dev/env3
	check "$tag: bulk save to block 1" "crc=ok seq=5 entries=4 tail=zero" "$(show_block 1 | head -n 1)"
	env_unload >/dev/null
	env_load >/dev/null
	check "$tag: persists across a reload" "$(printf 'a=1\nb=2\nc=3\nd=4\n_')" "$(listing)"
	env_unload >/dev/null
	mtdram_down
done <<'T'
256 16 16
512 64 8
T

# Erase blocks smaller than an image cannot hold one: refused at start-up.
mtdram_up 64 8
klog_mark
check "mtdram 64K/8K: refused with EINVAL" "insmod = -EINVAL" "$(env_load)"
klog_check "mtdram 64K/8K: logged" <<'T'
env_init: mtd1 erase size 0x2000 is smaller than the 0x4000-byte environment
T
check "mtdram 64K/8K: the flash device was given back" "rmmod = 0" "$(envt rmmod mtdram)"
rmmod nandsim
klog_sane "no kernel warnings"
