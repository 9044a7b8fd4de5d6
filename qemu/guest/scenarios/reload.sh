# Persistence across unload and load, with the peer tools changing the
# flash while the module is away.

nand_up
mk_nodes
env_create a=1
env_load >/dev/null
printf 'b=2\nc=3\n' >/dev/env3
echo a=4 >/dev/env2
before=$(cat /dev/env1)
check "unload" "rmmod = 0" "$(env_unload)"
check "the device is gone with the module" "1" "$(cat /dev/env1 >/dev/null 2>&1; echo $?)"
check "load again" "insmod = 0" "$(env_load)"
check "the environment persists across the reload" "$before" "$(cat /dev/env1)"
check "  and on flash as the peer reads it" "crc=ok seq=2 entries=3 tail=zero
 b=2
 c=3
 a=4" "$(show_block 2)"
env_unload >/dev/null
# While unloaded, a peer writes a newer copy after the last one.
put_image 3 8 peer=yes
env_load >/dev/null
check "a copy written by the peer tools is loaded" "$(printf 'peer=yes\n_')" "$(cat /dev/env1; echo _)"
check "unload after use" "rmmod = 0" "$(env_unload)"
check "nothing held: the flash driver unloads" "rmmod = 0" "$(envt rmmod $MTDDRV)"
klog_sane "no kernel warnings"
