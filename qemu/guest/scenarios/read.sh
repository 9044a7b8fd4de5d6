# The read minor with ordinary programs and exact system calls, the
# refusals of every minor, and the busy rule between opens.

nand_up
env_create a=1 b=2
mk_nodes
env_load >/dev/null

check "cat" "$(printf 'a=1\nb=2\n_')" "$(cat /dev/env1; echo _)"
check "head -c 5" "$(printf 'a=1\nb_')" "$(head -c 5 /dev/env1; echo _)"
check "dd bs=3 gives the whole text" "$(printf 'a=1\nb=2\n_')" "$(dd if=/dev/env1 bs=3 2>/dev/null; echo _)"
check "dd bs=1 count=5" "$(printf 'a=1\nb_')" "$(dd if=/dev/env1 bs=1 count=5 2>/dev/null; echo _)"
check "dd bs=7 reports 8 bytes in 2 reads" "1+1 records in" "$(dd if=/dev/env1 of=/dev/null bs=7 2>&1 | head -n 1)"
check "wc -c" "8" "$(wc -c </dev/env1 | tr -d ' ')"

check "reads continue where the last one stopped, then end of file" "open = 0
read 3 = 3 data=a=1
read 100 = 5 data=\\nb=2\\n
read 100 = 0 data=
close = 0" "$(envt io /dev/env1 r r:3 r:100 r:100)"
check "a count ending on the last newline reaches the end" "open = 0
read 8 = 8 data=a=1\\nb=2\\n
read 1 = 0 data=
close = 0" "$(envt io /dev/env1 r r:8 r:1)"
check "a count of 0 moves nothing" "open = 0
read 0 = 0 data=
read 4 = 4 data=a=1\\n
close = 0" "$(envt io /dev/env1 r r:0 r:4)"
check "a fault after 3 bytes: EFAULT, the next read goes on with byte 4" "open = 0
readfault 100/3 = -EFAULT
got=a=1
read 100 = 5 data=\\nb=2\\n
close = 0" "$(envt io /dev/env1 r rf:100:3 r:100)"
check "seeking to the erase size or beyond gives end of file" "open = 0
seek $ES = $ES
read 100 = 0 data=
seek 4 = 4
read 100 = 8 data=a=1\\nb=2\\n
close = 0" "$(envt io /dev/env1 r seek:$ES r:100 seek:4 r:100)"

# The CRC of an erased data area: every load logs it for each erased block.
FFCRC=$(envt crcfill 0xff 16379)

# Refusals by minor and access mode (mode 3 is neither read nor write).
while read -r minor mode result log; do
	klog_mark
	check "minor $minor opened $mode: $result" "open = $result" "$(envt io /dev/env$minor $mode | head -n 1)"
	case $log in
	raw) klog_check "minor $minor opened $mode: logged" <<'T'
env_open: raw access no longer supported through this device - use mtdchar
T
	;;
	wr|rd) word=write; [ $log = rd ] && word=read
		klog_check "minor $minor opened $mode: logged" <<T
env_open: minor=$minor not available for $word
T
	;;
	load) klog_check "minor $minor opened $mode: loads (erased blocks mismatch)" <<T
$(b=1; while [ $b -lt 12 ]; do echo "read_env: blk $b CRC MISMATCH calc: $FFCRC device: FFFFFFFF"; b=$((b + 1)); done)
T
	;;
	-) klog_check "minor $minor opened $mode: nothing logged" </dev/null ;;
	esac
done <<'T'
0 r -ENODEV raw
0 w -ENODEV raw
0 rw -ENODEV raw
1 w -EINVAL wr
1 rw -EINVAL wr
2 r -EINVAL rd
2 rw -EINVAL rd
3 r -EINVAL rd
3 rw -EINVAL rd
1 3 0 load
2 3 0 load
3 3 0 load
4 r -ENXIO -
T
check "a file opened with mode 3 cannot be read" "open = 0
read 10 = -EBADF
close = 0" "$(envt io /dev/env1 3 r:10)"
check "a shell redirection into the read minor is refused" "1" "$( (echo a=2 >/dev/env1) 2>/dev/null; echo $?)"

# Busy: one open at a time over all minors.
(exec 3</dev/env1; touch /tmp/held; while [ ! -e /tmp/release ]; do sleep 0.05; done) &
while [ ! -e /tmp/held ]; do sleep 0.05; done
for m in 0 1 2 3; do
	mode=r; [ $m -ge 2 ] && mode=w
	check "minor $m while a shell holds minor 1: EBUSY" "open = -EBUSY" "$(envt io /dev/env$m $mode | head -n 1)"
done
check "cat while held fails" "1" "$(cat /dev/env1 >/dev/null 2>&1; echo $?)"
check "echo into minor 2 while held fails" "1" "$( (echo c=3 >/dev/env2) 2>/dev/null; echo $?)"
check "the module cannot be unloaded while a minor is open" "rmmod = -EAGAIN" "$(env_unload)"
touch /tmp/release
wait
rm -f /tmp/held /tmp/release
check "after the close the read minor opens again" "$(printf 'a=1\nb=2\n_')" "$(cat /dev/env1; echo _)"

# Two opens racing: never both, never anything but success or EBUSY.
i=0
: >/tmp/race
while [ $i -lt 40 ]; do
	envt io /dev/env1 r r:100 >>/tmp/race &
	envt io /dev/env1 r r:100 >>/tmp/race &
	wait
	i=$((i + 1))
done
check "racing opens either succeed or get EBUSY" "" "$(grep '^open' /tmp/race | grep -vE '^open = (0|-EBUSY)$')"
check "racing opens that succeed read the whole text" "" "$(grep '^read' /tmp/race | grep -vE '^read 100 = 8 data=a=1\\nb=2\\n$')"

# An empty list reads as one newline; no valid copy at all refuses the open.
put_image 1 6
check "an empty list reads as one newline" "open = 0
read 100 = 1 data=\\n
read 100 = 0 data=
close = 0" "$(envt io /dev/env1 r r:100 r:100)"
erase_all
klog_mark
check "no valid copy on flash: open refused with EINVAL" "open = -EINVAL" "$(envt io /dev/env1 r | head -n 1)"
klog_check "no valid copy: every block's CRC mismatch, then the refusal" <<T
$(b=0; while [ $b -lt 12 ]; do echo "read_env: blk $b CRC MISMATCH calc: $FFCRC device: FFFFFFFF"; b=$((b + 1)); done)
read_env: couldn't determine environment block
T
check "and the next open reads the flash again" "open = -EINVAL" "$(envt io /dev/env1 r | head -n 1)"
put_image 3 9 x=1
check "a copy written meanwhile is found by the next open" "$(printf 'x=1\n_')" "$(cat /dev/env1; echo _)"

env_unload >/dev/null
klog_sane "no kernel warnings"
