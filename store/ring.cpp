// The save ring: which block takes the next copy and with which sequence
// byte, so that a load always picks the newest copy a save stored.  The
// save rule is enforced here, at choose_block().
//
// Every message here is printed during a save (save_env(), or
// env_store_first_copy(), which logs as it does) and carries that name,
// "save_env": the routine users know from the log, whichever helper of
// the ring prints it.
#include "store.h"
#include "../include/env_log.h"

// Why at most 248 good blocks take copies: once the ring has come round,
// the copy after the newest one is n - 1 saves older, so its sequence byte
// is (1 - n) mod 256 steps ahead of the newest; the walk of select_block
// must stop there, which needs that step to be over SEQ_WINDOW, so
// n <= 256 - SEQ_WINDOW.  ring_note_good() ends the ring there.
static_assert(ENV_RING_MAX == 256 - SEQ_WINDOW, "the ring must stay below the window's reach");

extern "C" void ring_reset(struct env_ring *r, env_s32 count)
{
	r->loaded = 0;
	r->ring_end = count;
	r->good_seen = 0;
	r->nunknown = 0;
	r->overflow = 0;
	r->stale = 0;
	r->newer = -1;
	r->ndead = 0;
	r->nfailed = 0;
	r->proven = 0;
}

// A block that stays uncorrectable after its erase.
static int is_dead(const struct env_ring *r, env_s32 block)
{
	for (env_s32 i = 0; i < r->ndead; i++)
		if (r->dead[i] == block)
			return 1;
	return 0;
}

// A block whose erase or write failed in this open.
static int has_failed(const struct env_ring *r, env_s32 block)
{
	for (env_s32 i = 0; i < r->nfailed; i++)
		if (r->failed[i] == block)
			return 1;
	return 0;
}

// Drop the first `k` entries of the failed list (earlier saves' failures).
static void forget_earlier_failures(struct env_ring *r, env_s32 k)
{
	for (env_s32 i = k; i < r->nfailed; i++)
		r->failed[i - k] = r->failed[i];
	r->nfailed -= k;
}

extern "C" void ring_note_good(struct env_ring *r, env_s32 block)
{
	// The ring ends after the ENV_RING_MAX-th good block; the blocks after
	// it never take a copy, and whatever they hold is judged like any
	// other stale copy.
	if (++r->good_seen == ENV_RING_MAX)
		r->ring_end = block + 1;
}

extern "C" int ring_is_unknown(const struct env_ring *r, env_s32 block)
{
	for (env_s32 i = 0; i < r->nunknown; i++)
		if (r->unknown[i] == block)
			return 1;
	return 0;
}

extern "C" void ring_note_unknown(struct env_ring *r, env_s32 block)
{
	env_s32 i;

	if (ring_is_unknown(r, block))
		return;
	if (r->nunknown == ENV_RING_UNKNOWN_MAX) {
		r->overflow = 1;
		return;
	}
	for (i = r->nunknown; i > 0 && r->unknown[i - 1] > block; i--)
		r->unknown[i] = r->unknown[i - 1];
	r->unknown[i] = block;
	r->nunknown++;
}

extern "C" int ring_pick_seq(const env_s32 *seq, env_s32 count, const struct env_ring *r,
			     env_s32 b, env_u8 base)
{
	struct env_ring_walk w;
	env_s32 next = -1;

	// The walk up to b does not depend on the copy in b.
	ring_walk(seq, b, r, -1, -1, &w);
	if (w.uncertain || w.end < b)
		return -1;
	// Past b the walk meets the next valid copy, which must stop it.
	for (env_s32 i = b + 1; i < count; i++) {
		if (seq[i] != -1) {
			next = seq[i];
			break;
		}
		if (ring_is_unknown(r, i))
			return -1;
	}
	for (int k = 1; k <= SEQ_WINDOW + 1; k++) {
		env_u8 s = (env_u8)(base + (k <= SEQ_WINDOW ? k : 0));
		if (w.best != -1 && (env_u8)(s - w.last) > SEQ_WINDOW)
			continue;
		if (next != -1 && (env_u8)((env_u8)next - s) <= SEQ_WINDOW)
			continue;
		return s;
	}
	return -1;
}

