# Start-up and shut-down: refusals, the start-up log, what is registered
# and that unloading gives everything back.

kmod_load mtd
klog_mark
check "no flash device 1: load refused with ENODEV" "insmod = -ENODEV" "$(env_load)"
klog_check "no flash device 1: logged" <<'T'
env_init: failed to get MTD device 1
T

# A single flash device is mtd0 only.
kmod_load nandsim id_bytes=0xec,0xa1,0x00,0x15 overridesize=5 >/dev/null 2>&1
klog_mark
check "only mtd0 present: load refused with ENODEV" "insmod = -ENODEV" "$(env_load)"
check "a silenced refusal: debug_level=-1 still refuses" "insmod = -ENODEV" "$(env_load debug_level=-1)"
klog_check "only mtd0 present: logged once (the silenced one logs nothing)" <<'T'
env_init: failed to get MTD device 1
T
rmmod nandsim

nand_up
klog_mark
check "load with debug_level=1" "insmod = 0" "$(env_load debug_level=1)"
klog_check "start-up log at level 1" <<T
env_init: got mtd1 $MTDNAME size $(printf 0x%x $MTDSIZE) erase $(printf 0x%x $ES)
env_init: environment uses $NBLOCKS blocks
env_init: The major device number is 67.
T
check "major 67 registered as env" "67 env" "$(grep -E '^ *67 ' /proc/devices | sed 's/^ *//')"
check "debug_level readable" "1" "$(cat /sys/module/env/parameters/debug_level)"
check "debug_level mode 0644" "-rw-r--r--" "$(ls -l /sys/module/env/parameters/debug_level | cut -c1-10)"
check "licence GPL" "license=GPL" "$(tr '\0' '\n' </suite/ko/env.ko | grep '^license=')"
check "the kernel is not tainted as proprietary" "0" "$(( $(cat /proc/sys/kernel/tainted) & 1 ))"
check "the flash driver is held while loaded" "rmmod = -EAGAIN" "$(envt rmmod $MTDDRV)"
klog_mark
check "unload" "rmmod = 0" "$(env_unload)"
klog_check "shut-down logs nothing" </dev/null
check "major 67 given back" "" "$(grep -E '^ *67 ' /proc/devices)"
check "the flash driver is free again" "rmmod = 0" "$(envt rmmod $MTDDRV)"

# Default debug_level is 0: a quiet start-up.
nand_up
klog_mark
check "load with the default debug_level" "insmod = 0" "$(env_load)"
check "default debug_level is 0" "0" "$(cat /sys/module/env/parameters/debug_level)"
klog_check "quiet start-up at level 0" </dev/null
env_unload >/dev/null

# Device numbers taken by someone else: start-up fails with EBUSY and gives
# the flash device back.
envt insmod /suite/ko/env_blocker.ko >/dev/null
klog_mark
check "major 67 taken: load refused with EBUSY" "insmod = -EBUSY" "$(env_load debug_level=1)"
klog_check "major 67 taken: logged" <<T
env_init: got mtd1 $MTDNAME size $(printf 0x%x $MTDSIZE) erase $(printf 0x%x $ES)
env_init: environment uses $NBLOCKS blocks
env_init: failed to reserve major 67
T
envt rmmod env_blocker >/dev/null
check "after the failed start-up the flash driver is free" "rmmod = 0" "$(envt rmmod $MTDDRV)"

# Load, unload, load again.
nand_up
check "load again after a failed start-up" "insmod = 0" "$(env_load)"
check "unload" "rmmod = 0" "$(env_unload)"
check "load a third time" "insmod = 0" "$(env_load)"
check "unload" "rmmod = 0" "$(env_unload)"
nand_down

klog_sane "no kernel warnings"
