# eMMC and SD through block2mtd (the rows whose medium is block2mtd-D-Nk):
# the device, named by mtd=, a save that returns only after its copy
# reached the disk, the same list through envctl and the block device, and
# the geometry the module refuses at load.  That a killed machine keeps
# every acknowledged save is qemu/emmc/powercut.sh's to show.

mk_nodes
listing() { cat /dev/env1; echo _; }
nand_up >/dev/null || { fail "the medium did not come up"; return; }
BDEV=${B2M_DEV#/dev/}
# writes_done: the disk's completed write requests (the block layer's count).
writes_done() { awk '{ print $5 }' /sys/class/block/$BDEV/stat; }

check "block2mtd makes the device over $B2M_DEV" "$B2M_DEV $((B2M_ES * 1024)) ram" "${MTDNAME##* } $ES $MTDTYPE"
env_create a=1 b=2
klog_mark
check "load by name (mtd=\"$MTDNAME\")" "insmod = 0" "$(env_load debug_level=1)"
klog_check "the start-up log names the device" <<T
env_init: got $MTDN $MTDNAME size $(printf '0x%x' $MTDSIZE) erase $(printf '0x%x' $ES)
env_init: environment uses $NBLOCKS blocks
env_init: The major device number is 67.
T
setdbg 0
check "the provisioned list" "$(printf 'a=1\nb=2\n_')" "$(listing)"

# The kernel writes back dirty pages after seconds; a save that returned
# with its copy still in the page cache shows no new write on the disk.
w0=$(writes_done)
echo c=3 >/dev/env2
w1=$(writes_done)
check "a save returns after the disk completed its writes" "yes" "$([ "$w1" -gt "$w0" ] && echo yes || echo "no: $w0 then $w1")"
check "  the copy in block 1 of the disk itself" "crc=ok seq=1 entries=3 tail=zero" \
	"$(dd if=$B2M_DEV of=/tmp/b1.img bs=16384 skip=$((ES / 16384)) count=1 2>/dev/null; envt show /tmp/b1.img | head -n 1)"
w0=$(writes_done)
printf 'd=4\ne=5\n' >/dev/env3
w1=$(writes_done)
check "a bulk save too" "yes" "$([ "$w1" -gt "$w0" ] && echo yes || echo "no: $w0 then $w1")"
check "envctl --device lists the module's list" "$(printf 'a=1\nb=2\nc=3\nd=4\ne=5\n_')" \
	"$(envctl --device /dev/$MTDN print; echo _)"
env_unload >/dev/null
check "a reload loads the last save" "$(printf 'insmod = 0\na=1\nb=2\nc=3\nd=4\ne=5\n_')" "$(env_load; listing)"
env_unload >/dev/null
# envctl's save on the MTD node: mtdchar syncs the device at the close,
# before envctl exits.
w0=$(writes_done)
envctl --device /dev/$MTDN set f=6
w1=$(writes_done)
check "envctl --device set returns after the disk completed its writes" "yes" "$([ "$w1" -gt "$w0" ] && echo yes || echo "no: $w0 then $w1")"
check "  and the module loads its list" "$(printf 'insmod = 0\na=1\nb=2\nc=3\nd=4\ne=5\nf=6\n_')" "$(env_load; listing)"
env_unload >/dev/null

# Without an erase size block2mtd takes the page size (4 KiB), too small
# for one copy: refused at load, the device given back.
nand_down
kmod_load block2mtd "block2mtd=$B2M_DEV" >/dev/null 2>&1 || fail "block2mtd without an erase size did not load"
mtd_info
klog_mark
check "block2mtd's default erase size ($ES bytes): refused with EINVAL" "insmod = -EINVAL" "$(env_load)"
MTDNUM=${MTDN#mtd}
klog_check "  logged" <<T
env_init: mtd$MTDNUM erase size 0x$(printf '%x' $ES) is smaller than the 0x4000-byte environment
T
check "  the device was given back" "rmmod = 0" "$(envt rmmod block2mtd)"
klog_sane "no kernel warnings"
