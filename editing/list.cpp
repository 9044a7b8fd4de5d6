// Read-only walks over the entry list: the text form and the lookup.
#include "editing.h"

extern "C" void list_env(const char *data, env_u32 start, env_u32 room,
			 env_list_out out, void *ctx, struct env_list_result *res)
{
	env_u32 o = start;
	env_u32 n = 0;

	res->end = 0;
	res->refused = 0;
	if (room == 0 || o >= ENV_DATA_SIZE)
		goto done;

	for (;;) {
		// The run: the entry's bytes from o up to its NUL, within the
		// room and the area; the NUL goes out as a newline when it lies
		// within them too.
		env_u32 limit = ENV_DATA_SIZE - o;
		if (room - n < limit)
			limit = room - n;
		env_u32 len = 0;
		while (len < limit && data[o + len] != '\0')
			len++;
		int newline = len < limit;
		env_u32 want = len + (env_u32)newline;
		env_u32 took = out(ctx, data + o, len, newline);
		if (took > want)
			took = want;
		n += took;
		o += took;
		if (took < want) {
			res->refused = 1;
			break;
		}
		// A NUL in the last byte of the area ends the list as well.
		if (newline && (o == ENV_DATA_SIZE || data[o] == '\0')) {
			res->end = 1;
			break;
		}
		if (n == room || o == ENV_DATA_SIZE)
			break;
	}
done:
	res->count = n;
	res->offset = o;
}

extern "C" void find_env(const char *data, const char *name, struct env_find_result *res)
{
	env_s32 len = 0;
	while (name[len])
		len++;

	res->found = 0;
	res->value_offset = -1;
	env_s32 o = 0;
	while (o < ENV_DATA_SIZE) {
		if (data[o] == '\0') {
			res->offset = o;
			return;
		}
		// Where this entry's NUL is; an entry cut off by the end of the
		// area is no entry at all and ends the walk.
		env_s32 e = o;
		while (e < ENV_DATA_SIZE && data[e] != '\0')
			e++;
		if (e == ENV_DATA_SIZE)
			break;
		if (e - o > len && data[o + len] == '=' &&
		    __builtin_memcmp(data + o, name, (env_size_t)len) == 0) {
			res->found = 1;
			res->offset = o;
			res->value_offset = o + len + 1;
			return;
		}
		o = e + 1;
	}
	res->offset = -1;
}
