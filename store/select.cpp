// The selection rule: which copy a load takes (select_block()), and the
// chain walk behind it, which the save ring asks about the table as a save
// would leave it (ring.cpp).  The load and the ring both stand on this
// file; it calls neither.
#include "store.h"

// The chain walk, told where it stops and whether a block of unknown
// contents (a read failed) decided it.  It only reads r's unknown list.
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

extern "C" int select_block(const env_s32 *seq, env_s32 count)
{
	// With no block of unknown contents and none overridden the walk is
	// the rule itself.
	static const struct env_ring none = {};
	struct env_ring_walk w;

	ring_walk(seq, count, &none, -1, -1, &w);
	return w.best;
}
