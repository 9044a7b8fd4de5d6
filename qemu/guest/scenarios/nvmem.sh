# The environment as the nvmem device "env": the data area and the cells
# of cells= read and written through sysfs and through the kernel's nvmem
# consumer API (env_nvmem_client, standing in for a network driver that
# finds its MAC address through a cell lookup).

nand_up
mk_nodes
CELLS="cells=ethaddr:mac,serial#:text"
NV=/sys/bus/nvmem/devices/env/nvmem
MAC_AT=16384   # the first slot: ethaddr, 6 bytes
TEXT_AT=16390  # then serial#, 64 bytes

if [ ! -d /sys/bus/nvmem ]; then
	# A kernel without nvmem: the module loads and serves its nodes as ever.
	env_create a=1
	check "no nvmem in this kernel: the module loads with cells=" "insmod = 0" "$(env_load $CELLS)"
	check "  and serves the environment" "a=1" "$(cat /dev/env1)"
	check "  unloads" "rmmod = 0" "$(env_unload)"
	klog_sane "no kernel warnings"
	exit 0
fi

# Read N bytes at OFFSET of the device, as hex; an error as its message.
nv_hex() { dd if=$NV bs=$1 skip=1 count=1 2>/tmp/nv.err | head -c $2 | od -An -tx1 | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'; }
# Status of a read of the slot at OFFSET (the block size puts it there).
nv_read_status() { dd if=$NV bs=$1 skip=1 count=1 of=/dev/null 2>/tmp/nv.err; echo "status $? $(grep -o 'No data available\|Invalid argument\|Device or resource busy\|File too large' /tmp/nv.err | head -n 1)"; }
# Write stdin at OFFSET in one write (from a file: dd's one read of a pipe
# may take only what the first writer of the pipe put there).
nv_write() { cat >/tmp/nv.in; dd if=/tmp/nv.in of=$NV bs=$1 seek=1 count=1 conv=notrunc 2>/tmp/nv.err; echo "status $? $(grep -o 'Invalid argument\|Operation not permitted\|Device or resource busy\|No space left on device' /tmp/nv.err | head -n 1)"; }
client() { echo "$*" >/sys/module/env_nvmem_client/parameters/cmd; cat /sys/module/env_nvmem_client/parameters/cmd; }
driver_sees() {
	# 6.1 on, device_get_mac_address() falls back to the cell; 5.10 has
	# no fallback, a kernel without networking (ARMv5) no such call: the
	# client says "-".
	case $(uname -r) in
	5.*) echo "driver=-" ;;
	*) if [ -d /sys/class/net ]; then echo "driver=$1"; else echo "driver=-"; fi ;;
	esac
}

# ---- before any copy: registered, nothing read ---------------------------
erase_all
klog_mark
check "load with cells= on an erased partition" "insmod = 0" "$(env_load debug_level=2 $CELLS)"
check "the nvmem device is there" "yes" "$([ -e $NV ] && echo yes)"
check "nothing is read from flash at start-up" "0" "$(klog | grep -c '^read_env:')"
check "the nvmem device is root's alone" "600" "$(stat -c %a $NV)"
setdbg 0
check "a read before any copy exists: no data" "status 1 No data available" "$(nv_read_status 16384)"
check "the consumer module loads" "insmod = 0" "$(envt insmod /suite/ko/env_nvmem_client.ko)"
check "the cell before any copy exists: -ENODATA" "cell=err=-61 $(driver_sees err=-61)" "$(client read)"
check "a write before any copy exists: no data, nothing written" "write=-61" "$(client write 02:00:00:00:00:09)"
check "  the partition is still blank" "" "$(envctl --device /dev/mtd1 print 2>/dev/null)"

# ---- a provisioned partition --------------------------------------------
env_create ethaddr=52:54:00:12:34:56 'serial#=SN0042' board=x
check "the data area is the list, entry by entry" "$(cat /dev/env1)" "$(head -c 16379 $NV | tr '\0' '\n' | grep .)"
# (The list's length first: an open of /dev/env1 while the pipe reads the
# device would be refused as busy.)
len=$(cat /dev/env1 | wc -c)
check "the data area ends in zeros after the list, padding included" "0" "$(head -c 16384 $NV | tail -c +$((len + 1)) | tr -d '\0' | wc -c)"
check "the MAC slot holds the 6 bytes of ethaddr" "52 54 00 12 34 56" "$(nv_hex $MAC_AT 6)"
check "the text slot holds serial# padded with NULs" "SN0042 58" "$(dd if=$NV bs=$TEXT_AT skip=1 count=1 2>/dev/null | tr -d '\0') $(dd if=$NV bs=$TEXT_AT skip=1 count=1 2>/dev/null | tr -cd '\0' | wc -c)"
check "a read of the whole device" "16454" "$(cat $NV | wc -c)"
check "the consumer reads ethaddr through the lookup" "cell=52:54:00:12:34:56 $(driver_sees 52:54:00:12:34:56)" "$(client read)"

