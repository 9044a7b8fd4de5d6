// The save ring: which block takes the next copy and with which sequence
// byte, so that a load always picks the newest copy a save stored.  The
// rule is in ring.h; this file enforces it.
#include "store.h"
#include "../include/env_log.h"

static_assert(ENV_RING_MAX == 256 - SEQ_WINDOW, "the ring must stay below the window's reach");

extern "C" void ring_reset(struct env_ring *r, env_s32 count)
{
	r->loaded = 0;
	r->ring_end = count;
	r->good_seen = 0;
	r->nunknown = 0;
	r->overflow = 0;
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

extern "C" void ring_forget_unknown(struct env_ring *r, env_s32 block)
{
	env_s32 i = 0;

	while (i < r->nunknown && r->unknown[i] != block)
		i++;
	if (i == r->nunknown)
		return;
	for (r->nunknown--; i < r->nunknown; i++)
		r->unknown[i] = r->unknown[i + 1];
}

// The load's chain walk (select_block() is this walk over a ring with no
// unknown block), told where it stops and whether a block of unknown
// contents decided it.
extern "C" void ring_walk(const env_s32 *seq, env_s32 count, const struct env_ring *r,
			  env_s32 over, env_s32 over_seq, struct env_ring_walk *w)
{
	env_s32 k = 0; // next entry of the (ascending) unknown list

	w->best = -1;
	w->last = 0;
	w->uncertain = 0;
	for (env_s32 i = 0; i < count; i++) {
		env_s32 s = i == over ? over_seq : seq[i];
		if (s == -1) {
			while (k < r->nunknown && r->unknown[k] < i)
				k++;
			if (i != over && k < r->nunknown && r->unknown[k] == i) {
				w->uncertain = 1;
				w->end = i;
				return;
			}
			continue;
		}
		env_u8 d = (env_u8)((env_u8)s - w->last);
		if (w->best == -1 || d <= SEQ_WINDOW) {
			w->best = i;
			w->last = (env_u8)s;
			continue;
		}
		w->end = i;
		return;
	}
	w->end = count;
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

extern "C" env_s32 ring_interferer(const env_s32 *seq, env_s32 count, const struct env_ring *r,
				   env_s32 b, env_u8 s)
{
	struct env_ring_walk w;

	ring_walk(seq, count, r, b, s, &w);
	if (w.uncertain)
		return -1;
	if (w.best == b) {
		// b would be chosen, but with b erased the walk goes on past it
		// to a stale copy (one with the newest copy's sequence byte, say).
		ring_walk(seq, count, r, b, -1, &w);
		return !w.uncertain && w.best > b ? w.best : -1;
	}
	if (w.end < b)
		return seq[w.end] != -1 ? w.end : -1; // a copy that stops the walk short of b
	if (w.best > b) {
		for (env_s32 i = b + 1; i < count; i++) // the copy the walk went on to
			if (seq[i] != -1)
				return i;
	}
	return -1;
}

// After a failed erase or write: what the block holds now.
static void learn(const struct env_ring_ops *ops, void *ctx, env_s32 *seq, struct env_ring *r,
		  env_s32 block, int erase_if_unreadable)
{
	int v = ops->probe(ctx, block);

	if (v == ENV_RING_UNREADABLE && erase_if_unreadable && ops->erase(ctx, block) == 0)
		v = -1;
	if (v == ENV_RING_UNREADABLE)
		ring_note_unknown(r, block);
	if (seq)
		seq[block] = v == ENV_RING_UNREADABLE ? -1 : v;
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
static int put_copy(const struct env_ring_ops *ops, void *ctx, env_s32 *seq, struct env_ring *r,
		    env_s32 b, env_u8 s)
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
		ENV_DBG_AS("save_env", 0, "could not find good block\n");
		return -1;
	}
	*block = b;
	return put_copy(ops, ctx, seq, r, b, s);
}

extern "C" int ring_save(const struct env_ring_ops *ops, void *ctx, env_s32 *seq, env_s32 count,
			 struct env_ring *r, env_s32 *block, env_u8 base)
{
	struct env_ring_walk now;
	const env_s32 n = r->ring_end < count ? r->ring_end : count;
	env_s32 cur;
	env_u8 newest;
	int cleanups = 0;
	env_s32 b = -1, first, others, p, k;
	int s = -1, cur_good;

	if (!r->loaded)
		return ring_first_copy(ops, ctx, seq, count, r, *block, block, (env_u8)(base + 1));
	// A block the load could not read may have failed only once: read it
	// again, so that a passing failure does not hold up the save.
	for (k = 0; k < r->nunknown && !r->overflow;) {
		int v = ops->probe(ctx, r->unknown[k]);
		if (v == ENV_RING_UNREADABLE) {
			k++;
			continue;
		}
		seq[r->unknown[k]] = v;
		ring_forget_unknown(r, r->unknown[k]);
	}
	cur = select_block(seq, count);
	newest = cur >= 0 ? (env_u8)seq[cur] : base;
	ring_walk(seq, count, r, -1, -1, &now);
again:
	first = -1;
	others = 0;
	cur_good = 0;
	p = *block;
	// The candidates in ring order after the block last tried, the block
	// of the newest copy last; the first that the rule lets take the copy
	// wins.  Unknown blocks are never erased: one may hold the newest copy.
	for (env_s32 t = 0; t < n && !r->overflow; t++) {
		p = (p < 0 || p + 1 >= n) ? 0 : p + 1;
		if (ring_is_unknown(r, p)) {
			others++;
			continue;
		}
		if (ops->isbad(ctx, p))
			continue;
		if (p == cur) {
			cur_good = 1;
			continue;
		}
		others++;
		if (first < 0)
			first = p;
		s = ring_pick_seq(seq, count, r, p, newest);
		if (s >= 0 && ring_keeps_choice(seq, count, r, &now, p)) {
			b = p;
			break;
		}
	}
	if (b < 0 && cur_good && others == 0) {
		// The only good block: rewriting it is the one way to save, and a
		// failure part-way leaves no copy.
		b = cur;
		s = (env_u8)(newest + 1);
	}
	if (b < 0) {
		env_s32 j = first >= 0 && cleanups < ENV_RING_CLEANUPS ?
				    ring_interferer(seq, count, r, first, (env_u8)(newest + 1)) : -1;
		if (j >= 0 && !ring_is_unknown(r, j) && ring_keeps_choice(seq, count, r, &now, j)) {
			cleanups++;
			ENV_DBG_AS("save_env", 1, "erasing stale copy in block %d\n", j);
			if (ops->erase(ctx, j) == 0)
				seq[j] = -1;
			else
				learn(ops, ctx, seq, r, j, 0);
			ring_walk(seq, count, r, -1, -1, &now);
			goto again;
		}
		ENV_DBG_AS("save_env", 0, "could not find good block\n");
		return -1;
	}

	*block = b;
	return put_copy(ops, ctx, seq, r, b, (env_u8)s);
}
