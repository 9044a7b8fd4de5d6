/*
 * store.h - the environment store: CRC, geometry, judging a block, loading
 * the newest copy and saving to the ring.
 *
 * Stands on the platform seam only.  Nothing here holds a lock of its own:
 * a caller that shares an env_store (the module's device layer) keeps two
 * calls on it apart itself.  Every call that touches the flash may sleep.
 * Flash failure codes are the flash layer's, passed on as described per
 * call.  Usable without a started module: the host tool fills an env_store
 * of its own (a save and a first copy need only mtd and num_blocks).
 */
#ifndef ENV_STORE_H
#define ENV_STORE_H

#include "../include/env_platform.h"
#include "../include/env_image.h"
#include "ring.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Largest forward step of the sequence byte a load still follows. */
#define SEQ_WINDOW 8

/* What the store works on: the flash device and its ring of blocks. */
struct env_store {
	struct env_mtd *mtd;  /* flash handle, valid while the store is used */
	env_s32 num_blocks;   /* erase blocks of mtd (env_block_count()) */
	env_s32 *block_seq;   /* num_blocks entries: filled by read_env(), kept
	                       * true to the flash by every save after it */
	struct env_ring ring; /* the rest of what saves know (ring.h) */
	int full_crc;         /* benchmarks: the load computes the CRC of erased
	                       * blocks too, as it did before it tested for them */
};

/* ---- CRC -------------------------------------------------------------- */

/*
 * CRC-32 of IEEE 802.3 in running form: pass 0 to begin, the previous
 * result to go on.  A null buf gives 0.  Logs "initial crc ..." at level 2
 * (also for a null buf).  Keeps no state; any context.
 */
env_u32 crc32(env_u32 crc, const void *buf, env_u32 len);

/* ---- geometry ----------------------------------------------------------- */

#define ENV_GEOMETRY_OK 0
#define ENV_GEOMETRY_ERASE_TOO_SMALL 1 /* erase blocks cannot hold an image */
#define ENV_GEOMETRY_TOO_LARGE 2       /* 4 GiB or more: offsets overflow */

/*
 * Whether a device of `size` bytes in blocks of `erasesize` bytes can hold
 * the ring: erase blocks of at least ENV_IMAGE_SIZE (16 KiB) and a size
 * below 4 GiB, so that block offsets fit the 32-bit arithmetic.  Returns
 * ENV_GEOMETRY_OK or the first fault found, in the order above.  Logs
 * nothing; pure.  A device smaller than one block passes (0 blocks).
 */
int env_check_geometry(env_u64 size, env_u32 erasesize);

/*
 * Number of whole erase blocks: the low 32 bits of `size` divided by
 * `erasesize`, the remainder dropped.  erasesize must not be 0 (a checked
 * geometry guarantees it).  Pure.
 */
env_s32 env_block_count(env_u64 size, env_u32 erasesize);

/*
 * Flash offset of `block` (0 <= block < env_block_count()): an unsigned
 * 32-bit product, exact on a checked geometry, passed on as 64 bits.  Pure.
 */
static inline env_s64 env_block_offset(env_u32 erasesize, env_s32 block)
{
	env_u32 ofs = (env_u32)block * erasesize;
	return (env_s64)ofs;
}

/* ---- judging one block ---------------------------------------------------- */

enum env_block_state {
	ENV_BLOCK_BAD,          /* block_isbad said not to use it; not read */
	ENV_BLOCK_UNREADABLE,   /* the read failed and no intact copy came with
	                         * it; err holds its result */
	ENV_BLOCK_ERASED,       /* every byte 0xFF: no copy was ever written */
	ENV_BLOCK_CRC_MISMATCH, /* stored and computed CRC differ */
	ENV_BLOCK_VALID,        /* the CRC matches: a copy a load may take (err
	                         * -EBADMSG: read with an uncorrectable ECC
	                         * error, the bytes intact all the same) */
};

