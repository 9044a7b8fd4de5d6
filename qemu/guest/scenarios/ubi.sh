# A UBI volume through gluebi (the gluebi medium alone): the module named
# by the volume's name, its copies at i x 126,976 bytes of the volume, a
# ring of saves checked on the whole list after every save, envctl on the
# same volume and on a dump of it, the copies kept by UBI across a detach
# and attach, bad blocks of the chip kept out of the volume by UBI, and a
# static volume, whose MTD device is only as large as its data.

# Chip blocks 6 and 9 are bad: both are in the 28 blocks UBI has.
nand_up badblocks=6,9
check "the volume's device is named by the volume" "u-boot-env 126976 1523712 ubi" "$MTDNAME $ES $MTDSIZE $MTDTYPE"
check "UBI keeps the chip's bad blocks out of the volume" "2 0" \
	"$(cat /sys/class/mtd/mtd1/bad_blocks) $(cat /sys/class/mtd/$MTDN/bad_blocks 2>/dev/null || echo 0)"
mk_nodes
env_create 'bootcmd=run boot' serial=0001
klog_mark
mtdno=${MTDN#mtd}
check "load with mtd=u-boot-env" "insmod = 0" "$(env_load debug_level=1)"
klog_check "start-up: the volume, its 124 KiB blocks, 12 of them" <<T
env_init: got mtd$mtdno u-boot-env size 0x174000 erase 0x1f000
env_init: environment uses 12 blocks
env_init: The major device number is 67.
T
setdbg 0

# The whole list after every save, each save a fresh value; 14 saves come
# round the ring of 12 blocks (block 0 holds the first copy).
want="bootcmd=run boot
serial=0001"
lost=0
wrong_block=0
i=1
while [ $i -le 14 ]; do
	n=$((i % 4))
	echo "v$n=$i" >/dev/env2
	want=$(printf '%s\n' "$want" | grep -v "^v$n=")
	want=$(printf '%s\nv%s=%s' "$want" $n $i)
	[ "$(cat /dev/env1)" = "$want" ] || lost=$((lost + 1))
	b=$((i % 12))
	got=$(show_block $b)
	[ "$(printf '%s\n' "$got" | head -n 1)" = "crc=ok seq=$i entries=$(printf '%s\n' "$want" | wc -l) tail=zero" ] &&
		[ "$(printf '%s\n' "$got" | tail -n +2 | sed 's/^ //')" = "$want" ] || wrong_block=$((wrong_block + 1))
	i=$((i + 1))
done
check "14 saves: every load gives the whole list of the last save" "0" "$lost"
check "  each copy whole at the start of block i (offset i x 126,976), round the ring" "0" "$wrong_block"

if have_envctl; then
	check "envctl --device on the volume reads the module's list" "$want" "$(envctl --device /dev/$MTDN print)"
	env_unload >/dev/null
	dd if=/dev/$MTDN of=/tmp/vol.img bs=2048 2>/dev/null
	check "a dump of the volume: envctl --erase-size 124K reads the module's list" "$want" \
		"$(envctl --image /tmp/vol.img --erase-size 124K print)"
	check "  and finds 124K from the copies alone" "$want" "$(envctl --image /tmp/vol.img print)"
	check "envctl --device saves on the volume" "0" "$(envctl --device /dev/$MTDN set peer=envctl >/dev/null; echo $?)"
	want=$(printf '%s\npeer=envctl' "$want")
	check "  in the next block, which the module loads" "insmod = 0" "$(env_load)"
	check "  the list whole" "$want" "$(cat /dev/env1)"
fi

# UBI keeps the volume: detached and attached again (nandsim stays), the
# module loads the same list from gluebi's new device.
env_unload >/dev/null
check "detach" "0" "$(ubidetach -m 1 >/dev/null 2>&1; echo $?)"
check "attach again" "0" "$(ubiattach -m 1 -d 0 -O 2048 >/dev/null 2>&1; echo $?)"
check "load after the attach" "insmod = 0" "$(env_load)"
check "  the list whole" "$want" "$(cat /dev/env1)"
env_unload >/dev/null

# A static volume: gluebi's device is as large as the data written to it,
# no bytes when new, so the module has no block: the load is taken, every
# open refused with EINVAL, nothing written.
ubimkvol /dev/ubi0 -N static-env -t static -S 2 >/dev/null 2>&1
klog_mark
check "a static volume, empty: the load is taken" "insmod = 0" "$(env_load mtd=static-env debug_level=1)"
check "  every open refused with EINVAL" "open = -EINVAL" "$(envt io /dev/env1 r | head -n 1)"
check "  logged: no block at all" "env_init: environment uses 0 blocks
read_env: couldn't determine environment block" \
	"$(klog | grep -E 'environment uses|determine')"
env_unload >/dev/null

klog_sane "no kernel warnings"
