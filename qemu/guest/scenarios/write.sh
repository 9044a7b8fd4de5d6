# The write minors with shell redirections and exact system calls; every
# save checked on flash by the peer tools (nanddump) and the image decoder.

nand_up
mk_nodes
env_load >/dev/null

# fresh ENTRY...: flash erased, one copy (sequence 5) in block 0.
fresh() { erase_all; put_image 0 5 "$@"; }
listing() { cat /dev/env1; echo _; }
lines() { printf '%s\n' "$@"; echo _; }

# ---- single line (minor 2) ----
fresh a=1 b=2
echo a=5 >/dev/env2
check "echo a=5 into minor 2 replaces a at the end" "$(lines b=2 a=5)" "$(listing)"
check "the save went to block 1 with sequence 6" "crc=ok seq=6 entries=2 tail=zero
 b=2
 a=5" "$(show_block 1)"
check "block 0 keeps the previous copy" "crc=ok seq=5 entries=2 tail=zero
 a=1
 b=2" "$(show_block 0)"
printf 'c=3\n' >/dev/env2
check "printf into minor 2" "$(lines b=2 a=5 c=3)" "$(listing)"
check "the next save went to block 2" "crc=ok seq=7 entries=3 tail=zero" "$(show_block 2 | head -n 1)"
echo b= >/dev/env2
check "b= deletes b" "$(lines a=5 c=3)" "$(listing)"

fresh a=1
check "a line in two writes is set by the one bringing the newline" "open = 0
write 3 = 3
write 1 = 1
close = 0" "$(envt io /dev/env2 w w:c=3 'w:\n')"
check "  and saved" "$(lines a=1 c=3)" "$(listing)"

fresh a=1
klog_mark
r=$(envt io /dev/env2 w 'w:d=4\n' 'w:e=5\n')
check "a second line through the same open is refused" "open = 0
write 4 = 4
write 4 = -EINVAL
close = 0" "$r"
klog_check "  with its reason in the log, after the trace of both writes" <<T
$(mismatches 1 11)
write single len 4, buf PTR, buflen 0
write single len 4, buf PTR, buflen 4
env_write: line already handled, reopen to set another
T
check "  only the first line was set" "$(lines a=1 d=4)" "$(listing)"

fresh a=1
check "a line without = is refused with EINVAL" "open = 0
write 4 = -EINVAL
close = 0" "$(envt io /dev/env2 w 'w:bad\n')"
check "  nothing saved" "crc=ok seq=5 entries=1 tail=zero" "$(show_block 0 | head -n 1)$(show_block 1 | grep -c seq=6 | sed 's/^0$//')"

fresh a=1
check "a lone newline: 1, and the unchanged list is saved" "open = 0
write 1 = 1
close = 0" "$(envt io /dev/env2 w 'w:\n')"
check "  new copy in block 1, sequence 6" "crc=ok seq=6 entries=1 tail=zero
 a=1" "$(show_block 1)"

fresh a=1
check "a write of 0 bytes returns 0" "open = 0
write 0 = 0
close = 0" "$(envt io /dev/env2 w w:)"

fresh a=1
check "one write of a=1, newline, b=2 sets a to a two-line value" "open = 0
write 7 = 7
close = 0" "$(envt io /dev/env2 w 'w:a=1\nb=2')"
check "  stored with the newline inside" "crc=ok seq=6 entries=1 tail=zero
 a=1\\nb=2" "$(show_block 1)"

fresh a=1
check "a fault on the caller's buffer: EFAULT" "open = 0
writefault 4/2 = -EFAULT
write 4 = 4
close = 0" "$(envt io /dev/env2 w 'wf:z=9\n:2' 'w:y=8\n')"
check "  nothing was taken from the faulting write" "$(lines a=1 y=8)" "$(listing)"

