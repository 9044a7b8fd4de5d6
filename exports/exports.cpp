// Calls for other kernel code: each one open, some work and one release of
// record 0, so kernel callers and user space exclude each other.
#include "exports.h"
#include "../include/env_log.h"
#include "../device/env_module.h"
#include "../device/device.h"
#include "../editing/editing.h"

namespace {

// Stand-ins for the inode and file a device node would bring; the open and
// release only print their addresses.
struct call_handle {
	char inode;
	char file;
};

const unsigned int READ_MINOR = 1;
const unsigned int WRITE_MINOR = 2;

struct buf_out {
	char *buf;
	env_u32 written;
};

env_u32 put_run(void *ctx, const char *run, env_u32 len, int newline)
{
	buf_out *o = static_cast<buf_out *>(ctx);
	__builtin_memcpy(o->buf + o->written, run, len);
	o->written += len;
	if (newline)
		o->buf[o->written++] = '\n';
	return len + (env_u32)newline;
}

} // namespace

extern "C" int ReadEnv(char *buf, int len)
{
	call_handle h = {};
	struct env_device *dev;
	struct env_list_result res;
	buf_out out = { buf, 0 };

	// A negative size cannot describe any buffer: refuse before touching it.
	if (len < 0)
		return -1;
	if (env_open_minor(&env_mod, READ_MINOR, ENV_FMODE_READ, &h.inode, &h.file, &dev))
		return -1;

	int room = len < ENV_DATA_SIZE ? len : ENV_DATA_SIZE;
	if (room > 0) {
		list_env(dev->data, 0, (env_u32)room, put_run, &out, &res);
		if (res.end)
			ENV_DBG(ENV_MSG_EXPORT_EOF, dev->kind);
	}
	env_close_minor(&env_mod, READ_MINOR, &h.inode, &h.file);
	return (int)out.written;
}

extern "C" int ReadEnvVar(const char *name, char *value, unsigned int size)
{
	call_handle h = {};
	struct env_device *dev;
	struct env_find_result found;

	// Not even the empty string fits: write nothing and say so.
	if (size == 0)
		return -1;
	value[0] = '\0';
	if (env_open_minor(&env_mod, READ_MINOR, ENV_FMODE_READ, &h.inode, &h.file, &dev))
		return -1;

	find_env(dev->data, name, &found);
	if (found.found) {
		const char *v = dev->data + found.value_offset;
		unsigned int vlen = 0;
		while (v[vlen])
			vlen++;
		if (vlen < size)
			__builtin_memcpy(value, v, vlen + 1);
	}
	env_close_minor(&env_mod, READ_MINOR, &h.inode, &h.file);
	return 0;
}

extern "C" int WriteEnvVar(const char *text)
{
	call_handle h = {};
	struct env_device *dev;
	int r;

	if (env_open_minor(&env_mod, WRITE_MINOR, ENV_FMODE_WRITE, &h.inode, &h.file, &dev))
		return -1;
	r = set_env(dev->data, text);
	if (r == 0)
		r = env_device_save(&env_mod, dev);
	env_close_minor(&env_mod, WRITE_MINOR, &h.inode, &h.file);
	return r;
}
