// Saving: seal the image and write it to the next good block of the ring.
#include "env.h"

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

extern "C" int save_env(struct env_device *dev)
{
	struct env_erase_info erase;
	env_size_t retlen = 0;
	const env_u8 old_seq = dev->image[4];
	int found = 0;
	int r;

	dev->calc_crc = crc32(0, dev->data, ENV_DATA_SIZE);
	ENV_DBG(2, "new CRC = %08X\n", dev->calc_crc);
	env_put_le32(dev->image, dev->calc_crc);
	dev->image[4] = (env_u8)(old_seq + 1);

	for (env_s32 tries = 0; tries < num_blocks; tries++) {
		dev->block++;
		if (dev->block == num_blocks)
			dev->block = 0;
		if (!env_mtd_block_isbad(mtd, env_block_offset(dev->block))) {
			found = 1;
			break;
		}
	}
	if (!found) {
		ENV_DBG(0, "could not find good block\n");
		r = -1;
		goto failed;
	}

	ENV_DBG(2, "revised CRC = 0x%08X\n", crc32(0, dev->data, ENV_DATA_SIZE));
	ENV_DBG(1, "saving environment to block %d ...\n", dev->block);

	__builtin_memset(&erase, 0, sizeof(erase));
	erase.mtd = mtd;
	erase.addr = (env_u64)env_block_offset(dev->block);
	erase.len = env_mtd_erasesize(mtd);
	r = env_mtd_erase(mtd, &erase);
	if (r) {
		ENV_DBG(0, "erase of block %d failed, err %d\n", dev->block, r);
		goto failed;
	}

	r = env_mtd_write(mtd, env_block_offset(dev->block), ENV_IMAGE_SIZE, &retlen, dev->image);
	if (r) {
		ENV_DBG(0, "write to block %d failed, err %d\n", dev->block, r);
		goto failed;
	}
	if (retlen != ENV_IMAGE_SIZE) {
		ENV_DBG(0, "MTD reported %d bytes written\n", (int)retlen);
		r = -1;
		goto failed;
	}

	if (env_debug_level() >= 3)
		verify_block(dev);
	return 0;

failed:
	// Nothing was stored, so the next copy must follow the last stored one
	// directly: a sequence byte that climbed with every failed attempt
	// would, after eight of them, step past the window a load follows and
	// hide the copy that finally gets written.
	dev->image[4] = old_seq;
	return r;
}