struct env_block_verdict {
	int state;        /* enum env_block_state */
	int err;          /* the flash layer's result of the read, else 0 */
	env_u32 stored;   /* read blocks and -EBADMSG reads: the CRC in the
	                   * header, else 0 */
	env_u32 computed; /* read blocks and -EBADMSG reads: the CRC of the
	                   * data area, else 0 */
	int seq;          /* valid copies and other read blocks: the sequence
	                   * byte, else -1 */
};

/* Ask block_isbad first; without it the block is read directly. */
#define ENV_JUDGE_ASK_BAD 0x1u
/* The load's per-block trace at level 2, prefixed "read_env": "blk %d not
 * bad" after the bad-block answer and "blk %d read OK, ..." after the read
 * (they fall between the flash calls, so only the judge can print them). */
#define ENV_JUDGE_TRACE 0x2u
/* Compute the CRC of an erased block too (for benchmarks and tests of the
 * shortcut); without it an erased block gets ENV_CRC_ERASED. */
#define ENV_JUDGE_FULL_CRC 0x4u

/* crc32 (0, 16,379 bytes of 0xFF): what an erased block's data area gives. */
#define ENV_CRC_ERASED 0x5FBDA239u

/*
 * Reads the copy at the start of `block` of `mtd` into `image` (a buffer
 * of ENV_IMAGE_SIZE bytes owned by the caller) and judges it as a load
 * does: valid when crc32 of the data area equals the stored CRC; a block
 * that fails that test is ERASED when all its bytes are 0xFF, else a CRC
 * mismatch.  An erased block is recognised before any CRC is computed: its
 * computed CRC is ENV_CRC_ERASED and crc32's trace line is printed as the
 * computation would print it.  A read that fails with -EBADMSG and hands out
 * every byte (retlen) is judged on those bytes: VALID (err -EBADMSG) when
 * they pass the CRC, an intact copy; UNREADABLE otherwise (a torn page, a
 * half-erased block), with stored and computed filled in.
 * Any other failure is UNREADABLE.  `how` is a set of ENV_JUDGE_* bits.
 *
 * Fills *v and returns v->state.  Flash calls: block_isbad (with
 * ENV_JUDGE_ASK_BAD), then one read of ENV_IMAGE_SIZE bytes unless the
 * block is bad; its returned length is looked at only after -EBADMSG.
 * Logs only crc32's own line and, with ENV_JUDGE_TRACE, the two trace
 * lines (the second only after a read that worked); every verdict
 * is the caller's to report.  `image` holds what was read (unchanged for a
 * bad block, unspecified after a failed read).  Allocates nothing.
 */
int env_judge_block(struct env_mtd *mtd, env_s32 block, env_u8 *image,
		    unsigned int how, struct env_block_verdict *v);

/* ---- loading ---------------------------------------------------------------- */

/*
 * The block whose copy a load takes: the end of the chain that starts at
 * the lowest-numbered valid entry (not -1) of `seq` and goes on, in block
 * order, while each next valid entry is 0 to SEQ_WINDOW steps ahead of the
 * previous one, modulo 256.  -1 when there is none (also for count <= 0).
 * Only reads the table.
 */
int select_block(const env_s32 *seq, env_s32 count);

/*
 * Loads the newest valid copy: judges every block (filling st->block_seq,
 * -1 for a block without a valid copy), picks one with select_block() and
 * reads it once more, taking that read as read (its CRC is not tested
 * again: the board's bootloader boots what it reads).
 *
 * 0: *image is a new buffer of ENV_IMAGE_SIZE bytes holding the chosen
 * copy as read; the caller owns it and frees it with env_kfree().  *block
 * is the chosen block.
 * -ENV_ENOMEM: no buffer.  -ENV_EINVAL: no block holds a valid copy.
 * -ENV_EIO: the second read failed (with -EBADMSG: and its bytes failed
 * the CRC).  A copy read with -EBADMSG whose bytes pass the CRC is taken,
 * in the scan and in the second read, logged at level 0 ("blk %d read
 * failed err %d, but its CRC is OK: copy taken").
 * On failure no buffer stays allocated and *image is not written; past
 * the allocation *block is the selection (-1 when there was none) and
 * every entry of st->block_seq has been rewritten.
 *
 * Needs st->mtd, st->num_blocks and st->block_seq; two loads over the same
 * store must not overlap (the device layer's table lock keeps them apart).
 * Logs every step under "read_env".
 */