# Per-cell files (6.12 on).
case $(uname -r) in
5.*|6.1.*) ;;
*)
	f=$(ls -d /sys/bus/nvmem/devices/env/cells/ethaddr@* 2>/dev/null | head -n 1)
	check "the per-cell file of ethaddr" "52 54 00 12 34 56" "$([ -n "$f" ] && od -An -tx1 "$f" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')"
	f=$(ls -d "/sys/bus/nvmem/devices/env/cells/serial#@"* 2>/dev/null | head -n 1)
	check "the per-cell file of serial#" "SN0042" "$([ -n "$f" ] && tr -d '\0' <"$f")"
	;;
esac

# ---- writes ---------------------------------------------------------------
check "the consumer writes ethaddr (nvmem_cell_write gives the bytes written)" "write=6" "$(client write 02:00:00:00:00:01)"
check "  saved as a set of /dev/env-set: the whole list" "$(printf 'serial#=SN0042\nboard=x\nethaddr=02:00:00:00:00:01')" "$(cat /dev/env1)"
check "  one save on flash, as the peer reads it" "crc=ok seq=1 entries=3 tail=zero
 serial#=SN0042
 board=x
 ethaddr=02:00:00:00:00:01" "$(show_block 1)"
check "unload with the consumer loaded but holding nothing" "rmmod = 0" "$(env_unload)"
check "the consumer without the provider: no cell" "cell=err=-517 $(driver_sees err=-517)" "$(client read)"
check "load again" "insmod = 0" "$(env_load $CELLS)"
check "after the reload the consumer reads the written address" "cell=02:00:00:00:00:01 $(driver_sees 02:00:00:00:00:01)" "$(client read)"

check "a whole write of the MAC slot through sysfs" "status 0 " "$(printf '\002\000\000\000\000\002' | nv_write $MAC_AT)"
check "  is ethaddr as text" "ethaddr=02:00:00:00:00:02" "$(grep ^ethaddr= /dev/env1)"
check "a whole write of the text slot through sysfs" "status 0 " "$({ printf SN0099; head -c 58 /dev/zero; } | nv_write $TEXT_AT)"
check "  is serial#, the list otherwise kept" "$(printf 'board=x\nethaddr=02:00:00:00:00:02\nserial#=SN0099')" "$(cat /dev/env1)"
check "  and reads back from its slot" "SN0099" "$(dd if=$NV bs=$TEXT_AT skip=1 count=1 2>/dev/null | tr -d '\0')"
# envctl names the same variables: what it gets and sets through the
# module's nodes is what the cells read.
check "envctl --module get ethaddr: the MAC slot's address as text" "02:00:00:00:00:02" "$(envctl --module get ethaddr 2>&1)"
check "envctl --module set ethaddr: the next read of the slot gives it" "0 02 00 00 00 00 03" \
	"$(envctl --module set ethaddr=02:00:00:00:00:03 >/dev/null 2>&1; echo $?) $(nv_hex $MAC_AT 6)"
check "  and set back" "0 02 00 00 00 00 02" \
	"$(envctl --module set ethaddr=02:00:00:00:00:02 >/dev/null 2>&1; echo $?) $(nv_hex $MAC_AT 6)"

# Refused writes leave the list as it is.
before=$(cat /dev/env1)
while IFS='|' read -r desc at data want; do
	check "$desc" "$want" "$(printf "$data" | nv_write $at)"
	check "  the list unchanged" "$before" "$(cat /dev/env1)"
