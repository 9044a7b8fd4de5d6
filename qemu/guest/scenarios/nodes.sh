# The device nodes: env-mknodes (env_load runs it with -n after every
# load), its options and refusals, the modprobe hook, and the module's BTF.
# The nodes the kernel makes itself: devnodes.sh.

# nodes [DIR]: type, mode, owner, group, major and minor (hex) of the four.
nodes() {
	d=${1:-/dev}
	for n in env0 env env-set env-bulk; do
		stat -c '%A %u %g %t:%T %n' $d/$n 2>&1
	done
}
# run CMD...: its standard error, then "status N".
run() { "$@" 2>&1; echo "status $?"; }
DEFAULT_NODES="crw------- 0 0 43:0 /dev/env0
crw------- 0 0 43:1 /dev/env
crw------- 0 0 43:2 /dev/env-set
crw------- 0 0 43:3 /dev/env-bulk"

nand_up
env_create a=1
rm -f /dev/env0 /dev/env /dev/env-set /dev/env-bulk

check "before the module is loaded: refused, nothing made" \
	"env-mknodes: no character device \"env\" in /proc/devices: is the env module loaded?
status 1" "$(run env-mknodes; ls /dev | grep '^env')"

check "load" "insmod = 0" "$(env_load)"
check "after a load: four nodes, root's, 0600" "$DEFAULT_NODES" "$(nodes)"
check "the nodes reach their minors" "$(printf 'a=1\nb=2\nc=3\nopen = -ENODEV')" \
	"$(echo b=2 >/dev/env-set; printf 'c=3\n' >/dev/env-bulk; cat /dev/env; envt io /dev/env0 r | head -n 1)"

check "-g: the read node is shared with the group, 0640" "status 0
crw------- 0 0 43:0 /dev/env0
crw-r----- 0 6 43:1 /dev/env
crw------- 0 0 43:2 /dev/env-set
crw------- 0 0 43:3 /dev/env-bulk" "$(run env-mknodes -g 6; nodes)"
check "-g with -m" "crw-r--r-- 0 6 43:1 /dev/env" "$(env-mknodes -g 6 -m 0644; stat -c '%A %u %g %t:%T %n' /dev/env)"
check "-m alone" "crw-r--r-- 0 0 43:1 /dev/env" "$(env-mknodes -m 644; stat -c '%A %u %g %t:%T %n' /dev/env)"
check "run again without options: back to the default" "$DEFAULT_NODES" "$(env-mknodes; nodes)"

# Refusals leave the nodes as they are.
for bad in "-m 4755" "-m 06400" "-m u+r" "-m 0800" "-g root:root" "-g -x" "-x" "extra"; do
	check "env-mknodes $bad: refused as wrong usage" "status 2" "$(run env-mknodes $bad | tail -n 1)"
done
check "the refusals changed nothing" "$DEFAULT_NODES" "$(nodes)"

# Whatever stands in a node's place is replaced, except a directory.
echo junk >/dev/env-set
ln -sfn /tmp/elsewhere /dev/env-bulk
check "a file and a symbolic link in the nodes' places are replaced" "$DEFAULT_NODES" "$(env-mknodes; nodes)"
mkdir -p /tmp/folder
ln -sfn /tmp/folder /dev/env-bulk
check "a symbolic link to a folder in a node's place: replaced, nothing put in the folder" \
	"status 0
$DEFAULT_NODES" "$(run env-mknodes; nodes; ls -A /tmp/folder)"

# -n (the modprobe hook's): a right node is left as it is, the rest made.
chmod 0644 /dev/env
rm -f /dev/env-set /dev/env0
echo junk >/dev/env0
ln -sfn /tmp/folder /dev/env-bulk
check "-n: makes what is missing or wrong, leaves a right node's mode" "status 0
crw------- 0 0 43:0 /dev/env0
crw-r--r-- 0 0 43:1 /dev/env
crw------- 0 0 43:2 /dev/env-set
crw------- 0 0 43:3 /dev/env-bulk" "$(run env-mknodes -n; nodes; ls -A /tmp/folder)"
env-mknodes

rm -f /dev/env0
mkdir /dev/env0
check "a directory in a node's place: left alone, failure, the rest made" \
	"status 1
crw------- 0 0 43:1 /dev/env" "$(rm -f /dev/env; env-mknodes 2>/dev/null; echo "status $?"; stat -c '%A %u %g %t:%T %n' /dev/env)"
rmdir /dev/env0
check "no temporary left behind" "" "$(ls -a /dev | grep 'env-mknodes' || true)"

mkdir -p /tmp/nodes
check "-d: another directory" "crw------- 0 0 43:0 /tmp/nodes/env0
crw------- 0 0 43:1 /tmp/nodes/env
crw------- 0 0 43:2 /tmp/nodes/env-set
crw------- 0 0 43:3 /tmp/nodes/env-bulk" "$(env-mknodes -d /tmp/nodes; nodes /tmp/nodes)"
check "-d on a missing directory: refused" "status 1" "$(run env-mknodes -d /tmp/nowhere | tail -n 1)"
env_unload >/dev/null

# BTF: a module built with it must have it taken by the kernel.
if [ -e /suite/ko/env.btf ]; then
	env_load >/dev/null
	check "the kernel took the module's BTF" "yes" "$([ -e /sys/kernel/btf/env ] && echo yes)"
	env_unload >/dev/null
fi

# The modprobe hook, with the real modprobe (kmod) where the suite has it.
if [ -L /sbin/modprobe ] && [ -f /lib/modprobe.d/env.conf ]; then
	rm -f /dev/env0 /dev/env /dev/env-set /dev/env-bulk
	check "modprobe env debug_level=1" "status 0" "$(run /sbin/modprobe env debug_level=1)"
	check "modprobe passed the options on" "1" "$(cat /sys/module/env/parameters/debug_level)"
	check "the nodes are there after the hook" "$DEFAULT_NODES" "$(nodes)"
	check "the nodes work after modprobe" "$(printf 'a=1\nb=2\nc=3')" "$(cat /dev/env)"
	check "modprobe -r env" "status 0" "$(run /sbin/modprobe -r env)"
fi
nand_down

klog_sane "no kernel warnings"
