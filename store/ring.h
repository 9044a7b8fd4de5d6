/*
 * ring.h - where a save puts the next copy, and with which sequence byte.
 *
 * The on-flash format and the selection rule (select_block) are fixed: the
 * board's bootloader reads the same partition the same way.  What a save
 * controls is the block it writes and the sequence byte it gives the copy,
 * and it chooses both by the save rule: docs/FORMAT.md, "Where a save
 * writes", for readers; choose_block() in ring.cpp, where it is enforced.
 * Everything below is a pure function of the table except ring_save() and
 * ring_first_copy(), which perform the flash operations through an
 * operations table.
 */
#ifndef ENV_RING_H
#define ENV_RING_H

#include "../include/env_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* At most this many good blocks take copies (why: at the check of it in
 * ring.cpp). */
#define ENV_RING_MAX 248 /* 256 - SEQ_WINDOW */

/* Blocks of unknown contents one open keeps track of; with more, a save
 * refuses rather than guess. */
#define ENV_RING_UNKNOWN_MAX 16

/* probe() results: the block could not be read; the read failed with an
 * uncorrectable ECC error (-EBADMSG) and handed out no intact copy. */
#define ENV_RING_UNREADABLE (-2)
#define ENV_RING_UNCORRECTABLE (-3)

/* ring_save() result of a refused save: nothing was written.  A block
 * the load's walk reaches could not be read (and may hold a newer copy
 * than the one loaded), a stale copy in the way could not be erased, or a
 * block read again changes the copy a load chooses (a newer one than this
 * open loaded, usually). */
#define ENV_RING_REFUSED (-ENV_EAGAIN)

/* What a save knows beyond block_seq: part of the store record (store.h).
 * Filled by the load, kept up to date by every save after it.  All zero
 * (a store filled by hand, nothing loaded) makes a save take the first
 * good block after the one it is given, as a first copy does. */
struct env_ring {
	int loaded;        /* a load filled block_seq and this record */
	env_s32 ring_end;  /* the ring: the good blocks below this one */
	env_s32 good_seen; /* good blocks the load has met so far */
	env_s32 nunknown;
	int overflow;      /* more unknown blocks than the list holds */
	env_s32 unknown[ENV_RING_UNKNOWN_MAX]; /* ascending */
	int stale;         /* a block read again made the load choose another
	                    * copy (block `newer`) than the one loaded: every
	                    * save of the open refuses */
	env_s32 newer;
	env_s32 ndead;
	env_s32 dead[ENV_RING_UNKNOWN_MAX]; /* found uncorrectable, erased, and
	                    * uncorrectable still: no copy there, and no save of
	                    * the open writes one there */
	env_s32 nfailed;
	env_s32 failed[ENV_RING_MAX]; /* the erase or the write of a copy
	                    * failed there: the saves of the open pass it over
	                    * while another block is left (ring_save()) */
	int proven;        /* a save of the open found the load's walk reaching
	                    * no unknown block: the copy loaded is the newest
	                    * (docs/FORMAT.md, "The list it writes") */
};

/* One walk of select_block over a table, with block `over` (-1: none)
 * taken to hold `over_seq` (-1: no copy). */
struct env_ring_walk {
	env_s32 best;  /* what select_block returns */
	env_s32 end;   /* where the walk stopped (count when it ran out) */
	env_u8 last;   /* sequence byte at best */
	int uncertain; /* stopped at a block of unknown contents */
};

/* The flash operations of a save.  ctx is the caller's. */
struct env_ring_ops {
	/* 0: the block is good (block_isbad). */
	int (*isbad)(void *ctx, env_s32 block);
	/* The block and sequence byte are chosen: seal the image (logs). */
	void (*prepare)(void *ctx, env_s32 block, env_u8 seq);
	/* Erase the whole block: 0, or the flash layer's code (logged). */
	int (*erase)(void *ctx, env_s32 block);
	/* Write the sealed image: 0 when whole, else the save's result (logged). */
	int (*write)(void *ctx, env_s32 block);
	/* Read the block: the sequence byte of its valid copy (also when the
	 * read fails with -EBADMSG and the bytes pass the CRC), -1 when it
	 * reads and holds none, ENV_RING_UNCORRECTABLE when the read fails
	 * with -EBADMSG and the bytes fail the CRC (torn or half-erased),
	 * ENV_RING_UNREADABLE when it fails otherwise. */
	int (*probe)(void *ctx, env_s32 block);
};

/* Load side: start afresh for a table of `count` blocks, then note each
 * block found good and each good block whose read failed, then mark the
 * knowledge loaded.  Start-up resets it with count 0 (nothing loaded). */
void ring_reset(struct env_ring *r, env_s32 count);
void ring_note_good(struct env_ring *r, env_s32 block);
void ring_note_unknown(struct env_ring *r, env_s32 block);
int ring_is_unknown(const struct env_ring *r, env_s32 block);

void ring_walk(const env_s32 *seq, env_s32 count, const struct env_ring *r,
	       env_s32 over, env_s32 over_seq, struct env_ring_walk *w);

/* A sequence byte that makes a copy in block b the certain choice, trying
 * base + 1 first, then base + 2 .. base + 8, then base; -1 when none does. */
int ring_pick_seq(const env_s32 *seq, env_s32 count, const struct env_ring *r,
		  env_s32 b, env_u8 base);

/* Whether erasing block x leaves the load's choice as the walk `now` found
 * it (the same block for certain, or the same walk up to the same unknown
 * block). */
int ring_keeps_choice(const env_s32 *seq, env_s32 count, const struct env_ring *r,
		      const struct env_ring_walk *now, env_s32 x);

/* The stale copy nearest to b that keeps a copy (b, s) from being chosen,
 * or that a load would go on to while b is erased; -1 when there is none. */
env_s32 ring_interferer(const env_s32 *seq, env_s32 count, const struct env_ring *r,
			env_s32 b, env_u8 s);

/* One save: read again the blocks the load could not read, choose the
 * block and sequence byte by the save rule (ring.cpp), erasing stale
 * copies in the way (nearest first, each only when that keeps the load's
 * choice) until one can take the copy, erase and write, and keep seq and r
 * true to the flash whatever fails (a failed erase or write is followed by
 * a probe of the block).  Without a load (r all zero) it is
 * ring_first_copy() after *block with sequence byte base + 1.
 * *block: on entry the block the last save of this open tried (or the
 * loaded one); on return the block this save tried, unchanged when none
 * was found.  base: the sequence byte to follow when no valid copy is
 * known.  A block whose erase or write fails is passed over for the rest
 * of the open and the save chooses again, until a block takes the copy;
 * one save tries each good block at most once.  Returns 0, the result of
 * the last failed erase or write when no block is left to try (*block
 * names it), -1 when no block is good, or ENV_RING_REFUSED (logged with
 * the reason; nothing written). */
int ring_save(const struct env_ring_ops *ops, void *ctx, env_s32 *seq, env_s32 count,
	      struct env_ring *r, env_s32 *block, env_u8 base);

/* A first copy: sequence byte s to the first good block after `after`
 * (-1: from block 0), erased and written as by ring_save(), but that block
 * only: a failed erase or write is the result (*block names the block),
 * no other block is tried.  When no block is good, *block is the last one
 * tried and the result -1.  seq may be null (a store without a table). */
int ring_first_copy(const struct env_ring_ops *ops, void *ctx, env_s32 *seq, env_s32 count,
		    struct env_ring *r, env_s32 after, env_s32 *block, env_u8 s);

#ifdef __cplusplus
}
#endif

#endif /* ENV_RING_H */