done <<'T'
part of the MAC slot is refused|16384|\002\000\000|status 1 Invalid argument
the MAC slot and the text slot in one write are refused|16384|\002\000\000\000\000\003SN1|status 1 Invalid argument
a write into the data area is refused|16379|ab|status 1 Operation not permitted
a text value with a newline is refused|16390|SN\nX\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000|status 1 Invalid argument
T
check "a text slot with bytes after its NUL is refused" "status 1 Invalid argument" "$({ printf 'SN\000X'; head -c 60 /dev/zero; } | nv_write $TEXT_AT)"
check "  the list unchanged" "$before" "$(cat /dev/env1)"
check "a text write of NULs deletes serial#" "status 0 " "$(head -c 64 /dev/zero | nv_write $TEXT_AT)"
check "  as name= would" "$(printf 'board=x\nethaddr=02:00:00:00:00:02')" "$(cat /dev/env1)"

# ---- values that are no cell value --------------------------------------
check "an unset text cell reads as no data" "status 1 No data available" "$(nv_read_status $TEXT_AT)"
while IFS='|' read -r value; do
	echo "ethaddr=$value" >/dev/env2
	check "ethaddr=$value does not parse: the slot reads as an error" "status 1 Invalid argument" "$(nv_read_status $MAC_AT)"
	check "  and the consumer gets -EINVAL" "cell=err=-22 $(driver_sees err=-22)" "$(client read)"
done <<'T'
zz:54:00:12:34:56
52:54:00:12:34
52:54:00:12:34:56x
52-54-00-12-34-56
T
echo "serial#=$(head -c 65 /dev/zero | tr '\0' 'n')" >/dev/env2
check "a text value longer than its slot reads as too large" "status 1 File too large" "$(nv_read_status $TEXT_AT)"
echo "serial#=" >/dev/env2
echo "ethaddr=52:54:00:AB:cd:EF" >/dev/env2
# (Three reads of 2 bytes: the MAC slot alone, not the unset text slot.)
check "hex digits of either case, the slot read in parts" "52 54 00 ab cd ef" "$(dd if=$NV bs=2 skip=$((MAC_AT / 2)) count=3 2>/dev/null | od -An -tx1 | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')"
# Fill the data area to 48 bytes short of its end (board and ethaddr take
# 34 bytes, five 3000-byte values 15,030, c 1,266, the end mark 1): the
# 73 bytes of serial# with a 64-byte value do not fit.
x3000=$(head -c 3000 /dev/zero | tr '\0' x)
{ for i in 1 2 3 4 5; do echo "big$i=$x3000"; done; echo "c=$(head -c 1263 /dev/zero | tr '\0' x)"; } >/dev/env3
check "a text write that does not fit: the editor's ENOSPC" "status 1 No space left on device" "$(head -c 64 /dev/zero | tr '\0' s | nv_write $TEXT_AT)"
check "  the list unchanged" "8" "$(cat /dev/env1 | wc -l)"
printf 'big1=\nbig2=\nbig3=\nbig4=\nbig5=\nc=\nethaddr=\n' >/dev/env3
check "an unset MAC cell: the consumer gets -ENODATA" "cell=err=-61 $(driver_sees err=-61)" "$(client read)"

# ---- the module's lock ----------------------------------------------------
echo ethaddr=52:54:00:12:34:57 >/dev/env2
rm -f /tmp/go /tmp/holder
envt io /dev/env1 r hold:/tmp/go >/tmp/holder &
while ! grep -q holding /tmp/holder 2>/dev/null; do sleep 0.05; done
check "while a node is open a read is refused at once" "status 1 Device or resource busy" "$(nv_read_status $MAC_AT)"
check "  the consumer gets -EBUSY" "cell=err=-16 $(driver_sees err=-16)" "$(client read)"
check "  a write is refused" "write=-16" "$(client write 02:00:00:00:00:03)"
touch /tmp/go
wait
check "after the close the cell reads again, unchanged" "cell=52:54:00:12:34:57 $(driver_sees 52:54:00:12:34:57)" "$(client read)"

check "the consumer unloads" "rmmod = 0" "$(envt rmmod env_nvmem_client)"
check "unload" "rmmod = 0" "$(env_unload)"
check "the nvmem device goes with the module" "gone" "$([ -e /sys/bus/nvmem/devices/env ] || echo gone)"

