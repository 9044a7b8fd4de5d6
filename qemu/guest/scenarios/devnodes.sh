# The nodes the module registers with the kernel's device model: devtmpfs
# makes them on every load and removes them at unload with no script run,
# busybox mdev makes them on a tmpfs /dev (mdev -s and as the hotplug
# helper), the modprobe hook leaves the kernel's nodes alone and makes them
# on a /dev without devtmpfs, every device names the flash device the
# module holds, and modinfo describes every parameter.

# nodes [DIR]: type, mode, owner, group, major and minor (hex) of the four.
nodes() {
	for n in env0 env env-set env-bulk; do
		stat -c '%A %u %g %t:%T %n' ${1:-/dev}/$n 2>&1
	done
}
# no_nodes: the names of whatever of them is left in /dev.
no_nodes() { ls -a /dev | grep -E '^(env0|env|env-set|env-bulk)$' || true; }
KERNEL_NODES="crw------- 0 0 43:0 /dev/env0
crw------- 0 0 43:1 /dev/env
crw------- 0 0 43:2 /dev/env-set
crw------- 0 0 43:3 /dev/env-bulk"
# wait_for TEST...: up to 5 s for TEST to hold (mdev as the hotplug helper
# runs after the load has returned).
wait_for() {
	i=0
	while ! "$@" && [ $i -lt 50 ]; do usleep 100000; i=$((i + 1)); done
}
all_there() { for n in env0 env env-set env-bulk; do [ -c /dev/$n ] || return 1; done; }
none_there() { [ -z "$(no_nodes)" ]; }

nand_up
env_create a=1 >/dev/null 2>&1
check "before the load: no nodes" "" "$(no_nodes)"

# ---- devtmpfs, insmod and rmmod, no script ----
check "insmod: the four nodes, root's, 0600, with no script run" "insmod = 0
$KERNEL_NODES" "$(envt insmod /suite/ko/env.ko; nodes)"
check "  they reach their minors" "$(printf 'a=1\nb=2\nopen = -ENODEV')" \
	"$(echo b=2 >/dev/env-set; cat /dev/env; envt io /dev/env0 r | head -n 1)"
check "  the class env and its four devices" "env env-bulk env-set env0" "$(ls /sys/class/env | tr '\n' ' ' | sed 's/ $//')"
check "  with their device numbers" "67:0 67:1 67:2 67:3" \
	"$(for n in env0 env env-set env-bulk; do cat /sys/class/env/$n/dev; done | tr '\n' ' ' | sed 's/ $//')"
check "  each names the flash device the module holds" "1 1 1 1" \
	"$(for n in env0 env env-set env-bulk; do cat /sys/class/env/$n/mtd; done | tr '\n' ' ' | sed 's/ $//')"
check "  read-only" "-r--r--r--" "$(stat -c %A /sys/class/env/env/mtd)"
check "rmmod: the nodes and the class are gone" "rmmod = 0
no class" "$(envt rmmod env; no_nodes; [ -e /sys/class/env ] || echo no class)"
check "mtd=2: the devices name mtd2" "insmod = 0
2" "$(envt insmod /suite/ko/env.ko mtd=2; cat /sys/class/env/env/mtd)"
check "  and go at rmmod" "rmmod = 0" "$(envt rmmod env; no_nodes)"
check "mtd=\"NAND simulator partition 2\": the number of the device of that name" "insmod = 0
2" "$(envt insmod /suite/ko/env.ko 'mtd="NAND simulator partition 2"'; cat /sys/class/env/env0/mtd)"
check "  and go at rmmod" "rmmod = 0" "$(envt rmmod env; no_nodes)"
check "ten loads and unloads leave nothing behind" "" \
	"$(i=0; while [ $i -lt 10 ]; do envt insmod /suite/ko/env.ko >/dev/null; all_there || echo "load $i: nodes missing"; envt rmmod env >/dev/null; i=$((i + 1)); done; no_nodes)"

