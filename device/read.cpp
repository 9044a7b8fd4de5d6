// The read minor: the list handed out as text, one variable per line.
#include "device.h"
#include "../include/env_log.h"
#include "env_module.h"
#include "../editing/editing.h"

namespace {
struct user_out {
	char *ubuf;
	env_size_t written;
};

// One run to user memory: the bytes in one copy, the newline with put_user.
// A copy that stops short may stop before the byte that faults (the
// kernel's copy may give up a word early), so the rest goes a byte at a
// time until a byte faults: exactly the bytes before the fault are written
// and counted.
env_u32 put_run(void *ctx, const char *run, env_u32 len, int newline)
{
	user_out *u = static_cast<user_out *>(ctx);
	char *dst = u->ubuf + u->written;
	env_u32 done = len - (env_u32)env_copy_to_user(dst, run, len);

	while (done < len && env_put_user_u8((env_u8)run[done], dst + done) == 0)
		done++;
	if (done == len && newline && env_put_user_u8((env_u8)'\n', dst + done) == 0)
		done++;
	u->written += done;
	return done;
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
	ENV_DBG(ENV_MSG_READ_TRACE, (int)count, *pos);
	if (dev->kind != ENV_KIND_READ)
		goto out;
	if (*pos >= (env_loff_t)limit) {
		ENV_DBG(ENV_MSG_READ_EOF);
		goto out;
	}
	{
		env_size_t room = limit - dev->rpos;
		if (count < room)
			room = count;
		if (room == 0)
			goto out;

		list_env(dev->data, dev->rpos, (env_u32)room, put_run, &out, &res);
		dev->rpos = res.offset;
		if (res.refused) {
			r = -ENV_EFAULT;
			goto out;
		}
		if (res.end) {
			ENV_DBG(ENV_MSG_READ_EOF);
			dev->rpos = limit; // room 0 from now on: end of file
		}
		*pos += (env_loff_t)res.count;
		r = (env_ssize_t)res.count;
	}
out:
	env_table_unlock();
	return r;
}