# ---- cells= that does not parse: the module loads without nvmem ----------
bad_cells() {
	klog_mark
	check "cells=$1: the module still loads" "insmod = 0" "$(env_load "cells=$1")"
	check "  without the nvmem device" "none" "$([ -e /sys/bus/nvmem/devices/env ] || echo none)"
}
loaded_without() {
	check "  the nodes serve the environment" "ethaddr=52:54:00:12:34:57" "$(grep ^ethaddr= /dev/env1)"
	check "  and it unloads" "rmmod = 0" "$(env_unload)"
}
bad_cells ethaddr:ip
klog_check "  and says why" <<'EOF'
env_nvmem: cells=: "ethaddr:ip": the kind is mac or text; loaded without nvmem
EOF
loaded_without
bad_cells ethaddr
klog_check "  and says why" <<'EOF'
env_nvmem: cells=: "ethaddr": not NAME:mac or NAME:text; loaded without nvmem
EOF
loaded_without
bad_cells a=b:text
klog_check "  and says why" <<'EOF'
env_nvmem: cells=: "a=b:text": a name without '=', '/' or ':' is needed; loaded without nvmem
EOF
loaded_without
bad_cells ethaddr:mac,ethaddr:text
klog_check "  and says why" <<'EOF'
env_nvmem: cells=: "ethaddr:text": named twice; loaded without nvmem
EOF
loaded_without
bad_cells nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn:text
klog_check "  and says why" <<'EOF'
env_nvmem: cells=: "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn:text": a name has at most 63 bytes; loaded without nvmem
EOF
loaded_without
bad_cells a1:text,a2:text,a3:text,a4:text,a5:text,a6:text,a7:text,a8:text,a9:text,a10:text,a11:text,a12:text,a13:text,a14:text,a15:text,a16:text,a17:text
klog_check "  and says why" <<'EOF'
env_nvmem: cells=: "a17:text": more than 16 cells; loaded without nvmem
EOF
loaded_without
klog_mark
check "16 cells and a 63-byte name are taken" "insmod = 0" "$(env_load cells=a1:text,a2:text,a3:text,a4:text,a5:text,a6:text,a7:text,a8:text,a9:text,a10:text,a11:text,a12:text,a13:text,a14:text,a15:mac,nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn:text)"
check "  the last slot is there, unset" "status 1 No data available" "$(nv_read_status 17286)"
check "  and the device ends after it" "0" "$(dd if=$NV bs=17350 skip=1 count=1 2>/dev/null | wc -c)"
check "  it unloads" "rmmod = 0" "$(env_unload)"
check "  nothing said" "" "$(klog | grep '^env_nvmem:')"
# ---- cells from the device tree (arm64 virt: qemu/client/env-nvmem.dtsi) ---
# The provider's node names ethaddr (mac, reg 0x4000) and serial# (text,
# reg 0x4040); the client's node asks for the first as its mac-address,
# read with of_get_mac_address() as a network driver does.
DT=/proc/device-tree/environment
[ "$(uname -m)" = aarch64 ] && check "arm64: the device tree has the provider's node" "env,environment" "$(tr -d '\0' <$DT/compatible 2>/dev/null)"
# Before it in the tree, a node of the same kind with status "disabled"
# (a cell "unused" at 0x4100): the module passes over it, or every layout
# check below fails.
[ "$(uname -m)" = aarch64 ] && check "arm64: a disabled node of the same kind" "env,environment disabled" "$(tr -d '\0' </proc/device-tree/environment-disabled/compatible 2>/dev/null) $(tr -d '\0' </proc/device-tree/environment-disabled/status 2>/dev/null)"
if [ -d $DT ]; then
	erase_all
	klog_mark
	check "DT: load without cells= on an erased partition" "insmod = 0" "$(env_load debug_level=2)"
	check "DT: nothing is read from flash at start-up" "0" "$(klog | grep -c '^read_env:')"
	setdbg 0
	check "DT: the consumer module loads" "insmod = 0" "$(envt insmod /suite/ko/env_nvmem_client.ko)"
	check "DT: of_get_mac_address() before any copy exists: -ENODATA" "of=err=-61" "$(client of)"
	check "DT: a write before any copy exists: no data" "ofwrite=-61" "$(client ofwrite 02:00:00:00:00:09)"
	check "DT:   the partition is still blank" "" "$(envctl --device /dev/mtd1 print 2>/dev/null)"
	env_create ethaddr=52:54:00:12:34:56 'serial#=SN0042' board=x
	check "DT: the device ends after the last slot of the tree" "16512" "$(cat $NV | wc -c)"
	check "DT: the MAC slot at its reg holds ethaddr" "52 54 00 12 34 56" "$(nv_hex 16384 6)"
	check "DT: the hole between the slots reads as zeros" "0" "$(dd if=$NV bs=16390 skip=1 count=1 2>/dev/null | head -c 58 | tr -d '\0' | wc -c)"
	check "DT: the text slot at its reg holds serial#" "SN0042" "$(dd if=$NV bs=16448 skip=1 count=1 2>/dev/null | tr -d '\0')"
	check "DT: of_get_mac_address() gives the environment's ethaddr" "of=52:54:00:12:34:56" "$(client of)"
	case $(uname -r) in
	5.*|6.1.*) ;;
	*)
		check "DT: the per-cell file is the node's" "52 54 00 12 34 56" "$(od -An -tx1 /sys/bus/nvmem/devices/env/cells/ethaddr@4000,0 2>/dev/null | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')"
		check "DT: the text cell's file" "SN0042" "$(tr -d '\0' </sys/bus/nvmem/devices/env/cells/serial@4040,0 2>/dev/null)"
		;;
	esac
	# Values that are no MAC address, and none.
	while IFS='|' read -r line want; do
		echo "$line" >/dev/env2
		check "DT: $line: of_get_mac_address() gets $want" "of=err=$want" "$(client of)"
	done <<'T'
