// The editor: set, replace or delete one variable in a loaded data area.
#include "editing.h"
#include "../include/env_log.h"

static env_s32 entry_len(const char *data, env_s32 o)
{
	env_s32 e = o;
	while (e < ENV_DATA_SIZE && data[e] != '\0')
		e++;
	return e - o;
}

// Whether the entry at `e` starts with the search key (name and "=").
static int has_key(const char *e, const char *key, env_s32 klen)
{
	for (env_s32 i = 0; i < klen; i++)
		if (e[i] != key[i])
			return 0;
	return 1;
}

// One walk over the list for a set: where it ends, the first entry of the
// name and the bytes that all entries of the name take.
//
// A loaded area may hold no end mark: then the list is taken to end after
// the last entry whose NUL lies inside the area (a run cut off by the end
// of the area is not an entry), which can be the very end of the area when
// its entries fill it to the last byte.
struct list_walk {
	env_s32 end;     // offset of the end mark
	env_s32 first;   // offset of the first entry of the name, or -1
	env_s32 removed; // bytes of all entries of the name, their NULs included
};

static void walk_list(const char *data, const char *key, env_s32 klen, struct list_walk *w)
{
	env_s32 o = 0;

	w->first = -1;
	w->removed = 0;
	while (o < ENV_DATA_SIZE && data[o] != '\0') {
		env_s32 len = entry_len(data, o);
		if (o + len == ENV_DATA_SIZE)
			break;
		if (has_key(data + o, key, klen)) {
			if (w->first < 0)
				w->first = o;
			w->removed += len + 1;
		}
		o += len + 1;
	}
	w->end = o;
}

// The list written to the log one byte at a time, entries on their own lines.
static void dump_list(const char *data)
{
	if (env_debug_level() < ENV_MSG_LEVEL(ENV_MSG_SET_DUMP_BYTE))
		return;
	for (env_s32 i = 0; i < ENV_DATA_SIZE; i++) {
		char c = data[i];
		if (c == '\0') {
			if (i + 1 == ENV_DATA_SIZE || data[i + 1] == '\0')
				break;
			c = '\n';
		}
		ENV_PRINT(ENV_MSG_SET_DUMP_BYTE, c);
	}
}

extern "C" int set_env(char *data, const char *text)
{
	struct list_walk w;
	env_s32 eq, tlen, append;
	char *key;
	int r = 0;

	if (text[0] == '\0' || text[0] == '\n') {
		ENV_DBG(ENV_MSG_SET_EMPTY);
		return 0;
	}
	ENV_DBG(ENV_MSG_SET_TEXT, text);

	for (eq = 0; text[eq] && text[eq] != '='; eq++)
		;
	if (text[eq] != '=') {
		ENV_DBG(ENV_MSG_SET_BAD_FORMAT);
		return -ENV_EINVAL;
	}
	tlen = eq;
	while (text[tlen])
		tlen++;
	const char *value = text + eq + 1;
	ENV_DBG(ENV_MSG_SET_VALUE_CHAR, (unsigned int)(env_u8)value[0]);

	key = static_cast<char *>(env_kmalloc((env_size_t)eq + 2));
	if (!key)
		return -ENV_ENOMEM;
	__builtin_memcpy(key, text, (env_size_t)eq);
	key[eq] = '=';
	key[eq + 1] = '\0';
	ENV_DBG(ENV_MSG_SET_SEARCHING, key);

	// Every entry of the name goes, not only the first: a list that holds
	// a name twice (only a damaged or hand-made image does) must not keep
	// an older value that the next lookup would find.
	walk_list(data, key, eq + 1, &w);
	if (w.first < 0) {
		ENV_DBG(ENV_MSG_SET_NOT_FOUND, key);
		append = w.end;
	} else {
		ENV_DBG(ENV_MSG_SET_FOUND, data + w.first);
		append = w.first;
	}

	// Room for the new entry, its NUL and the end mark, checked before
	// anything moves so that a refused change leaves the list as it was.
	if (value[0] != '\0' && tlen + 1 > ENV_DATA_SIZE - 1 - (w.end - w.removed)) {
		ENV_DBG(ENV_MSG_SET_NO_ROOM, key);
		r = -ENV_ENOSPC;
		goto out;
	}

	if (w.first >= 0) {
		env_s32 f = w.first;
		env_s32 src = f + entry_len(data, f) + 1;
		if (src != w.end) {
			// Move the later entries down over the removed ones, keeping
			// their order; the last entry's NUL is written afresh.
			ENV_DBG(ENV_MSG_SET_COPYING, data + src, data + f);
			env_s32 d = f;
			if (w.removed == src - f) {
				// The name only once: the rest moves in one piece.
				__builtin_memmove(data + f, data + src, (env_size_t)(w.end - src));
				d = f + (w.end - src);
			} else {
				for (env_s32 o = src; o < w.end;) {
					env_s32 len = entry_len(data, o);
					if (!has_key(data + o, key, eq + 1)) {
						__builtin_memmove(data + d, data + o, (env_size_t)len + 1);
						d += len + 1;
					}
					o += len + 1;
				}
			}
			if (d > f) {
				data[d - 1] = '\0';
				ENV_DBG(ENV_MSG_SET_COPY_END, data + d - 1);
			}
			append = d;
		}
	}

	if (value[0] != '\0') {
		ENV_DBG(ENV_MSG_SET_APPENDING, text, data + append);
		__builtin_memcpy(data + append, text, (env_size_t)tlen);
		append += tlen;
	}
	if (append < ENV_DATA_SIZE)
		__builtin_memset(data + append, 0, (env_size_t)(ENV_DATA_SIZE - append));
	dump_list(data);
out:
	env_kfree(key);
	return r;
}
