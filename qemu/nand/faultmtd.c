// SPDX-License-Identifier: GPL-2.0
/*
 * faultmtd - an MTD device over another one whose reads and erases can be
 * made to fail for a while, as marginal flash does: the failed-read boot of
 * qemu/nand/powercut.sh puts it over a nandsim partition and loads env.ko
 * on it.
 *
 *   insmod faultmtd.ko master=NAME [blocks=N]
 *
 * The device ("faultmtd") is the first N erase blocks of the MTD device
 * named NAME (all of them for 0).  The faults, set at any time through
 * /sys/module/faultmtd/parameters:
 *   fail_block  the block whose reads (and, when >= 0, erases) fail; -1: none
 *   fail_reads  how many more reads of fail_block fail
 *   fail_err    what a failed read returns: 5 (-EIO, nothing handed out) or
 *               74 (-EBADMSG, the bytes the master read handed out whole:
 *               an ECC failure with the data intact)
 *   fail_erases how many more erases fail with -EIO, the block's data left
 *               as it was (of fail_block, or of any block when it is -1)
 *   then_reads  after such an erase failure, fail_block becomes that block
 *               and its next then_reads reads fail with fail_err
 * reads_failed and erases_failed count the faults injected.
 */
#include <linux/module.h>
#include <linux/mtd/mtd.h>
#include <linux/spinlock.h>
#include <linux/string.h>

static char *master;
static unsigned int blocks;
static int fail_block = -1;
static unsigned int fail_reads;
static unsigned int fail_err = EIO;
static unsigned int fail_erases;
static unsigned int then_reads;
static unsigned int reads_failed;
static unsigned int erases_failed;
module_param(master, charp, 0400);
module_param(blocks, uint, 0400);
module_param(fail_block, int, 0644);
module_param(fail_reads, uint, 0644);
module_param(fail_err, uint, 0644);
module_param(fail_erases, uint, 0644);
module_param(then_reads, uint, 0644);
module_param(reads_failed, uint, 0444);
module_param(erases_failed, uint, 0444);
MODULE_PARM_DESC(master, "The MTD device (its name) below");
MODULE_PARM_DESC(blocks, "Erase blocks of the device (0: all of the master's)");
MODULE_PARM_DESC(fail_block, "The block whose reads fail (-1: none)");
MODULE_PARM_DESC(fail_reads, "How many more reads of fail_block fail");
MODULE_PARM_DESC(fail_err, "The error of a failed read: 5 (EIO) or 74 (EBADMSG, data handed out)");
MODULE_PARM_DESC(fail_erases, "How many more erases fail, leaving the data");
MODULE_PARM_DESC(then_reads, "Reads of a block that fail after its erase failed");

static struct mtd_info *below;
static struct mtd_info dev;
static DEFINE_SPINLOCK(fault_lock);

/* Whether this read of [from, from + len) fails, counting it down. */
static bool read_fails(loff_t from, size_t len)
{
	bool fail = false;
	loff_t start;

	spin_lock(&fault_lock);
	if (fail_block >= 0 && fail_reads) {
		start = (loff_t)fail_block * dev.erasesize;
		if (from < start + dev.erasesize && from + len > start) {
			fail_reads--;
			reads_failed++;
			fail = true;
		}
	}
	spin_unlock(&fault_lock);
	return fail;
}

/*
 * A read that fails with -EIO hands out nothing; one that fails with
 * -EBADMSG hands out what the master read.  The master's verdict passes up
 * otherwise: a corrected read as enough flips for -EUCLEAN.
 */
static int fm_read(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u_char *buf)
{
	bool fail = read_fails(from, len);
	int ret;

	if (fail && fail_err != EBADMSG) {
		*retlen = 0;
		return -EIO;
	}
	ret = mtd_read(below, from, len, retlen, buf);
	if (fail && (ret == 0 || mtd_is_bitflip(ret)))
		return -EBADMSG;
	if (mtd_is_bitflip(ret))
		return mtd->bitflip_threshold;
	return ret;
}

static int fm_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u_char *buf)
{
	return mtd_write(below, to, len, retlen, buf);
}

static int fm_erase(struct mtd_info *mtd, struct erase_info *instr)
{
	struct erase_info ei = { .addr = instr->addr, .len = instr->len };
	int b = div_u64(instr->addr, mtd->erasesize);
	bool fail = false;
	int ret;

	spin_lock(&fault_lock);
	if (fail_erases && (fail_block < 0 || fail_block == b)) {
		fail_erases--;
		erases_failed++;
		fail = true;
		if (then_reads) {
			fail_block = b;
			fail_reads = then_reads;
			then_reads = 0;
		}
	}
	spin_unlock(&fault_lock);
	if (fail) {
		instr->fail_addr = instr->addr;
		return -EIO;
	}
	ret = mtd_erase(below, &ei);
	if (ret)
		instr->fail_addr = ei.fail_addr;
	return ret;
}

static int fm_block_isbad(struct mtd_info *mtd, loff_t ofs)
{
	return mtd_block_isbad(below, ofs);
}

static int fm_block_markbad(struct mtd_info *mtd, loff_t ofs)
{
	return mtd_block_markbad(below, ofs);
}

static int __init fm_init(void)
{
	int err;

	if (!master)
		return -EINVAL;
	below = get_mtd_device_nm(master);
	if (IS_ERR(below))
		return PTR_ERR(below);
	dev.name = "faultmtd";
	dev.type = below->type;
	dev.flags = below->flags;
	dev.erasesize = below->erasesize;
	dev.writesize = below->writesize;
	dev.writebufsize = below->writebufsize;
	dev.oobsize = below->oobsize;
	dev.oobavail = below->oobavail;
	dev.ecc_strength = below->ecc_strength;
	dev.ecc_step_size = below->ecc_step_size;
	dev.bitflip_threshold = below->bitflip_threshold;
	dev.size = below->size;
	if (blocks && (u64)blocks * below->erasesize < below->size)
		dev.size = (u64)blocks * below->erasesize;
	dev.owner = THIS_MODULE;
	dev._read = fm_read;
	dev._write = fm_write;
	dev._erase = fm_erase;
	if (below->_block_isbad) {
		dev._block_isbad = fm_block_isbad;
		dev._block_markbad = fm_block_markbad;
	}
	err = mtd_device_register(&dev, NULL, 0);
	if (err)
		goto err_put;
	return 0;

err_put:
	put_mtd_device(below);
	return err;
}

static void __exit fm_exit(void)
{
	mtd_device_unregister(&dev);
	put_mtd_device(below);
}

module_init(fm_init);
module_exit(fm_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("An MTD device whose reads and erases fail for a while (tests only)");