int read_env(struct env_store *st, env_u8 **image, env_s32 *block);

/* ---- saving ----------------------------------------------------------------- */

/*
 * Seals `image` with the CRC of its data area and writes it, after a
 * whole-block erase, to a block of the ring chosen by the save rule
 * (docs/FORMAT.md, "Where a save writes"; enforced in ring.cpp): normally
 * the next good block after *block with the sequence byte one above the
 * newest stored copy's.  Stale copies in the way are erased first, nearest
 * first, as many as it takes.  The blocks the load could not
 * read are read again first (a block whose reads keep failing with
 * -EBADMSG, the bytes failing the CRC, is erased and counts as empty; one
 * still failing so after the erase takes no copy in this open, logged at
 * level 0 "block %d cannot be read even after its erase: left unused";
 * an intact copy read with -EBADMSG is a copy).  After a failed erase or write
 * the block is read back, so that st->block_seq and st->ring keep saying
 * what the flash holds.  At debug_level 3 or more the block written is read
 * back and differences logged; whatever that finds, the save stands.
 *
 * 0: stored; *block is the block written.
 * The flash layer's code: the erase or the write failed on every block
 * left to try (each failed block is passed over for the rest of the open
 * and the save chooses again); *block names the last one (its copy may
 * have been stored all the same: the next save follows it).
 * -1: every block is bad or num_blocks is 0 ("could not find good block";
 * *block as on entry), or a short write (*block names the block).
 * ENV_RING_REFUSED (-EAGAIN): refused, no copy written, the reason logged
 * at level 0: a block cannot be read and may hold a newer copy ("cannot
 * save: block %d could not be read and may hold a newer copy": the load's
 * walk reaches it, so the copy loaded may not be the newest, or the copy
 * cannot be made to win over it; or "cannot save: more than 16 blocks
 * could not be read"), a stale copy in the way
 * cannot be erased ("cannot save: stale copy in block %d could not be
 * erased"), or a block read again changes the copy a load chooses, a newer
 * one than the one loaded usually ("block %d is now the copy a load
 * chooses, not the one loaded: nothing saved, open again"; then every later
 * save of the open refuses too); "cannot save: no block can take the copy"
 * for none of these.  *block as on entry.  Stale copies ("erasing stale
 * copy in block %d", level 1) and uncorrectable blocks ("erasing unreadable
 * block %d", level 1) may have been erased, each leaving the load's choice
 * as it was.
 * On failure the sequence byte is put back as it was on entry; the CRC
 * stays the new one.  Allocates only read-back buffers, given back before
 * it returns.
 *
 * Needs st->mtd, st->num_blocks and, after a read_env() on the same store,
 * st->block_seq and st->ring as that load and the saves since left them
 * (a store filled by hand, ring all zero, saves as a first copy after
 * *block would, with the sequence byte raised by one).  `image` is owned by
 * the caller, who keeps other users of it and of the flash away for the
 * call.  Logs under "save_env".
 */
int save_env(struct env_store *st, env_u8 *image, env_s32 *block);

/*
 * Writes `image` as the first copy of a ring: sequence byte 0, a fresh
 * CRC, to the first good block after `after` (-1: the first good block
 * of the device, searching from block 0).  Everything else (the search,
 * the erase, the write, the read-back, the results, *block, the log lines
 * under "save_env") is as for save_env() with *block = after; on failure
 * the sequence byte is put back as it was.  When no block is good, *block
 * is the last one tried (num_blocks - 1 for after = -1).  For provisioning
 * a device (the host tool's create); the module itself never calls it.
 */
int env_store_first_copy(struct env_store *st, env_u8 *image, env_s32 after,
			 env_s32 *block);

#ifdef __cplusplus
}
#endif

#endif /* ENV_STORE_H */
