# The parameter mtd: the partition by number or by MTD name, on flash whose
# partitions are named and numbered unlike the default's.
#
#   mtd0-2  nandsim (NAND), partitions of 4, 12 and 16 blocks of 128 KiB,
#           named "NAND simulator partition 0" to "... 2" by the driver;
#           device 1 (where=one), the default, and device 2 (where=two)
#   mtd3    mtdram, 4 MiB in blocks of 128 KiB, cut through BLKPG into:
#   mtd4    boot        blocks 0-3    (where=boot)
#   mtd5    u-boot-env  blocks 4-11   the environment (where=env)
#   mtd6    dup         blocks 12-15  two partitions of one name
#   mtd7    dup         blocks 16-19
#   mtd8    spare env   blocks 20-31  a name with a blank (where=spare)

B=131072
nand_up >/dev/null
kmod_load mtdram total_size=4096 erase_size=128 >/dev/null 2>&1 || echo "mtdram failed to load"
addpart() { envt addpart /dev/mtd3 "$1" $(($2 * B)) $(($3 * B)) | grep -v "= 0$"; }
addpart boot 0 4
addpart u-boot-env 4 8
addpart dup 12 4
addpart dup 16 4
addpart "spare env" 20 12
check "the partitions" "mtd1 NAND simulator partition 1
mtd2 NAND simulator partition 2
mtd3 mtdram test device
mtd4 boot
mtd5 u-boot-env
mtd6 dup
mtd7 dup
mtd8 spare env" "$(for n in 1 2 3 4 5 6 7 8; do echo "mtd$n $(cat /sys/class/mtd/mtd$n/name)"; done)"

# provision MTD ENTRY...: the whole partition erased, a first copy in block 0.
provision() {
	dev=/dev/$1
	shift
	envt erase $dev 0 $(cat /sys/class/${dev#/dev/}/size) >/dev/null || echo "erase $dev failed"
	envt mkimg /tmp/prov.img 0 "$@" >/dev/null
	dd if=/tmp/prov.img of=$dev bs=16384 conv=notrunc 2>/dev/null
}
provision mtd1 where=one
provision mtd2 where=two
provision mtd4 where=boot
provision mtd5 where=env
provision mtd8 where=spare
listing() { cat /dev/env; echo _; }
mk_nodes

klog_mark
check "mtd=u-boot-env: loads" "insmod = 0" "$(env_load mtd=u-boot-env debug_level=1)"
klog_check "mtd=u-boot-env: takes mtd5" <<'T'
env_init: got mtd5 u-boot-env size 0x100000 erase 0x20000
env_init: environment uses 8 blocks
env_init: The major device number is 67.
T
check "the parameter reads back, read-only" "-r--r--r-- u-boot-env" \
	"$(ls -l /sys/module/env/parameters/mtd | cut -c1-10) $(cat /sys/module/env/parameters/mtd)"
setdbg 0
check "mtd=u-boot-env: serves its environment" "$(printf 'where=env\n_')" "$(listing)"
echo b=2 >/dev/env-set
check "a save goes to mtd5" "$(printf 'where=env\nb=2\n_')" "$(listing)"
check "mtd5 block 1 holds the new copy" "crc=ok seq=1 entries=2 tail=zero
 where=env
 b=2" "$(dd if=/dev/mtd5 of=/tmp/b.img bs=16384 skip=8 count=1 2>/dev/null; envt show /tmp/b.img)"
check "the other partitions are untouched" "where=one where=two where=boot where=spare" \
	"$(for d in mtd1 mtd2 mtd4 mtd8; do dd if=/dev/$d of=/tmp/b.img bs=16384 count=1 2>/dev/null; envt show /tmp/b.img | sed -n 's/^ where=/where=/p'; done | tr '\n' ' ' | sed 's/ $//')"
check "unload" "rmmod = 0" "$(env_unload)"

check "no parameter: device 1, as ever" "$(printf 'insmod = 0\nwhere=one\n_')" "$(env_load; listing)"
check "the parameter reads 1 by default" "1" "$(cat /sys/module/env/parameters/mtd)"
env_unload >/dev/null
check "mtd=5: the same partition by number" "$(printf 'insmod = 0\nwhere=env\nb=2\n_')" "$(env_load mtd=5; listing)"
env_unload >/dev/null
check "mtd=\"NAND simulator partition 2\": a nandsim partition by the driver's name" \
	"$(printf 'insmod = 0\nwhere=two\n_')" "$(env_load 'mtd="NAND simulator partition 2"'; listing)"
env_unload >/dev/null
check "mtd=\"spare env\": a name with a blank" "$(printf 'insmod = 0\nwhere=spare\n_')" \
	"$(env_load 'mtd="spare env"'; listing)"
env_unload >/dev/null

klog_mark
check "mtd=dup: two partitions of that name: refused" "insmod = -EINVAL" "$(env_load mtd=dup)"
check "mtd=nosuch: refused" "insmod = -ENODEV" "$(env_load mtd=nosuch)"
check "mtd=u-boot: no prefix match" "insmod = -ENODEV" "$(env_load mtd=u-boot)"
check "mtd=9: no such device" "insmod = -ENODEV" "$(env_load mtd=9)"
check "mtd=: names nothing" "insmod = -EINVAL" "$(env_load mtd=)"
klog_check "the refusals say why" <<'T'
env_init: 2 MTD devices are named "dup": choose one by number (mtd=N)
env_init: no MTD device named "nosuch"
env_init: no MTD device named "u-boot"
env_init: failed to get MTD device 9
env_init: mtd= names no flash device
T
check "mtd=6: one of the two by number" "insmod = 0" "$(env_load mtd=6)"
env_unload >/dev/null

# Through modprobe and its hook, as a board loads it.
if [ -L /sbin/modprobe ] && [ -f /lib/modprobe.d/env.conf ]; then
	rm -f /dev/env0 /dev/env /dev/env-set /dev/env-bulk
	check "modprobe env mtd=u-boot-env" "status 0" "$(/sbin/modprobe env mtd=u-boot-env 2>&1; echo "status $?")"
	check "the nodes after modprobe" "crw------- 0 0 43:0 /dev/env0
crw------- 0 0 43:1 /dev/env
crw------- 0 0 43:2 /dev/env-set
crw------- 0 0 43:3 /dev/env-bulk" "$(for n in env0 env env-set env-bulk; do stat -c '%A %u %g %t:%T %n' /dev/$n; done)"
	check "modprobe env mtd=u-boot-env serves mtd5" "$(printf 'where=env\nb=2\n_')" "$(listing)"
	envt rmmod env >/dev/null
	mkdir -p /etc/modprobe.d
	echo 'options env mtd=u-boot-env' >/etc/modprobe.d/env-options.conf
	check "an options line in modprobe.d names the partition" "$(printf 'status 0\nwhere=env\nb=2\n_')" \
		"$(/sbin/modprobe env 2>&1; echo "status $?"; listing)"
	envt rmmod env >/dev/null
	rm /etc/modprobe.d/env-options.conf
	check "modprobe env mtd=dup fails" "fails" "$(/sbin/modprobe env mtd=dup 2>/dev/null || echo fails)"
	check "and leaves no module loaded" "" "$(grep '^env ' /proc/modules)"
fi

mtdram_down
klog_sane "no kernel warnings"
