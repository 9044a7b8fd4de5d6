# Bit flips and failing pages on NAND (nandsim, software Hamming ECC: one
# flipped bit per 256 bytes corrected, two detected).  A copy is written
# raw with the OOB (ECC) bytes of its unflipped data, through mtd-utils'
# raw and OOB modes, so the flash holds exactly the flips asked for:
#  - one flip per ECC step: the read is corrected and the copy is good;
#  - two flips in one step: the read fails (EBADMSG) and the load passes
#    over the block as over any failed read, and takes the next newest;
#    flips outside the data area the CRC covers (the sequence byte) leave
#    the bytes an intact copy, which the load takes as it reads it;
#  - a page that nandsim fails on programming (weakpages=) or that loses
#    its data after some reads (gravepages=), at run time.
# What is asserted is which copy loads, never which block a save picks.

if ! have_mtd_utils; then
	echo "    (no mtd-utils in this initramfs: nothing tried)"
	return 0 2>/dev/null || exit 0
fi
mk_nodes
listing() { cat /dev/env1; echo _; }

nand_up
env_load >/dev/null
PG=$(cat /sys/class/mtd/mtd1/writesize)
OOB=$(cat /sys/class/mtd/mtd1/oobsize)
STEP=$(cat /sys/class/mtd/mtd1/ecc_step_size)
check "the ECC corrects one bit per step" "1" "$(cat /sys/class/mtd/mtd1/ecc_strength)"
# One flip in each ECC step of the first page.
EACH_STEP=$(k=0; while [ $((k * STEP)) -lt $PG ]; do printf '%d:%d,' $((k * STEP + 37)) $((k % 8)); k=$((k + 1)); done)

# raw_get BLOCK FILE: the pages of the copy in BLOCK, each followed by its
# OOB bytes, as stored (no ECC correction).  raw_put BLOCK FILE: erase the
# block and program such a file back, OOB bytes as given, no ECC computed.
raw_get() { nanddump -q -n -o -s $(($1 * ES)) -l 16384 -f $2 /dev/mtd1; }
raw_put() { erase_block $1; nandwrite -q -n -o -s $(($1 * ES)) /dev/mtd1 $2; }
# flip FILE OFFSET BIT: flips one bit of byte OFFSET of the copy (0..16383)
# in a file of raw_get.
flip() {
	o=$(( ($2 / PG) * (PG + OOB) + $2 % PG ))
	v=$(dd if=$1 bs=1 skip=$o count=1 2>/dev/null | od -An -tu1 | tr -d ' ')
	printf "\\$(printf %o $((v ^ (1 << $3))))" | dd of=$1 bs=1 seek=$o conv=notrunc 2>/dev/null
}
# with_flips BLOCK OFFSET:BIT...: the copy in BLOCK rewritten with flips.
with_flips() {
	b=$1
	shift
	raw_get $b /tmp/raw.bin
	for f in "$@"; do flip /tmp/raw.bin ${f%:*} ${f#*:}; done
	raw_put $b /tmp/raw.bin
}
stat_of() { cat /sys/class/mtd/mtd1/$1; }

# Each case: the flips in the newest copy (block 1, sequence 6; block 0
# holds an older one, sequence 5), and which copy must load.
corrected=0 intact=0 passed_over=0
while read -r flips want what; do
	flips=$(echo $flips | sed "s/EACH_STEP/$EACH_STEP/")
	erase_all
	put_image 0 5 copy=old
	put_image 1 6 copy=new pad=xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
	with_flips 1 $(echo $flips | tr , ' ')
	raw_get 1 /tmp/raw.now
	corr=$(stat_of corrected_bits)
	fails=$(stat_of ecc_failures)
	klog_mark
	setdbg 1
	got=$(cat /dev/env1 | head -n 1)
	setdbg 0
	dc=$(( $(stat_of corrected_bits) - corr ))
	df=$(( $(stat_of ecc_failures) - fails ))
	case $want in
	new)
		check "$what: the copy is loaded as good" "copy=new" "$got"
		[ "$got" = copy=new ] && corrected=$((corrected + 1))
		check "  the ECC corrected the flips (corrected_bits grew, no ECC failure)" "yes 0" \
			"$([ $dc -ge 1 ] && echo yes || echo "no ($dc)") $df"
		check "  the load logged no failed read" "" "$(klog | grep 'failed to read')"
		;;
	intact)
		check "$what: the intact copy is taken" "copy=new" "$got"
		[ "$got" = copy=new ] && intact=$((intact + 1))
		check "  the ECC reported the read uncorrectable" "yes" "$([ $df -ge 1 ] && echo yes || echo "no ($df)")"
		check_match "  the load logged the copy taken" "^read_env: blk 1 read failed err -74, but its CRC is OK: copy taken$" "$(klog)"
		;;
	old)
		check "$what: the copy is passed over, the older one loads" "copy=old" "$got"
		[ "$got" = copy=old ] && passed_over=$((passed_over + 1))
		check "  the ECC reported the read uncorrectable" "yes" "$([ $df -ge 1 ] && echo yes || echo "no ($df)")"
		check_match "  the load logged the failed read" "^read_env: failed to read env blk 1 err -74$" "$(klog)"
		;;
	esac
	# The flips are really on the flash: a raw read still shows them.
	check "  a raw read still shows the flips" "1" "$(cmp -s /tmp/raw.now /tmp/raw.bin && echo 1)"
