// One erase block: the geometry that makes the ring usable, and the judge
// that reads a block's copy and says what it holds.
#include "store.h"
#include "../include/env_log.h"

extern "C" int env_check_geometry(env_u64 size, env_u32 erasesize)
{
	if (erasesize < ENV_IMAGE_SIZE)
		return ENV_GEOMETRY_ERASE_TOO_SMALL;
	if (size >> 32)
		return ENV_GEOMETRY_TOO_LARGE;
	return ENV_GEOMETRY_OK;
}

extern "C" env_s32 env_block_count(env_u64 size, env_u32 erasesize)
{
	return (env_s32)((env_u32)size / erasesize);
}

// Every byte equal to the next one and the first 0xFF: one compare of the
// image against itself one byte on, which the library runs a word or more
// at a time.  An erased block is read in full on every load, and most
// blocks of a large ring are erased.
static int all_erased(const env_u8 *image)
{
	return image[0] == 0xFF && __builtin_memcmp(image, image + 1, ENV_IMAGE_SIZE - 1) == 0;
}

extern "C" int env_judge_block(struct env_mtd *mtd, env_s32 block, env_u8 *image,
			       unsigned int how, struct env_block_verdict *v)
{
	const env_s64 ofs = env_block_offset(env_mtd_erasesize(mtd), block);
	env_size_t retlen = 0;

	v->err = 0;
	v->stored = 0;
	v->computed = 0;
	v->seq = -1;
	if (how & ENV_JUDGE_ASK_BAD) {
		if (env_mtd_block_isbad(mtd, ofs)) {
			v->state = ENV_BLOCK_BAD;
			return v->state;
		}
		if (how & ENV_JUDGE_TRACE)
			ENV_DBG(ENV_MSG_LOAD_NOT_BAD, block);
	}
	v->err = env_mtd_read(mtd, ofs, ENV_IMAGE_SIZE, &retlen, image);
	if (v->err == -ENV_EBADMSG && retlen == ENV_IMAGE_SIZE) {
		// The ECC could not correct some step, yet the bytes handed out
		// (all of them: a layer that reads nothing says so in retlen) may
		// be the whole copy, the error in the spare area or gone on this
		// read.  The CRC over the data area is the copy's own check: only
		// bytes that pass it are a copy.
		v->stored = env_image_crc(image);
		v->computed = crc32(0, env_image_data(image), ENV_DATA_SIZE);
		if (v->computed == v->stored) {
			v->seq = env_image_seq(image);
			v->state = ENV_BLOCK_VALID;
			return v->state;
		}
	}
	if (v->err) {
		v->state = ENV_BLOCK_UNREADABLE;
		return v->state;
	}
	if (how & ENV_JUDGE_TRACE)
		ENV_DBG(ENV_MSG_LOAD_READ_OK, block, (int)retlen, env_mtd_erasesize(mtd));
	v->stored = env_image_crc(image);
	v->seq = env_image_seq(image);
	if (!(how & ENV_JUDGE_FULL_CRC) && all_erased(image)) {
		// The CRC of a data area of 0xFF bytes is a constant, never the
		// stored 0xFFFFFFFF: the verdict and crc32's own trace line are
		// those of the computation, without its cost.
		ENV_DBG(ENV_MSG_CRC_INITIAL, 0u,
			(const void *)env_image_data(image), (unsigned int)ENV_DATA_SIZE);
		v->computed = ENV_CRC_ERASED;
		v->state = ENV_BLOCK_ERASED;
		return v->state;
	}
	v->computed = crc32(0, env_image_data(image), ENV_DATA_SIZE);
	if (v->computed == v->stored)
		v->state = ENV_BLOCK_VALID;
	else if (all_erased(image))
		v->state = ENV_BLOCK_ERASED;
	else
		v->state = ENV_BLOCK_CRC_MISMATCH;
	return v->state;
}