extern "C" int ring_keeps_choice(const env_s32 *seq, env_s32 count, const struct env_ring *r,
				 const struct env_ring_walk *now, env_s32 x)
{
	struct env_ring_walk w;

	ring_walk(seq, count, r, x, -1, &w);
	if (w.best != now->best || w.uncertain != now->uncertain)
		return 0;
	// Two walks that reach the same unknown block in the same state go on
	// alike whatever it holds.
	return !w.uncertain || (w.end == now->end && w.last == now->last);
}

// The first valid copy after b, or -1.
static env_s32 next_copy(const env_s32 *seq, env_s32 count, env_s32 b)
{
	for (env_s32 i = b + 1; i < count; i++)
		if (seq[i] != -1)
			return i;
	return -1;
}

extern "C" env_s32 ring_interferer(const env_s32 *seq, env_s32 count, const struct env_ring *r,
				   env_s32 b, env_u8 s)
{
	struct env_ring_walk w;

	ring_walk(seq, count, r, b, s, &w);
	if (w.uncertain)
		return -1;
	if (w.best == b) {
		// b would be chosen, but with b erased the walk goes on past it
		// through a chain of stale copies: the nearest one first, so
		// that the chain is cut right after b.
		ring_walk(seq, count, r, b, -1, &w);
		return !w.uncertain && w.best > b ? next_copy(seq, count, b) : -1;
	}
	if (w.end < b)
		return seq[w.end] != -1 ? w.end : -1; // a copy that stops the walk short of b
	if (w.best > b)
		return next_copy(seq, count, b); // the copy the walk went on to
	return -1;
}

// Read a block again: an uncorrectable error (-EBADMSG) without an intact
// copy is taken as final only when the next read gives it too
// (ENV_RING_UNCORRECTABLE); then the block holds no copy anyone can read,
// the board's bootloader included.
static int reread(const struct env_ring_ops *ops, void *ctx, env_s32 block)
{
	int v = ops->probe(ctx, block);

	if (v == ENV_RING_UNCORRECTABLE)
		v = ops->probe(ctx, block);
	return v;
}

// After a failed erase or write: what the block holds now.  A block that
// cannot be read is unknown, never empty, until an erase of it works: after
// a failed erase the old copy may still be there and read again later.
// After a failed write the block held nothing but this save's copy, so an
// erase that works makes it empty.  (Unknown blocks from here held nothing
// newer than the copy this open loaded, or its own saves: the saves keep
// off them and make their copies win whatever they hold.)
static void learn(const struct env_ring_ops *ops, void *ctx, env_s32 *seq, struct env_ring *r,
		  env_s32 block, int erase_if_unreadable)
{
	int v = erase_if_unreadable ? ops->probe(ctx, block) : reread(ops, ctx, block);

	if (v < -1 && erase_if_unreadable && ops->erase(ctx, block) == 0)
		v = -1;
	if (v < -1)
		ring_note_unknown(r, block);
	if (seq)
		seq[block] = v < -1 ? -1 : v;
}

// The first good block after `after` (ring order over every block), or -1.
static env_s32 first_good_after(const struct env_ring_ops *ops, void *ctx, env_s32 count,
				env_s32 after)
{
	env_s32 p = after;

	for (env_s32 t = 0; t < count; t++) {
		p = (p < 0 || p + 1 >= count) ? 0 : p + 1;
		if (!ops->isbad(ctx, p))
			return p;
	}
	return -1;
}

// Erase and write block b with sequence byte s; whatever fails, seq and r
// say afterwards what the block holds.
static int erase_and_write(const struct env_ring_ops *ops, void *ctx, env_s32 *seq,
			   struct env_ring *r, env_s32 b, env_u8 s)
{
	int e;

