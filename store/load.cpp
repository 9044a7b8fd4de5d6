// Loading: judge every erase block, keep the newest valid copy.
#include "store.h"
#include "../include/env_log.h"

// One block of the scan: its entry in the table and its log lines.
static void scan_block(struct env_store *st, env_s32 i, env_u8 *image)
{
	struct env_block_verdict v;

	ENV_DBG(ENV_MSG_LOAD_BLK, i);
	st->block_seq[i] = -1;
	const unsigned int how = ENV_JUDGE_ASK_BAD | ENV_JUDGE_TRACE | (st->full_crc ? ENV_JUDGE_FULL_CRC : 0u);

	switch (env_judge_block(st->mtd, i, image, how, &v)) {
	case ENV_BLOCK_BAD:
		ENV_DBG(ENV_MSG_LOAD_SKIP_BAD, i);
		return;
	case ENV_BLOCK_UNREADABLE:
		ring_note_good(&st->ring, i);
		ENV_DBG(ENV_MSG_LOAD_READ_FAILED, i, v.err);
		// It may hold the newest copy: the saves after this load keep off it.
		ring_note_unknown(&st->ring, i);
		return;
	case ENV_BLOCK_VALID:
		ring_note_good(&st->ring, i);
		if (v.err)
			// Its CRC is its own check: passing over it would lose the
			// newest list when it is the newest copy.  The next save
			// moves the list to another block.
			ENV_DBG(ENV_MSG_LOAD_ECC_INTACT, i, v.err);
		else
			ENV_DBG(ENV_MSG_LOAD_CRC_OK, i);
		st->block_seq[i] = v.seq;
		ENV_DBG(ENV_MSG_LOAD_SEQ, i, v.seq);
		return;
	default:
		ring_note_good(&st->ring, i);
		ENV_DBG(ENV_MSG_LOAD_CRC_MISMATCH, i, v.computed, v.stored);
		return;
	}
}

extern "C" int read_env(struct env_store *st, env_u8 **image, env_s32 *block)
{
	env_u8 *buf;
	int r;

	buf = static_cast<env_u8 *>(env_kmalloc(ENV_IMAGE_SIZE));
	if (!buf)
		return -ENV_ENOMEM;

	ring_reset(&st->ring, st->num_blocks);
	for (env_s32 i = 0; i < st->num_blocks; i++)
		scan_block(st, i, buf);
	st->ring.loaded = 1;

	*block = select_block(st->block_seq, st->num_blocks);
	if (*block < 0) {
		ENV_DBG(ENV_MSG_LOAD_NONE);
		r = -ENV_EINVAL;
		goto fail;
	}
	ENV_DBG(ENV_MSG_LOAD_SELECTED_SEQ, *block, st->block_seq[*block]);

	// Taken as read, as the board's bootloader takes it: its CRC was
	// tested a moment ago.  An uncorrectable read is taken only with the
	// copy intact, as the scan took it.
	{
		env_size_t retlen = 0;
		int e = env_mtd_read(st->mtd, env_block_offset(env_mtd_erasesize(st->mtd), *block),
				     ENV_IMAGE_SIZE, &retlen, buf);
		if (e == -ENV_EBADMSG && retlen == ENV_IMAGE_SIZE &&
		    crc32(0, env_image_data(buf), ENV_DATA_SIZE) == env_image_crc(buf))
			e = 0;
		if (e) {
			ENV_DBG(ENV_MSG_LOAD_REREAD_FAILED, *block, e);
			r = -ENV_EIO;
			goto fail;
		}
	}
	ENV_DBG(ENV_MSG_LOAD_SELECTED, *block);
	*image = buf;
	return 0;

fail:
	env_kfree(buf);
	return r;
}