ethaddr=zz:54:00:12:34:56|-22
ethaddr=52:54:00:12:34|-22
ethaddr=01:00:5e:00:00:01|-22
ethaddr=|-61
T
	echo ethaddr=52:54:00:12:34:56 >/dev/env2
	rm -f /tmp/go /tmp/holder
	envt io /dev/env1 r hold:/tmp/go >/tmp/holder &
	while ! grep -q holding /tmp/holder 2>/dev/null; do sleep 0.05; done
	check "DT: while a node is open of_get_mac_address() gets -EBUSY" "of=err=-16" "$(client of)"
	touch /tmp/go
	wait
	check "DT: a write through the node's cell" "ofwrite=6" "$(client ofwrite 02:00:00:00:00:07)"
	check "DT:   saved as one set: the whole list" "$(printf 'serial#=SN0042\nboard=x\nethaddr=02:00:00:00:00:07')" "$(cat /dev/env1)"
	check "DT: unload" "rmmod = 0" "$(env_unload)"
	check "DT: the consumer without the provider: no cell yet" "of=err=-517" "$(client of)"
	check "DT: load again" "insmod = 0" "$(env_load)"
	check "DT: after the reload of_get_mac_address() gives the written address" "of=02:00:00:00:00:07" "$(client of)"
	check "DT: a sysfs write of the text slot at its reg" "status 0 " "$({ printf SN0099; head -c 58 /dev/zero; } | nv_write 16448)"
	check "DT:   is serial#" "serial#=SN0099" "$(grep '^serial#=' /dev/env1)"
	check "DT: a write into the hole is refused" "status 1 Invalid argument" "$(printf '\002\000\000\000\000\002' | nv_write 16390)"
	check "DT: unload" "rmmod = 0" "$(env_unload)"
	# A tree the module cannot follow: it loads without nvmem and says
	# which node and why; each case puts the node back after it.
	while IFS='|' read -r change why undo; do
		check "DT: $change" "${change%% *}=0" "$(client $change)"
		klog_mark
		check "DT:   the module still loads" "insmod = 0" "$(env_load)"
		check "DT:   without the nvmem device" "none" "$([ -e $NV ] || echo none)"
		node=ethaddr@4000
		case $change in *" serial "*) node=serial@4040 ;; esac
		klog_check "DT:   and says why" <<EOT
env_nvmem: device tree: "$node": $why; loaded without nvmem
EOT
		check "DT:   it unloads" "rmmod = 0" "$(env_unload)"
		check "DT:   the node put back" "${undo%% *}=0" "$(client $undo)"
	done <<'T'
