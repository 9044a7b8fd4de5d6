// Saving: seal the image and write it to the next good block of the ring.
#include "store.h"
#include "../include/env_log.h"

// Read the block just written back and report what differs.  Only at
// debug_level 3 or more; whatever it finds, the save stands.
static void verify_block(struct env_store *st, const env_u8 *image, env_s32 block)
{
	struct env_block_verdict v;
	env_u8 *copy = static_cast<env_u8 *>(env_kmalloc(ENV_IMAGE_SIZE));
	if (!copy)
		return;

	if (env_judge_block(st->mtd, block, copy, 0, &v) == ENV_BLOCK_UNREADABLE) {
		ENV_DBG_AS("save_env", 0, "failed to read env blk %d err %d\n", block, v.err);
		goto out;
	}
	ENV_DBG_AS("save_env", 0, "dev_crc 0x%08X calc_crc 0x%08X\n", v.stored, v.computed);
	if (v.state == ENV_BLOCK_VALID)
		goto out;
	for (int i = ENV_DATA_OFFSET; i < ENV_IMAGE_SIZE; i++) {
		if (image[i] != copy[i]) {
			ENV_DBG_AS("save_env", 0, "mismatch at offset %d 0x%02X 0x%02X\n", i, image[i],
				   copy[i]);
			break;
		}
	}
out:
	env_kfree(copy);
}

// Seals the image with sequence byte `seq` and writes it to the next good
// block after *block.  On failure the sequence byte is put back: nothing
// was stored, so the next copy must follow the last stored one directly (a
// byte that climbed with every failed attempt would, after eight of them,
// step past the window a load follows and hide the copy finally written).
static int store_copy(struct env_store *st, env_u8 *image, env_s32 *block, env_u8 seq)
{
	struct env_erase_info erase;
	env_size_t retlen = 0;
	const env_u8 old_seq = env_image_seq(image);
	const char *data = env_image_data(image);
	env_u32 crc;
	int found = 0;
	int r;

	crc = crc32(0, data, ENV_DATA_SIZE);
	ENV_DBG_AS("save_env", 2, "new CRC = %08X\n", crc);
	env_image_set_crc(image, crc);
	env_image_set_seq(image, seq);

	for (env_s32 tries = 0; tries < st->num_blocks; tries++) {
		(*block)++;
		if (*block == st->num_blocks)
			*block = 0;
		if (!env_mtd_block_isbad(st->mtd, env_block_offset(env_mtd_erasesize(st->mtd), *block))) {
			found = 1;
			break;
		}
	}
	if (!found) {
		ENV_DBG_AS("save_env", 0, "could not find good block\n");
		r = -1;
		goto failed;
	}

	ENV_DBG_AS("save_env", 2, "revised CRC = 0x%08X\n", crc32(0, data, ENV_DATA_SIZE));
	ENV_DBG_AS("save_env", 1, "saving environment to block %d ...\n", *block);

	__builtin_memset(&erase, 0, sizeof(erase));
	erase.mtd = st->mtd;
	erase.addr = (env_u64)env_block_offset(env_mtd_erasesize(st->mtd), *block);
	erase.len = env_mtd_erasesize(st->mtd);
	r = env_mtd_erase(st->mtd, &erase);
	if (r) {
		ENV_DBG_AS("save_env", 0, "erase of block %d failed, err %d\n", *block, r);
		goto failed;
	}

	r = env_mtd_write(st->mtd, env_block_offset(env_mtd_erasesize(st->mtd), *block),
			  ENV_IMAGE_SIZE, &retlen, image);
	if (r) {
		ENV_DBG_AS("save_env", 0, "write to block %d failed, err %d\n", *block, r);
		goto failed;
	}
	if (retlen != ENV_IMAGE_SIZE) {
		ENV_DBG_AS("save_env", 0, "MTD reported %d bytes written\n", (int)retlen);
		r = -1;
		goto failed;
	}

	if (env_debug_level() >= 3)
		verify_block(st, image, *block);
	return 0;

failed:
	env_image_set_seq(image, old_seq);
	return r;
}

extern "C" int save_env(struct env_store *st, env_u8 *image, env_s32 *block)
{
	return store_copy(st, image, block, (env_u8)(env_image_seq(image) + 1));
}

extern "C" int env_store_first_copy(struct env_store *st, env_u8 *image, env_s32 after,
				    env_s32 *block)
{
	*block = after;
	return store_copy(st, image, block, 0);
}
