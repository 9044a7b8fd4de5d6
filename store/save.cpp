// Saving: seal the image and write it to the next good block of the ring.
#include "env.h"
#include "ring.h"

// Read the block just written back and report what differs.  Only at
// debug_level 3 or more; whatever it finds, the save stands.
static void verify_block(const struct env_device *dev)
{
	env_size_t retlen = 0;
	env_u8 *copy = static_cast<env_u8 *>(env_kmalloc(ENV_IMAGE_SIZE));
	if (!copy)
		return;

	int e = env_mtd_read(mtd, env_block_offset(dev->block), ENV_IMAGE_SIZE, &retlen, copy);
	if (e) {
		ENV_DBG_AS("save_env", 0, "failed to read env blk %d err %d\n", dev->block, e);
		goto out;
	}
	{
		env_u32 stored = env_get_le32(copy);
		env_u32 calc = crc32(0, copy + ENV_HEADER_SIZE, ENV_DATA_SIZE);
		ENV_DBG_AS("save_env", 0, "dev_crc 0x%08X calc_crc 0x%08X\n", stored, calc);
		if (stored != calc) {
			for (int i = ENV_HEADER_SIZE; i < ENV_IMAGE_SIZE; i++) {
				if (dev->image[i] != copy[i]) {
					ENV_DBG_AS("save_env", 0,
						   "mismatch at offset %d 0x%02X 0x%02X\n", i,
						   dev->image[i], copy[i]);
					break;
				}
			}
		}
	}
out:
	env_kfree(copy);
}

// The flash operations of one save, for ring_save().
static int op_isbad(void *ctx, env_s32 block)
{
	return env_mtd_block_isbad(mtd, env_block_offset(block));
}

static void op_prepare(void *ctx, env_s32 block, env_u8 seq)
{
	struct env_device *dev = static_cast<struct env_device *>(ctx);

	dev->image[4] = seq;
	ENV_DBG_AS("save_env", 2, "revised CRC = 0x%08X\n", crc32(0, dev->data, ENV_DATA_SIZE));
	ENV_DBG_AS("save_env", 1, "saving environment to block %d ...\n", block);
}

static int op_erase(void *ctx, env_s32 block)
{
	struct env_erase_info erase;
	int r;

	__builtin_memset(&erase, 0, sizeof(erase));
	erase.mtd = mtd;
	erase.addr = (env_u64)env_block_offset(block);
	erase.len = env_mtd_erasesize(mtd);
	r = env_mtd_erase(mtd, &erase);
	if (r)
		ENV_DBG_AS("save_env", 0, "erase of block %d failed, err %d\n", block, r);
	return r;
}

static int op_write(void *ctx, env_s32 block)
{
	struct env_device *dev = static_cast<struct env_device *>(ctx);
	env_size_t retlen = 0;
	int r;

	r = env_mtd_write(mtd, env_block_offset(block), ENV_IMAGE_SIZE, &retlen, dev->image);
	if (r) {
		ENV_DBG_AS("save_env", 0, "write to block %d failed, err %d\n", block, r);
		return r;
	}
	if (retlen != ENV_IMAGE_SIZE) {
		ENV_DBG_AS("save_env", 0, "MTD reported %d bytes written\n", (int)retlen);
		return -1;
	}
	return 0;
}

// Only after a failed erase or write, so the buffer is taken here and not
// per save.  No memory counts as unreadable: the block is then left alone.
static int op_probe(void *ctx, env_s32 block)
{
	env_size_t retlen = 0;
	env_u8 *copy = static_cast<env_u8 *>(env_kmalloc(ENV_IMAGE_SIZE));
	int v = ENV_RING_UNREADABLE;

	if (!copy)
		return v;
	int e = env_mtd_read(mtd, env_block_offset(block), ENV_IMAGE_SIZE, &retlen, copy);
	if (e == 0 || e == -ENV_EUCLEAN)
		v = env_get_le32(copy) == crc32(0, copy + ENV_HEADER_SIZE, ENV_DATA_SIZE) ? copy[4] : -1;
	env_kfree(copy);
	return v;
}

static const struct env_ring_ops save_ops = {
	op_isbad, op_prepare, op_erase, op_write, op_probe,
};

extern "C" int save_env(struct env_device *dev)
{
	int r;

	dev->calc_crc = crc32(0, dev->data, ENV_DATA_SIZE);
	ENV_DBG(2, "new CRC = %08X\n", dev->calc_crc);
	env_put_le32(dev->image, dev->calc_crc);

	// The block and the sequence byte follow the rule in ring.h; a failed
	// save leaves block_seq saying what the flash now holds, so the next
	// save follows the newest stored copy, not the count of attempts.
	r = ring_save(&save_ops, dev, block_seq, num_blocks, &env_ring, &dev->block,
		      dev->image[4]);
	if (r)
		return r;
	if (env_debug_level() >= 3)
		verify_block(dev);
	return 0;
}