done <<'T'
100:3 new one flip in the data area
0:0 new one flip in the stored CRC
4:7 new one flip in the sequence byte
16383:0 new one flip in the last byte of the copy
100:3,2100:5,4500:1,16000:6 new one flip in each of four pages
EACH_STEP new one flip in each ECC step of the first page
100:3,101:4 old two flips in one ECC step of the first page
16300:0,16301:0 old two flips in one ECC step of the last page
4:0,4:1 intact two flips in the sequence byte (6 read as 5)
T

# Two flips in the older copy in block 0, a good newest one after it: the
# failed read of block 0 is passed over and the good copy is found.
erase_all
put_image 0 6 copy=first
put_image 1 7 copy=second
put_image 2 8 copy=third
with_flips 2 10:0 11:1
with_flips 0 10:0 11:1
check "uncorrectable copies in blocks 0 and 2: the good copy in block 1 loads" "copy=second" "$(cat /dev/env1)"
# A block whose reads fail with an uncorrectable error in the load and
# twice more in the save holds no copy anyone can read: the save erases it
# and is taken (it used to be refused for as long as the flips stayed).
r=$(envt io /dev/env2 w 'w:more=1\n' | sed -n 's/^write 7 = //p')
check "  a save after it is taken" "7" "$r"
check "  the next load gives it" "$(printf 'copy=second\nmore=1\n_')" "$(listing)"
check "  the uncorrectable block 0 was erased" "0" "$(get_block 0 /tmp/b0.img && tr -d '\377' </tmp/b0.img | wc -c)"
env_unload >/dev/null
nand_down

# ---- a page that fails to program, at run time ----
# Chip page 385 is page 1 of mtd1 block 2 (mtd1 starts at chip block 4, 64
# pages a block): every program of it fails.  Each save either succeeds or
# fails with EIO, and every load gives the last environment saved; the save
# that meets the page passes block 2 over and takes the next one.
nand_up weakpages=385:0
env_load >/dev/null
env_create n=0
last=0 failures=0 bad=
# save_result OUTPUT I: books the outcome of a write of n=I.
save_result() {
	r=$(printf '%s\n' "$1" | sed -n 's/^write [0-9]* = //p')
	case $r in
	[0-9]*) last=$2 ;;
	-EIO) failures=$((failures + 1)) ;;
	*) bad="$bad save $2: $(echo $1);" ;;
	esac
	[ "$(cat /dev/env1)" = "n=$last" ] || bad="$bad after save $2: $(cat /dev/env1);"
}
klog_mark
for i in 1 2 3; do save_result "$(envt io /dev/env2 w "w:n=$i\\n")" $i; done
met=$(klog | grep -c '^save_env: write to block 2 failed, err ')
check "a page failing to program: each save through minor 2 succeeds or fails with EIO, the load gives the last saved" "" "$bad"
check "  a save met the failing page, passed block 2 over and was taken: every save stored" "yes 0 n=3" \
	"$([ "$met" -ge 1 ] && echo yes) $failures $(cat /dev/env1)"
check "  on flash, block 2 holds no valid copy" "" "$(show_block 2 | grep 'crc=ok')"
# One open of minor 3, several writes: the open's own ring position moves
# past the failing block.
bad=
r=$(envt io /dev/env3 w 'w:n=4\n' 'w:n=5\n' 'w:n=6\n')
for i in 4 5 6; do
	line=$(printf '%s\n' "$r" | grep '^write ' | sed -n "$((i - 3))p")
	case $line in *" = 4") last=$i ;; *" = -EIO") failures=$((failures + 1)) ;; *) bad="$bad write $i: $line;" ;; esac
done
check "  writes through one open of minor 3 get past it: each succeeds or fails with EIO, one succeeds" "n=6" \
	"$bad$(cat /dev/env1)"
newest=$(b=0; while [ $b -lt $NBLOCKS ]; do show_block $b | sed -n "s/^crc=ok seq=\([0-9]*\) .*/\1 $b/p"; b=$((b + 1)); done | sort -n | tail -n 1)
check "  on flash, the copy with the highest sequence holds the last saved environment" " n=$last" \
	"$(show_block ${newest#* } | sed -n 2p)"
env_unload >/dev/null
nand_down

# ---- a page that loses its data after some reads, at run time ----
# Chip page 320 is the first page of mtd1 block 1.
nand_up gravepages=320:2
env_load >/dev/null
erase_all
put_image 0 5 copy=old
put_image 1 6 copy=new
klog_mark
first=$(cat /dev/env1)
second=$(cat /dev/env1)
check "a page that loses its data: while it reads, its copy loads" "copy=new" "$first"
check "  once it fails, the older copy loads" "copy=old" "$second"
check_match "  the failed read is logged" "^read_env: failed to read env blk 1 err -[0-9]+$" "$(setdbg 1; cat /dev/env1 >/dev/null; setdbg 0; klog)"
env_unload >/dev/null
nand_down

echo "FIGURES bitflips: $corrected copies with corrected flips loaded, $intact intact copy read uncorrectable taken, $passed_over with uncorrectable pages passed over for an older copy, $met saves met a failing page program and took the next block, $failures failed with EIO (nandsim, $(uname -r), 12 x 128 KiB blocks, 2 KiB pages, Hamming ECC 1 bit per $STEP bytes)"
klog_sane "no kernel warnings"