# ---- busybox mdev on a tmpfs /dev ----
if [ -x /bin/mdev ]; then
	mkdir -p /etc
	: >/etc/mdev.conf
	mount -t tmpfs -o mode=0755 mdev /dev
	mdev -s
	check "tmpfs /dev, mdev -s without the module: no nodes" "" "$(no_nodes)"
	envt insmod /suite/ko/env.ko >/dev/null
	mdev -s
	check "mdev -s makes the four with the module's numbers" \
		"43:0 /dev/env0 43:1 /dev/env 43:2 /dev/env-set 43:3 /dev/env-bulk" \
		"$(nodes | awk '{ print $4, $5 }' | tr '\n' ' ' | sed 's/ $//')"
	rm -f /dev/env0 /dev/env /dev/env-set /dev/env-bulk
	# mdev gives its own default mode unless mdev.conf says otherwise: the
	# line a board's mdev.conf carries for the module.
	echo 'env(0|-set|-bulk)? 0:0 0600' >/etc/mdev.conf
	mdev -s
	check "  with the mdev.conf line of docs/KERNELS.md: root's, 0600" "$KERNEL_NODES" "$(nodes)"
	envt rmmod env >/dev/null
	rm -f /dev/env0 /dev/env /dev/env-set /dev/env-bulk
	# mdev on the kernel's uevents: as the hotplug helper where the kernel
	# has one, else as busybox's daemon (-d) on the uevent socket.
	helper= daemon=
	if [ -w /proc/sys/kernel/hotplug ]; then
		echo /bin/mdev >/proc/sys/kernel/hotplug
		helper="the hotplug helper"
	else
		mdev -d -f </dev/null >/dev/null 2>&1 &
		daemon=$!
		usleep 300000
		if kill -0 $daemon 2>/dev/null; then
			helper="a daemon (mdev -d)"
		else
			daemon=
		fi
	fi
	if [ -n "$helper" ]; then
		envt insmod /suite/ko/env.ko >/dev/null
		wait_for all_there
		check "mdev as $helper makes them at the load" "$KERNEL_NODES" "$(nodes)"
		envt rmmod env >/dev/null
		wait_for none_there
		check "  and removes them at the unload" "" "$(no_nodes)"
		[ -w /proc/sys/kernel/hotplug ] && echo >/proc/sys/kernel/hotplug
		[ -n "$daemon" ] && kill $daemon && wait $daemon 2>/dev/null
	else
		echo "    (no uevent helper in this kernel and no mdev -d in this busybox: mdev -s only)"
	fi
	rm -f /etc/mdev.conf
	umount /dev
else
	echo "    (no mdev in this busybox: nothing tried)"
fi
check "devtmpfs is back" "" "$(no_nodes)"

# ---- the modprobe hook (the real modprobe, kmod) ----
if [ -L /sbin/modprobe ] && [ -f /lib/modprobe.d/env.conf ]; then
	check "modprobe env: the kernel's nodes" "status 0
$KERNEL_NODES" "$(/sbin/modprobe env 2>&1; echo "status $?"; nodes)"
	# A node env-mknodes had made in devtmpfs would outlive the unload.
	check "  left alone by the hook: all gone after modprobe -r" "status 0" "$(/sbin/modprobe -r env 2>&1; echo "status $?"; no_nodes)"
	# A /dev without devtmpfs: the hook makes them.
	mount -t tmpfs -o mode=0755 static /dev
	check "a static /dev: the hook makes the nodes" "status 0
$KERNEL_NODES" "$(/sbin/modprobe env 2>&1; echo "status $?"; nodes)"
	check "  which stay after modprobe -r, as a static /dev keeps them" "status 0
4" "$(/sbin/modprobe -r env 2>&1; echo "status $?"; no_nodes | wc -l)"
	umount /dev

	ln -sfn /usr/bin/kmod /tmp/modinfo
	check "modinfo: every parameter, with what it takes" \
		"cells:nvmem cells, NAME:mac or NAME:text separated by commas (e.g. ethaddr:mac,serial#:text); given, the device tree's are not used (charp)
debug_level:log verbosity: -1 silent, 0 errors (default), 1 progress, 2 detail, 3 also reads every save back (int)
mtd:flash device: its number (default 1) or its MTD name (charp)" "$(/tmp/modinfo -F parm env | sort)"
fi
nand_down

klog_sane "no kernel warnings"