	ops->prepare(ctx, b, s);
	e = ops->erase(ctx, b);
	if (e) {
		learn(ops, ctx, seq, r, b, 0);
		return e;
	}
	if (seq)
		seq[b] = -1;
	e = ops->write(ctx, b);
	if (e) {
		// The data may have reached the flash all the same: find out
		// before the next save chooses its sequence byte.
		learn(ops, ctx, seq, r, b, 1);
		return e;
	}
	if (seq)
		seq[b] = s;
	return 0;
}

extern "C" int ring_first_copy(const struct env_ring_ops *ops, void *ctx, env_s32 *seq,
			       env_s32 count, struct env_ring *r, env_s32 after, env_s32 *block,
			       env_u8 s)
{
	env_s32 b = first_good_after(ops, ctx, count, after);

	if (b < 0) {
		*block = after < 0 ? count - 1 : after;
		ENV_DBG(ENV_MSG_SAVE_NO_GOOD_BLOCK);
		return -1;
	}
	*block = b;
	return erase_and_write(ops, ctx, seq, r, b, s);
}

// One block the load could not read, read again: what it holds (and
// whether it is a valid copy) goes into the table, or it stays unknown.
static int settle(const struct env_ring_ops *ops, void *ctx, env_s32 *seq, struct env_ring *r,
		  env_s32 b)
{
	int v = reread(ops, ctx, b);

	if (v == ENV_RING_UNCORRECTABLE) {
		// Make it the empty block it counts as.
		ENV_DBG(ENV_MSG_SAVE_ERASE_UNREADABLE, b);
		v = ops->erase(ctx, b) ? ENV_RING_UNREADABLE : ops->probe(ctx, b);
		if (v == ENV_RING_UNCORRECTABLE && r->ndead < ENV_RING_UNKNOWN_MAX) {
			// A copy written there could not be read either (nor by the
			// board's bootloader): it holds none and takes none.
			ENV_DBG(ENV_MSG_SAVE_LEFT_UNUSED, b);
			r->dead[r->ndead++] = b;
			v = -1;
		} else if (v < -1) {
			v = ENV_RING_UNREADABLE;
		}
	}
	if (v == ENV_RING_UNREADABLE) {
		ring_note_unknown(r, b);
		return 0;
	}
	seq[b] = v;
	return v >= 0;
}

// The blocks the load could not read, read again: a read that failed
// once usually works the second time, and a block whose reads keep failing
// with an uncorrectable error holds no copy (it is erased, so that no later
// read can bring an old copy back).  When the load met more such blocks
// than the list holds, every good block without a copy is read again.
// Returns the first block found to hold a copy that the load would now
// choose over the one this open loaded, or -1.
static env_s32 reread_unknown(const struct env_ring_ops *ops, void *ctx, env_s32 *seq,
			      env_s32 count, struct env_ring *r)
{
	const env_s32 before = select_block(seq, count);
	env_s32 list[ENV_RING_UNKNOWN_MAX];
	const env_s32 listed = r->nunknown;
	const int all = r->overflow;
	int found = 0;

	for (env_s32 k = 0; k < listed; k++)
		list[k] = r->unknown[k];
	r->nunknown = 0;
	r->overflow = 0;
	if (all) {
		for (env_s32 b = 0; b < count; b++)
			if (seq[b] == -1 && !is_dead(r, b) && !ops->isbad(ctx, b))
				found |= settle(ops, ctx, seq, r, b);
	} else {
		for (env_s32 k = 0; k < listed; k++)
			found |= settle(ops, ctx, seq, r, list[k]);
	}
	if (found) {
		const env_s32 now = select_block(seq, count);
		if (now != before)
			return now;
	}
	return -1;
}

// Why no block can take the copy, at level 0.  unread: a block the load's
// walk reaches and no read could judge (-1: none).
static int refuse(const struct env_ring *r, env_s32 stuck, env_s32 unread)
{
	if (unread >= 0)
		ENV_DBG(ENV_MSG_SAVE_UNREAD_NEWER, unread);
	else if (r->stale)
		ENV_DBG(ENV_MSG_SAVE_NOT_LOADED_COPY, r->newer);
	else if (stuck >= 0)
		ENV_DBG(ENV_MSG_SAVE_STALE_STUCK, stuck);
	else if (r->overflow)
		ENV_DBG(ENV_MSG_SAVE_TOO_MANY_UNREAD, ENV_RING_UNKNOWN_MAX);
	else if (r->nunknown)
		ENV_DBG(ENV_MSG_SAVE_UNREAD_NEWER, r->unknown[0]);
	else
		ENV_DBG(ENV_MSG_SAVE_NO_ROOM);
	return ENV_RING_REFUSED;
}

