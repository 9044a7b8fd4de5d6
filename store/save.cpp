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
		ENV_DBG(ENV_MSG_SAVE_CHECK_READ_FAILED, block, v.err);
		goto out;
	}
	ENV_DBG(ENV_MSG_SAVE_CHECK_CRC, v.stored, v.computed);
	if (v.state == ENV_BLOCK_VALID)
		goto out;
	for (int i = ENV_DATA_OFFSET; i < ENV_IMAGE_SIZE; i++) {
		if (image[i] != copy[i]) {
			ENV_DBG(ENV_MSG_SAVE_CHECK_MISMATCH, i, image[i], copy[i]);
			break;
		}
	}
out:
	env_kfree(copy);
}

// The flash operations of one save, for ring_save() (ring.h).
struct save_ctx {
	struct env_store *st;
	env_u8 *image;
};

static env_s64 block_ofs(const struct save_ctx *c, env_s32 block)
{
	return env_block_offset(env_mtd_erasesize(c->st->mtd), block);
}

static int op_isbad(void *ctx, env_s32 block)
{
	const struct save_ctx *c = static_cast<const struct save_ctx *>(ctx);

	return env_mtd_block_isbad(c->st->mtd, block_ofs(c, block));
}

static void op_prepare(void *ctx, env_s32 block, env_u8 seq)
{
	const struct save_ctx *c = static_cast<const struct save_ctx *>(ctx);

	env_image_set_seq(c->image, seq);
	ENV_DBG(ENV_MSG_SAVE_REVISED_CRC, crc32(0, env_image_data(c->image), ENV_DATA_SIZE));
	ENV_DBG(ENV_MSG_SAVE_TO_BLOCK, block);
}

static int op_erase(void *ctx, env_s32 block)
{
	const struct save_ctx *c = static_cast<const struct save_ctx *>(ctx);
	struct env_erase_info erase;
	int r;

	__builtin_memset(&erase, 0, sizeof(erase));
	erase.addr = (env_u64)block_ofs(c, block);
	erase.len = env_mtd_erasesize(c->st->mtd);
	r = env_mtd_erase(c->st->mtd, &erase);
	if (r)
		ENV_DBG(ENV_MSG_SAVE_ERASE_FAILED, block, r);
	return r;
}

static int op_write(void *ctx, env_s32 block)
{
	const struct save_ctx *c = static_cast<const struct save_ctx *>(ctx);
	env_size_t retlen = 0;
	int r;

	r = env_mtd_write(c->st->mtd, block_ofs(c, block), ENV_IMAGE_SIZE, &retlen, c->image);
	if (r) {
		ENV_DBG(ENV_MSG_SAVE_WRITE_FAILED, block, r);
		return r;
	}
	if (retlen != ENV_IMAGE_SIZE) {
		ENV_DBG(ENV_MSG_SAVE_SHORT_WRITE, (int)retlen);
		return -1;
	}
	return 0;
}

// Only after a failure or for a block the load could not read, so the
// buffer is taken here and not per save.  No memory counts as unreadable:
// the block is then left alone.
static int op_probe(void *ctx, env_s32 block)
{
	const struct save_ctx *c = static_cast<const struct save_ctx *>(ctx);
	struct env_block_verdict v;
	env_u8 *copy = static_cast<env_u8 *>(env_kmalloc(ENV_IMAGE_SIZE));
	int r = ENV_RING_UNREADABLE;

	if (!copy)
		return r;
	switch (env_judge_block(c->st->mtd, block, copy, 0, &v)) {
	case ENV_BLOCK_UNREADABLE:
		if (v.err == -ENV_EBADMSG)
			r = ENV_RING_UNCORRECTABLE;
		break;
	case ENV_BLOCK_VALID:
		r = v.seq;
		break;
	default:
		r = -1;
		break;
	}
	env_kfree(copy);
	return r;
}

static const struct env_ring_ops save_ops = {
	op_isbad, op_prepare, op_erase, op_write, op_probe,
};

// The image with a fresh CRC over its data area.
static void seal(env_u8 *image)
{
	env_u32 crc = crc32(0, env_image_data(image), ENV_DATA_SIZE);

	ENV_DBG(ENV_MSG_SAVE_NEW_CRC, crc);
	env_image_set_crc(image, crc);
}

// After the ring's answer: a failed save leaves the image's sequence byte
// as it was given, a stored one is read back at debug_level 3.
static int saved(struct env_store *st, env_u8 *image, env_u8 old_seq, const env_s32 *block, int r)
{
	if (r)
		env_image_set_seq(image, old_seq);
	else if (env_debug_level() >= 3)
		verify_block(st, image, *block);
	return r;
}

extern "C" int save_env(struct env_store *st, env_u8 *image, env_s32 *block)
{
	struct save_ctx c = { st, image };
	const env_u8 old_seq = env_image_seq(image);
	int r;

	seal(image);
	// Where the copy goes and its sequence byte follow the save rule
	// (enforced in ring.cpp, at choose_block()).
	// Whatever fails, block_seq afterwards says what the flash holds, so
	// the next save follows the newest stored copy, not the attempts.
	r = ring_save(&save_ops, &c, st->block_seq, st->num_blocks, &st->ring, block,
		      env_image_seq(image));
	return saved(st, image, old_seq, block, r);
}

extern "C" int env_store_first_copy(struct env_store *st, env_u8 *image, env_s32 after,
				    env_s32 *block)
{
	struct save_ctx c = { st, image };
	const env_u8 old_seq = env_image_seq(image);
	int r;

	seal(image);
	r = ring_first_copy(&save_ops, &c, st->block_seq, st->num_blocks, &st->ring, after, block, 0);
	return saved(st, image, old_seq, block, r);
}
