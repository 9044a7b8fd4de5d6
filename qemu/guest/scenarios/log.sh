# The kernel log line by line: every message "routine: text" on one line at
# the default level, the list dump as one text, debug_level changed at run
# time through sysfs.

nand_up
mk_nodes
erase_all
put_image 0 5 a=1
env_load >/dev/null
FFCRC=$(envt crcfill 0xff 16379)
CRCLINE="crc32: initial crc 0x00000000 buf PTR len 16379"

# The level-2 trace of a load with the copy (sequence 5) in block 0 and
# blocks 1 to 11 erased.
load_trace() {
	for b in 0 1 2 3 4 5 6 7 8 9 10 11; do
		echo "read_env: blk $b"
		echo "read_env: blk $b not bad"
		echo "read_env: blk $b read OK, retlen 16384 erasesize $ES"
		echo "$CRCLINE"
		if [ $b = 0 ]; then
			echo "read_env: blk 0 CRC OK"
			echo "read_env: blk 0 seq 0x05"
		else
			echo "read_env: blk $b CRC MISMATCH calc: $FFCRC device: FFFFFFFF"
		fi
	done
	echo "read_env: selected blk 0 seq 0x05"
	echo "read_env: selected block 0"
}

setdbg 2
klog_mark
envt io /dev/env1 r r:100 r:100 >/dev/null
klog_check "level 2: open, load, reads and release" <<T
env_open: (PTR,PTR) minor=1
$(load_trace)
env_read: len=100, offset=0
env_read: EOF
env_read: len=100, offset=4
env_close: (PTR,PTR) minor=1
T

envt mkimg /tmp/exp.img 6 a=1 b=2
NEWCRC=$(envt crc /tmp/exp.img | cut -d' ' -f2)
klog_mark
echo b=2 >/dev/env2
klog_check "level 2: a save through minor 2, the dump continued by the next message" <<T
env_open: (PTR,PTR) minor=2
$(load_trace)
env_write: write: len=4, offset=0
write single len 4, buf PTR, buflen 0
set_env: set_env: b=2
set_env: value char = 0x32
set_env: searching for b=
set_env: b= not found
set_env: appending b=2 at PTR
a=1
b=2$CRCLINE
save_env: new CRC = $NEWCRC
save_env: $CRCLINE
revised CRC = 0x$NEWCRC
save_env: saving environment to block 1 ...
env_close: (PTR,PTR) minor=2
T

# An edit that moves entries: a=1, b=2 with a=3.
klog_mark
echo a=3 >/dev/env2
check "level 2: replacing a moves b down and appends a" "set_env: set_env: a=3
set_env: value char = 0x33
set_env: searching for a=
set_env: found a=1
set_env: copying PTR --> PTR
set_env: copy finished at dst PTR
set_env: appending a=3 at PTR
b=2
a=3$CRCLINE" "$(klog | sed -n '/^set_env: set_env: a=3/,/^a=3/p')"

# Run-time changes of debug_level.
setdbg 1
klog_mark
cat /dev/env1 >/dev/null
check "level 1: no level-2 lines" "" "$(klog | grep -E '^(crc32|read_env: blk [0-9]+$|env_open)')"
check "level 1: the chosen block and the release" "read_env: selected blk 2 seq 0x07
read_env: selected block 2
env_close: (PTR,PTR) minor=1" "$(klog | grep -E 'selected|env_close')"

setdbg 0
klog_mark
cat /dev/env1 >/dev/null
envt io /dev/env0 r >/dev/null
envt io /dev/env1 w >/dev/null
klog_check "level 0: only the mismatches and the refusals" <<T
$(mismatches 3 11)
env_open: raw access no longer supported through this device - use mtdchar
env_open: minor=1 not available for write
T

setdbg -1
klog_mark
envt io /dev/env0 r >/dev/null
envt io /dev/env2 r >/dev/null
echo c=4 >/dev/env2
echo nonsense >/dev/env2 2>/dev/null
klog_check "level -1: nothing at all but the single-line writer's trace" <<'T'
write single len 4, buf PTR, buflen 0
write single len 9, buf PTR, buflen 0
T

# Level 3: every save reads its block back; the findings print at level 0.
setdbg 3
klog_mark
echo d=5 >/dev/env2
envt mkimg /tmp/exp.img 9 b=2 a=3 c=4 d=5
c=$(envt crc /tmp/exp.img | cut -d' ' -f2)
check "level 3: the save's read-back" "save_env: dev_crc 0x$c calc_crc 0x$c" "$(klog | grep dev_crc)"
setdbg 2
klog_mark
echo e=6 >/dev/env2
check "level 2: no read-back" "" "$(klog | grep dev_crc)"

# ReadEnv's end-of-list message names the kind it opened.
envt insmod /suite/ko/env_client.ko >/dev/null
klog_mark
echo "readenv 100" >/sys/module/env_client/parameters/cmd
check "level 2: ReadEnv reports the end of the list" "ReadEnv: 1 read: EOF" "$(klog | grep '^ReadEnv')"
setdbg 0
envt rmmod env_client >/dev/null

# Concurrent writers to the log keep each line whole.
setdbg 1
klog_mark
for i in 1 2 3 4 5 6; do cat /dev/env1 >/dev/null 2>&1 & done
wait
check "level 1: lines of racing opens stay whole" "" "$(klog | grep -vE '^(read_env: (selected blk [0-9]+ seq 0x[0-9a-f]{2}|selected block [0-9]+|blk [0-9]+ seq 0x[0-9a-f]{2}|blk [0-9]+ CRC MISMATCH calc: [0-9A-F]{8} device: [0-9A-F]{8})|env_read: len=[0-9]+, offset=[0-9]+|env_close: \(PTR,PTR\) minor=1)$')"
setdbg 0
env_unload >/dev/null
klog_sane "no kernel warnings"