namespace {
// One pass over the candidates: the block chosen, or what the pass saw
// for the step after it.
struct save_choice {
	env_s32 block;  // the block that takes the copy, -1 when none may
	int seq;        // its sequence byte
	env_s32 first;  // the first good candidate (-1: none)
	env_s32 others; // candidates besides the newest copy's block, unknown ones included
	int cur_good;   // the block of the newest copy is good
};
} // namespace

// Whether the blocks the load could not read, read again, hold a copy a
// load now chooses over the one this open loaded (a newer one, usually):
// saving above it would lose its changes without a word.  Every save reads
// them again until one does; from then on every save of the open refuses,
// and the caller opens again.
static int newer_copy_found(const struct env_ring_ops *ops, void *ctx, env_s32 *seq,
			    env_s32 count, struct env_ring *r)
{
	if (!r->stale) {
		r->newer = reread_unknown(ops, ctx, seq, count, r);
		r->stale = r->newer >= 0;
	}
	return r->stale;
}

// The save rule (the argument: docs/FORMAT.md, "Where a save writes"): b
// takes the copy with sequence byte s only if select_block picks b for
// certain on the table as it will be (ring_pick_seq), and the table with b
// erased or half-written keeps the load's choice (ring_keeps_choice).
// "For certain": the walk meets no unknown block before it stops.  That
// the loaded copy is the newest is proven once per open, by its first save
// (ring_save(), r->proven).
//
// The candidates go in ring order (the n blocks below ring_end) after
// `after`, the block last tried, the block of the newest copy (cur) last;
// the first the rule lets take the copy wins.  Unknown blocks are never
// erased: one may hold the newest copy.  A block whose erase or write
// failed in this open (r->failed) is passed over and ring_save() chooses
// again on the table as learn() left it; it still counts as another
// candidate, so the newest copy is never rewritten in place because of it.
static void choose_block(const struct env_ring_ops *ops, void *ctx, const env_s32 *seq,
			 env_s32 count, const struct env_ring *r, env_s32 n, env_s32 after,
			 env_s32 cur, env_u8 newest, const struct env_ring_walk *now,
			 struct save_choice *c)
{
	env_s32 p = after;

	c->block = -1;
	c->seq = -1;
	c->first = -1;
	c->others = 0;
	c->cur_good = 0;
	for (env_s32 t = 0; t < n && !r->overflow; t++) {
		p = (p < 0 || p + 1 >= n) ? 0 : p + 1;
		if (ring_is_unknown(r, p)) {
			c->others++;
			continue;
		}
		if (is_dead(r, p) || ops->isbad(ctx, p))
			continue;
		if (has_failed(r, p)) {
			c->others++;
			continue;
		}
		if (p == cur) {
			c->cur_good = 1;
			continue;
		}
		c->others++;
		if (c->first < 0)
			c->first = p;
		c->seq = ring_pick_seq(seq, count, r, p, newest);
		if (c->seq >= 0 && ring_keeps_choice(seq, count, r, now, p)) {
			c->block = p;
			return;
		}
	}
	if (c->cur_good && c->others == 0) {
		// The only good block: rewriting it is the one way to save, and a
		// failure part-way leaves no copy.
		c->block = cur;
		c->seq = (env_u8)(newest + 1);
	}
}

