nand_up
echo "MTDN=$MTDN ES=$ES SIZE=$MTDSIZE TYPE=$MTDTYPE"
cat /proc/mtd
for f in writesize oobsize subpagesize bad_blocks ecc_strength; do echo "$f=$(cat /sys/class/mtd/mtd1/$f)"; done
dmesg | grep -i -E "nand|ecc|bbt|bad" | head -20
flash_erase /dev/mtd1 0 0
