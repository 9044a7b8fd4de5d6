// Loading: scan every erase block, keep the newest valid copy.
#include "env.h"
#include "ring.h"

extern "C" int select_block(const env_s32 *seq, env_s32 count)
{
	int best = -1;
	env_u8 last = 0;

	for (env_s32 i = 0; i < count; i++) {
		env_s32 s = seq[i];
		if (s == -1)
			continue;
		env_u8 d = (env_u8)((env_u8)s - last);
		if (best == -1 || d <= SEQ_WINDOW) {
			best = i;
			last = (env_u8)s;
			continue;
		}
		break;
	}
	return best;
}

extern "C" int read_env(struct env_device *dev)
{
	env_size_t retlen = 0;
	int r;

	dev->image = static_cast<env_u8 *>(env_kmalloc(ENV_IMAGE_SIZE));
	if (!dev->image)
		return -ENV_ENOMEM;

	ring_reset(&env_ring, num_blocks);
	for (env_s32 i = 0; i < num_blocks; i++) {
		ENV_DBG(2, "blk %d\n", i);
		block_seq[i] = -1;
		if (env_mtd_block_isbad(mtd, env_block_offset(i))) {
			ENV_DBG(1, "skipping bad block %d\n", i);
			continue;
		}
		ENV_DBG(2, "blk %d not bad\n", i);
		ring_note_good(&env_ring, i);
		retlen = 0;
		r = env_mtd_read(mtd, env_block_offset(i), ENV_IMAGE_SIZE, &retlen, dev->image);
		// -EUCLEAN: the ECC corrected the data, which is as good as read.
		if (r && r != -ENV_EUCLEAN) {
			ENV_DBG(1, "failed to read env blk %d err %d\n", i, r);
			// It may hold the newest copy: saves of this open keep off it.
			ring_note_unknown(&env_ring, i);
			continue;
		}
		ENV_DBG(2, "blk %d read OK, retlen %d erasesize %u\n", i, (int)retlen,
			env_mtd_erasesize(mtd));
		dev->dev_crc = env_get_le32(dev->image);
		dev->data = reinterpret_cast<char *>(dev->image + ENV_HEADER_SIZE);
		dev->calc_crc = crc32(0, dev->data, ENV_DATA_SIZE);
		dev->rpos = 0;
		if (dev->calc_crc != dev->dev_crc) {
			ENV_DBG(0, "blk %d CRC MISMATCH calc: %08X device: %08X\n", i,
				dev->calc_crc, dev->dev_crc);
			continue;
		}
		ENV_DBG(2, "blk %d CRC OK\n", i);
		block_seq[i] = dev->image[4];
		ENV_DBG(1, "blk %d seq 0x%02x\n", i, dev->image[4]);
	}

	env_ring.loaded = 1;
	dev->block = select_block(block_seq, num_blocks);
	if (dev->block < 0) {
		ENV_DBG(0, "couldn't determine environment block\n");
		r = -ENV_EINVAL;
		goto fail;
	}
	ENV_DBG(1, "selected blk %d seq 0x%02x\n", dev->block, block_seq[dev->block]);

	r = env_mtd_read(mtd, env_block_offset(dev->block), ENV_IMAGE_SIZE, &retlen, dev->image);
	if (r && r != -ENV_EUCLEAN) {
		ENV_DBG(0, "failed to read env block %d err %d\n", dev->block, r);
		r = -ENV_EIO;
		goto fail;
	}
	// The copy was valid a moment ago; a second read that no longer
	// matches its CRC is a failing device, and using it would let the next
	// save seal damaged data with a fresh CRC.
	dev->dev_crc = env_get_le32(dev->image);
	dev->calc_crc = crc32(0, dev->image + ENV_HEADER_SIZE, ENV_DATA_SIZE);
	if (dev->calc_crc != dev->dev_crc) {
		ENV_DBG(0, "blk %d CRC MISMATCH calc: %08X device: %08X\n", dev->block,
			dev->calc_crc, dev->dev_crc);
		r = -ENV_EIO;
		goto fail;
	}
	dev->data = reinterpret_cast<char *>(dev->image + ENV_HEADER_SIZE);
	dev->rpos = 0;
	ENV_DBG(1, "selected block %d\n", dev->block);
	return 0;

fail:
	env_kfree(dev->image);
	dev->image = nullptr;
	return r;
}