// The stale copy to erase so that the first candidate may take the copy:
// the one nearest to it that keeps it from being chosen, when erasing it
// leaves the load's choice as it is; -1 when there is none.
static env_s32 copy_in_the_way(const env_s32 *seq, env_s32 count, const struct env_ring *r,
			       const struct save_choice *c, env_u8 newest,
			       const struct env_ring_walk *now)
{
	env_s32 j;

	if (c->first < 0)
		return -1;
	j = ring_interferer(seq, count, r, c->first, (env_u8)(newest + 1));
	if (j < 0 || ring_is_unknown(r, j) || !ring_keeps_choice(seq, count, r, now, j))
		return -1;
	return j;
}

// Erase the stale copy in block j: 0 when it is gone, else the refusal
// (the erase failed and the copy may still be there).
static int erase_stale_copy(const struct env_ring_ops *ops, void *ctx, env_s32 *seq,
			    struct env_ring *r, env_s32 j)
{
	if (ops->erase(ctx, j) == 0) {
		seq[j] = -1;
		return 0;
	}
	learn(ops, ctx, seq, r, j, 0);
	if (seq[j] != -1 || ring_is_unknown(r, j))
		return refuse(r, j, -1);
	return 0;
}

extern "C" int ring_save(const struct env_ring_ops *ops, void *ctx, env_s32 *seq, env_s32 count,
			 struct env_ring *r, env_s32 *block, env_u8 base)
{
	const env_s32 n = r->ring_end < count ? r->ring_end : count;
	struct env_ring_walk now;
	struct save_choice c;
	env_s32 cur, j, earlier;
	env_u8 newest;
	int e, failure;

	if (!r->loaded)
		return ring_first_copy(ops, ctx, seq, count, r, *block, block, (env_u8)(base + 1));
	if (newer_copy_found(ops, ctx, seq, count, r))
		return refuse(r, -1, -1);
	if (!r->proven) {
		// Before any flash operation of the open: every unknown block is
		// one the load could not read (docs/FORMAT.md, "The list it writes").
		ring_walk(seq, count, r, -1, -1, &now);
		if (r->overflow)
			return refuse(r, -1, -1);
		if (now.uncertain)
			return refuse(r, -1, now.end);
		r->proven = 1;
	}
	// Every failure puts its block on r->failed, which the choice passes
	// over; the entries of earlier saves (the first `earlier`) are dropped
	// once only failed blocks are left, this save's never.  So the save
	// tries each good block of the ring at most once, and when each has
	// failed it ends with the last failure's code.  The list holds every
	// good block of the ring (ENV_RING_MAX); the bound's check guards a
	// bad-block answer that changed since the load.
	earlier = r->nfailed;
	for (failure = 0;; ) {
		cur = select_block(seq, count);
		newest = cur >= 0 ? (env_u8)seq[cur] : base;
		// Choose; while no block may take the copy, erase a stale copy in
		// the way and choose again.  Every round erases one copy, so the
		// rounds end.
		for (;;) {
			ring_walk(seq, count, r, -1, -1, &now);
			choose_block(ops, ctx, seq, count, r, n, *block, cur, newest, &now, &c);
			if (c.block >= 0)
				break;
			if (earlier) {
				// Only blocks that failed in earlier saves of the open
				// are left: their failure may have passed, so they are
				// tried again rather than the save refused.
				forget_earlier_failures(r, earlier);
				earlier = 0;
				continue;
			}
			if (!c.cur_good && c.others == 0 && !r->overflow) {
				ENV_DBG(ENV_MSG_SAVE_NO_GOOD_BLOCK);
				return -1;
			}
			// After a failure no block left to try is the failure's
			// result, as before the retries: the flash refused the save.
			j = copy_in_the_way(seq, count, r, &c, newest, &now);
			if (j < 0)
				return failure ? failure : refuse(r, -1, -1);
			ENV_DBG(ENV_MSG_SAVE_ERASE_STALE, j);
			e = erase_stale_copy(ops, ctx, seq, r, j);
			if (e)
				return failure ? failure : e;
		}
		*block = c.block;
		e = erase_and_write(ops, ctx, seq, r, c.block, (env_u8)c.seq);
		if (!e || r->nfailed == ENV_RING_MAX)
			return e;
		r->failed[r->nfailed++] = c.block;
		failure = e;
	}
}
