// The read minor: the list handed out as text, one variable per line.
#include "device.h"
#include "../include/env_log.h"
#include "../include/env_module.h"
#include "../editing/editing.h"

namespace {
struct user_out {
	char *ubuf;
	env_size_t written;
};

int put_one(void *ctx, char byte)
{
	user_out *u = static_cast<user_out *>(ctx);
	if (env_put_user_u8((env_u8)byte, u->ubuf + u->written))
		return 1;
	u->written++;
	return 0;
}
} // namespace

extern "C" env_ssize_t env_read(struct env_file *file, char *ubuf, env_size_t count,
				env_loff_t *pos)
{
	struct env_device *dev = static_cast<struct env_device *>(env_file_private(file));
	const env_u32 limit = env_mtd_erasesize(env_mod.store.mtd);
	struct env_list_result res;
	user_out out = { ubuf, 0 };
	env_ssize_t r = 0;

	env_table_lock();
	ENV_DBG(1, "len=%d, offset=%lld\n", (int)count, *pos);
	if (dev->kind != ENV_KIND_READ)
		goto out;
	if (*pos >= (env_loff_t)limit) {
		ENV_DBG(2, "EOF\n");
		goto out;
	}
	{
		env_size_t room = limit - dev->rpos;
		if (count < room)
			room = count;
		if (room == 0)
			goto out;

		list_env(dev->data, dev->rpos, (env_u32)room, put_one, &out, &res);
		dev->rpos = res.offset;
		if (res.refused) {
			r = -ENV_EFAULT;
			goto out;
		}
		if (res.end) {
			ENV_DBG(2, "EOF\n");
			dev->rpos = limit;
		}
		*pos += (env_loff_t)res.count;
		r = (env_ssize_t)res.count;
	}
out:
	env_table_unlock();
	return r;
}