# The longest line: 4094 characters and the newline.
long=$(head -c 4092 /dev/zero | tr '\0' x)
fresh a=1
printf 'L=%s\n' "$long" >/tmp/line4095
check "a line of 4094 characters and its newline is set" "open = 0
write 4095 = 4095
close = 0" "$(envt io /dev/env2 w wfile:/tmp/line4095)"
check "  and stored whole" "4094" "$(envt io /dev/env1 r r:5000 | sed -n 's/^read 5000 = [0-9]* data=a=1\\nL=\(x*\)\\n$/L=\1/p' | tr -d '\n' | wc -c | tr -d ' ')"
printf 'L=%sx\n' "$long" >/tmp/line4096
fresh a=1
klog_mark
check "4095 characters and a newline do not fit: ENOSPC" "open = 0
write 4096 = -ENOSPC
close = 0" "$(envt io /dev/env2 w wfile:/tmp/line4096)"
klog_check "  logged" <<T
$(mismatches 1 11)
write single len 4096, buf PTR, buflen 0
env_write: line longer than 4094 bytes
T
check "  nothing set" "$(lines a=1)" "$(listing)"

# ---- bulk (minor 3) ----
fresh a=1
klog_mark
setdbg 1
check "bulk: two lines in one write" "open = 0
write 8 = 8
close = 0" "$(envt io /dev/env3 w 'w:x=1\ny=2\n')"
setdbg 0
check "  saved once" "1" "$(klog | grep -c 'saving environment')"
check "  both set in order" "$(lines a=1 x=1 y=2)" "$(listing)"
printf 'p=1\nq=2' >/dev/env3
check "bulk: text after the last newline is ignored" "$(lines a=1 x=1 y=2 p=1)" "$(listing)"

fresh a=1
check "bulk: 0 bytes, and text without a newline, still save" "open = 0
write 0 = 0
write 3 = 3
close = 0" "$(envt io /dev/env3 w w: w:k=1)"
check "  two saves: block 2 holds sequence 7" "crc=ok seq=7 entries=1 tail=zero" "$(show_block 2 | head -n 1)"

fresh a=1
check "bulk: a bad line stops the write with EINVAL, nothing saved" "open = 0
write 12 = -EINVAL
close = 0" "$(envt io /dev/env3 w 'w:b=1\nbad\nc=3\n')"
check "  flash unchanged" "$(lines a=1)" "$(listing)"
check "bulk: after a bad line a later write of the same open saves the earlier lines" "open = 0
write 12 = -EINVAL
write 4 = 4
close = 0" "$(envt io /dev/env3 w 'w:b=1\nbad\nc=3\n' 'w:d=4\n')"
check "  b and d saved, c never applied" "$(lines a=1 b=1 d=4)" "$(listing)"

fresh a=1
printf 'm=1\n\nn=2\n' >/dev/env3
check "bulk: an empty line is skipped" "$(lines a=1 m=1 n=2)" "$(listing)"
fresh a=1
check "bulk: a NUL ends the text" "open = 0
write 9 = 9
close = 0" "$(envt io /dev/env3 w 'w:u=1\n\0v=2\n')"
check "  only u set" "$(lines a=1 u=1)" "$(listing)"
fresh a=1
check "bulk: 65536 bytes are taken, 65537 refused with EFBIG, a huge count too" "open = 0
write 65536 = 65536
write 65537 = -EFBIG
write 67108864 = -EFBIG
close = 0" "$(head -c 65533 /dev/zero | tr '\0' '\n' >/tmp/nl; printf 'w=1' >>/tmp/nl
	head -c 65534 /dev/zero | tr '\0' '\n' >/tmp/nl2; printf 'w=1' >>/tmp/nl2
	envt io /dev/env3 w wfile:/tmp/nl wfile:/tmp/nl2 wbig:67108864)"
check "bulk: a fault on the caller's buffer: EFAULT, nothing applied" "open = 0
writefault 4/3 = -EFAULT
close = 0" "$(envt io /dev/env3 w 'wf:g=1\n:3')"
check "  nothing set" "$(lines a=1)" "$(listing)"

# Writes never move the file offset; the log shows it at level 1.
fresh a=1
klog_mark
setdbg 1
envt io /dev/env3 w 'w:h=1\n' 'w:i=2\n' >/dev/null
setdbg 0
check "every write logs its length and the unmoved offset" "env_write: write: len=4, offset=0
env_write: write: len=4, offset=0" "$(klog | grep 'write: len')"

env_unload >/dev/null
klog_sane "no kernel warnings"