dtset ethaddr env,kind str:ip|the kind is mac or text|dtset ethaddr env,kind str:mac
dtdel ethaddr env,kind|no env,kind|dtset ethaddr env,kind str:mac
dtdel serial env,variable|no env,variable|dtset serial env,variable str:serial#
dtset serial env,variable str:a=b|a name without '=', '/' or ':' is needed|dtset serial env,variable str:serial#
dtset serial env,variable str:ethaddr|named twice|dtset serial env,variable str:serial#
dtset ethaddr reg u32:16384|reg is not <offset bytes>|dtset ethaddr reg u32:16384,6
dtset ethaddr reg u32:16384,7|a mac slot has 6 bytes|dtset ethaddr reg u32:16384,6
dtset serial reg u32:16448,6|a text slot has 64 bytes|dtset serial reg u32:16448,64
dtset ethaddr reg u32:16378,6|a slot lies within 0x4000..0x4400|dtset ethaddr reg u32:16384,6
dtset serial reg u32:17345,64|a slot lies within 0x4000..0x4400|dtset serial reg u32:16448,64
dtset serial reg u32:16389,64|overlaps another slot|dtset serial reg u32:16448,64
dtset ethaddr bits u32:0,8|a slot has no bits|dtdel ethaddr bits
T
	# The edges that are taken: a slot right after another, one that ends
	# the window.
	while IFS='|' read -r change size undo; do
		check "DT: $change is taken" "${change%% *}=0" "$(client $change)"
		check "DT:   the module loads" "insmod = 0" "$(env_load)"
		check "DT:   the device ends after its last slot" "$size" "$(cat $NV | wc -c)"
		check "DT:   of_get_mac_address() gives ethaddr" "of=02:00:00:00:00:07" "$(client of)"
		check "DT:   it unloads" "rmmod = 0" "$(env_unload)"
		check "DT:   the node put back" "${undo%% *}=0" "$(client $undo)"
	done <<'T'
dtset serial reg u32:16390,64|16454|dtset serial reg u32:16448,64
dtset serial reg u32:17344,64|17408|dtset serial reg u32:16448,64
T
	# cells= given: its cells alone, and the device takes no node.
	klog_mark
	mtdno=${MTDN#mtd} mtdsize=$(printf 0x%x $MTDSIZE) mtderase=$(printf 0x%x $ES)
	check "DT: cells= given, the module loads" "insmod = 0" "$(env_load debug_level=1 cells=ethaddr:mac)"
	klog_check "DT:   and says the tree's cells are not used" <<T
env_init: got mtd$mtdno $MTDNAME size $mtdsize erase $mtderase
env_init: environment uses $NBLOCKS blocks
env_init: The major device number is 67.
env_nvmem: device tree: "environment" not used: cells= given
T
	setdbg 0
	check "DT:   the layout is cells='s" "16390" "$(cat $NV | wc -c)"
	check "DT:   the node's phandle reaches no device" "of=err=-517" "$(client of)"
	check "DT: unload" "rmmod = 0" "$(env_unload)"
	check "DT: cells= given empty: the data area alone" "insmod = 0" "$(env_load cells=)"
	check "DT:   the device ends after the padding" "16384" "$(cat $NV | wc -c)"
	check "DT:   the node's phandle reaches no device" "of=err=-517" "$(client of)"
	check "DT: unload" "rmmod = 0" "$(env_unload)"
	check "DT: cells= given" "insmod = 0" "$(env_load cells=ethaddr:mac)"
	check "DT:   the lookup's cell is cells='s" "cell=02:00:00:00:00:07 $(driver_sees 02:00:00:00:00:07)" "$(client read)"
	# (What the squatter's part below expects.)
	echo ethaddr=52:54:00:12:34:57 >/dev/env2
	check "DT: unload" "rmmod = 0" "$(env_unload)"
	check "DT: the consumer unloads" "rmmod = 0" "$(envt rmmod env_nvmem_client)"
fi

klog_sane "no kernel warnings"

# ---- a registration the kernel refuses ----------------------------------
# Another nvmem device already has the name: the core refuses ours
# (-EEXIST; sysfs warns about the duplicate link with a stack dump, the
# kernel's own report, which is why this comes after the last klog_sane).
check "a consumer registers an nvmem device named env first" "insmod = 0" "$(envt insmod /suite/ko/env_nvmem_client.ko squat=1)"
klog_mark
check "the module still loads when its registration fails" "insmod = 0" "$(env_load $CELLS)"
check "  and says so" "env_nvmem: nvmem device not registered, err -17; loaded without nvmem" "$(klog | grep '^env_nvmem:')"
loaded_without
check "the squatter unloads" "rmmod = 0" "$(envt rmmod env_nvmem_client)"
