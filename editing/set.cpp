// The editor: set, replace or delete one variable in a loaded data area.
#include "editing.h"
#include "../include/env_log.h"

// Offset of the list's end mark.  A loaded area may hold none: then the
// list is taken to end after the last entry whose NUL lies inside the area
// (a run cut off by the end of the area is not an entry), which can be the
// very end of the area when its entries fill it to the last byte.
static env_s32 list_end(const char *data)
{
	env_s32 o = 0;
	while (o < ENV_DATA_SIZE) {
		if (data[o] == '\0')
			return o;
		env_s32 e = o;
		while (e < ENV_DATA_SIZE && data[e] != '\0')
			e++;
		if (e == ENV_DATA_SIZE)
			return o;
		o = e + 1;
	}
	return ENV_DATA_SIZE;
}

static env_s32 entry_len(const char *data, env_s32 o)
{
	env_s32 e = o;
	while (e < ENV_DATA_SIZE && data[e] != '\0')
		e++;
	return e - o;
}

// The list written to the log one byte at a time, entries on their own lines.
static void dump_list(const char *data)
{
	if (env_debug_level() < 2)
		return;
	for (env_s32 i = 0; i < ENV_DATA_SIZE; i++) {
		char c = data[i];
		if (c == '\0') {
			if (i + 1 == ENV_DATA_SIZE || data[i + 1] == '\0')
				break;
			c = '\n';
		}
		env_printk("%c", c);
	}
}

extern "C" int set_env(char *data, const char *text)
{
	struct env_find_result found;
	env_s32 eq, tlen, end, append;
	char *key;
	int r = 0;

	if (text[0] == '\0' || text[0] == '\n') {
		ENV_DBG(2, "set_env: empty string\n");
		return 0;
	}
	ENV_DBG(1, "set_env: %s\n", text);

	for (eq = 0; text[eq] && text[eq] != '='; eq++)
		;
	if (text[eq] != '=') {
		ENV_DBG(0, "bad environment format\n");
		return -ENV_EINVAL;
	}
	tlen = eq;
	while (text[tlen])
		tlen++;
	const char *value = text + eq + 1;
	ENV_DBG(2, "value char = 0x%x\n", (unsigned int)(env_u8)value[0]);

	key = static_cast<char *>(env_kmalloc((env_size_t)eq + 2));
	if (!key)
		return -ENV_ENOMEM;
	__builtin_memcpy(key, text, (env_size_t)eq);
	key[eq] = '=';
	key[eq + 1] = '\0';
	ENV_DBG(2, "searching for %s\n", key);

	key[eq] = '\0';
	find_env(data, key, &found);
	key[eq] = '=';

	end = list_end(data);
	if (!found.found) {
		ENV_DBG(2, "%s not found\n", key);
		append = end;
	} else {
		ENV_DBG(2, "found %s\n", data + found.offset);
		append = found.offset;
	}

	// Room for the new entry, its NUL and the end mark, checked before
	// anything moves so that a refused change leaves the list as it was.
	if (value[0] != '\0') {
		env_s32 kept = end;
		if (found.found)
			kept -= entry_len(data, found.offset) + 1;
		if (tlen + 1 > ENV_DATA_SIZE - 1 - kept) {
			ENV_DBG(0, "no room for %s\n", key);
			r = -ENV_ENOSPC;
			goto out;
		}
	}

	if (found.found) {
		env_s32 f = found.offset;
		env_s32 src = f + entry_len(data, f) + 1;
		if (src != end) {
			// Move the later entries down over the found one, keeping
			// their order; the last entry's NUL is written afresh.
			ENV_DBG(2, "copying %p --> %p\n", data + src, data + f);
			env_s32 count = end - 1 - src;
			__builtin_memmove(data + f, data + src, (env_size_t)count);
			env_s32 d = f + count;
			data[d] = '\0';
			ENV_DBG(2, "copy finished at dst %p\n", data + d);
			append = d + 1;
		}
	}

	if (value[0] != '\0') {
		ENV_DBG(2, "appending %s at %p\n", text, data + append);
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
