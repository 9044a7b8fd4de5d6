# envctl beside a loaded env.ko: one writer per partition (a change through
# --device on the partition the module holds is refused, status 7, and
# --force-device overrides it), and --module, the commands through the
# module's own nodes with the statuses of the nodes' errors.

if ! have_envctl; then
	echo "    (no envctl in this suite: nothing tried)"
	return 0 2>/dev/null || exit 0
fi
# run CMD...: "status N", its standard error in /tmp/err.
run() { "$@" >/tmp/out 2>/tmp/err; echo "status $?"; }
valid_copies() { envctl --device /dev/mtd1 scan | grep -c ' valid '; }

nand_up
env_create a=1 b=2 >/dev/null
check "load" "insmod = 0" "$(env_load)"
printf 'c=3\n' >/tmp/in.env

# ---- one writer per partition ----
flash=$(md5sum </dev/mtd1)
while IFS='|' read -r desc cmd; do
	check "$desc on the module's partition: refused, status 7" "status 7" "$(eval "run $cmd")"
done <<'T'
set|envctl --device /dev/mtd1 set c=3
delete|envctl --device /dev/mtd1 delete a
import|envctl --device /dev/mtd1 import /tmp/in.env
create --force|envctl --device /dev/mtd1 create --force --from /tmp/in.env
set through the read-only node|envctl --device /dev/mtd1ro set c=3
T
check_match "  the refusal names the module's nodes and the way out" \
	"mtd1ro: busy: the env module holds mtd1 \(its nodes /dev/env, /dev/env-set and /dev/env-bulk\): use envctl --module, or --force-device" \
	"$(cat /tmp/err)"
check "  the flash untouched" "$flash" "$(md5sum </dev/mtd1)"
check "print on the module's partition: served" "$(printf 'a=1\nb=2\n_')" "$(envctl --device /dev/mtd1 print; echo _)"
check "scan on it: served" "status 0" "$(run envctl --device /dev/mtd1 scan)"
check "another partition: not refused" "status 0" "$(run envctl --device /dev/mtd2 create --force --from /tmp/in.env)"
check "--force-device overrides" "status 0" "$(run envctl --device /dev/mtd1 --force-device set c=3)"
check "  and the module reads the change" "$(printf 'a=1\nb=2\nc=3\n_')" "$(cat /dev/env; echo _)"
check "mtd=2: then mtd2 is the one refused" "rmmod = 0
insmod = 0
status 7
status 0" "$(env_unload; env_load mtd=2; run envctl --device /dev/mtd2 set d=4; run envctl --device /dev/mtd1 set d=4)"
check "unloaded: refused no more" "rmmod = 0
status 0" "$(env_unload; run envctl --device /dev/mtd2 set e=5)"
env_load >/dev/null

# ---- --module: through the module's nodes ----
check "--module print prints what cat /dev/env prints" "$(cat /dev/env; echo _)" "$(envctl --module print; echo _)"
before=$(valid_copies)
check "--module set of two assignments" "status 0" "$(run envctl --module set e=5 f=x=y)"
check "  one save" "$((before + 1))" "$(valid_copies)"
check "--module get round trips" "5
x=y" "$(envctl --module get e; envctl --module get f)"
check "  and the module's read node agrees" "$(printf 'a=1\nb=2\nc=3\nd=4\ne=5\nf=x=y\n_')" "$(cat /dev/env; echo _)"
check "--module get of a name not set: status 1" "status 1" "$(run envctl --module get nosuch)"
before=$(valid_copies)
check "--module delete of two names" "status 0" "$(run envctl --module delete e f)"
check "  one save" "$((before + 1))" "$(valid_copies)"
printf 'g=7\n# note\nh=8\n' >/tmp/imp.env
check "--module import" "status 0
7 8" "$(run envctl --module import /tmp/imp.env; echo "$(envctl --module get g) $(envctl --module get h)")"
big=$(head -c 16400 /dev/zero | tr '\0' v)
flash=$(md5sum </dev/mtd1)
check "--module set of a value larger than the data area (ENOSPC): status 5" "status 5" "$(run envctl --module set big=$big)"
check "  nothing saved" "$flash" "$(md5sum </dev/mtd1)"
check "--module scan: usage, status 2" "status 2" "$(run envctl --module scan)"
check "--module create: usage, status 2" "status 2" "$(run envctl --module create)"

# Busy: another open holds the environment.
rm -f /tmp/go
envt io /dev/env r hold:/tmp/go >/tmp/holder &
while ! grep -q holding /tmp/holder 2>/dev/null; do usleep 20000; done
check "--module print while another holds the node (EBUSY): status 7" "status 7" "$(run envctl --module print)"
check "--module set while another holds it: status 7" "status 7" "$(run envctl --module set i=9)"
touch /tmp/go
wait
check "  usable once it lets go" "status 0" "$(run envctl --module set i=9)"

# No copy on the partition: the node's open fails with EINVAL.
env_unload >/dev/null
erase_all
env_load >/dev/null
check "--module print on an erased partition: status 4" "status 4" "$(run envctl --module print)"
env_unload >/dev/null
check "--module with no module loaded: status 3" "status 3" "$(run envctl --module print)"
check_match "  saying so" "is the env module loaded" "$(cat /tmp/err)"
nand_down

klog_sane "no kernel warnings"
