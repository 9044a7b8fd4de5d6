// The write minors: one line per open (single) or many lines per write (bulk).
#include "device.h"
#include "../include/env_log.h"
#include "env_module.h"
#include "../editing/editing.h"

static int find_newline_in(const char *p, env_s32 len)
{
	for (env_s32 i = 0; i < len; i++)
		if (p[i] == '\n')
			return 1;
	return 0;
}

static char *find_newline(char *p)
{
	for (; *p; p++)
		if (*p == '\n')
			return p;
	return nullptr;
}

// One line per open: bytes gather in the line buffer until a newline
// arrives, then the line is set and saved.  `count` (also while the line
// is incomplete), 0 for an empty write, -ENV_EINVAL once the line was
// handled, -ENV_ENOSPC when the bytes would overflow the buffer (none
// taken), -ENV_EFAULT, or the editor's or the save's error.
static env_ssize_t write_single(struct env_module *cxt, struct env_device *dev, const char *ubuf,
				env_size_t count)
{
	env_size_t room;
	int r;

	ENV_PRINT(ENV_MSG_WRITE_SINGLE, (int)count, dev->buf, dev->buflen);
	if (count == 0)
		return 0;

	// Nothing gathered after a handled line would ever be set, so say so
	// instead of taking it.  The state is kept apart from the bytes: a
	// line may itself end in a NUL.
	if (dev->line_done) {
		ENV_DBG(ENV_MSG_WRITE_HANDLED);
		return -ENV_EINVAL;
	}
	// Bytes that do not fit would be dropped and the line never set.
	room = (env_size_t)(LINE_BUF_CAPACITY - dev->buflen);
	if (count > room) {
		ENV_DBG(ENV_MSG_WRITE_LINE_LONG, LINE_BUF_CAPACITY - 1);
		return -ENV_ENOSPC;
	}

	if (env_copy_from_user(dev->buf + dev->buflen, ubuf, count))
		return -ENV_EFAULT;
	dev->buflen += (env_s32)count;
	dev->buf[dev->buflen] = '\0';

	// The newline may follow a NUL that a write brought ("a=1\0", then
	// "\n"): look at every byte held.  The text set ends at the first NUL.
	if (!find_newline_in(dev->buf, dev->buflen))
		return (env_ssize_t)count;
	// A line whose newline ends what is held is done: its text ends at
	// the NUL put in the newline's place, so no later byte would count.
	// (A newline inside the text leaves it open: each later write hands
	// the whole text on again.)
	if (dev->buf[dev->buflen - 1] == '\n') {
		dev->buf[dev->buflen - 1] = '\0';
		dev->line_done = 1;
	}

	r = set_env(dev->data, dev->buf);
	if (r)
		return r;
	r = env_device_save(cxt, dev);
	if (r)
		return r;
	return (env_ssize_t)count;
}

// Many lines per write: each complete line of this write is set in turn,
// then one save.  `count`, -ENV_EFBIG over ENV_BULK_WRITE_MAX, -ENV_ENOMEM,
// -ENV_EFAULT, the first failing line's error (earlier lines stay set in
// the image, later ones are not set, nothing is saved) or the save's
// error.  The copy is freed before it returns.
static env_ssize_t write_bulk(struct env_module *cxt, struct env_device *dev, const char *ubuf,
			      env_size_t count)
{
	char *copy, *p, *nl;
	int r;

	// Every write is copied whole; a bound keeps a hostile count from
	// turning into a huge (or, at the top of the range, a wrapped) allocation.
	if (count > ENV_BULK_WRITE_MAX) {
		ENV_DBG(ENV_MSG_WRITE_OVER_LIMIT, (unsigned long)count, ENV_BULK_WRITE_MAX);
		return -ENV_EFBIG;
	}
	copy = static_cast<char *>(env_kmalloc(count + 1));
	if (!copy)
		return -ENV_ENOMEM;
	if (env_copy_from_user(copy, ubuf, count)) {
		env_kfree(copy);
		return -ENV_EFAULT;
	}
	copy[count] = '\0';

	for (p = copy; (nl = find_newline(p)) != nullptr; p = nl + 1) {
		*nl = '\0';
		r = set_env(dev->data, p);
		if (r) {
			env_kfree(copy);
			return r;
		}
		if (nl[1] == '\0')
			break;
	}
	env_kfree(copy);

	r = env_device_save(cxt, dev);
	if (r)
		return r;
	return (env_ssize_t)count;
}

// The whole write, the edit and the save included, runs under the table
// lock: two writes through one open file (several threads) stay apart.
// WriteEnvVar() edits and saves under the held record alone.
extern "C" env_ssize_t env_write(struct env_file *file, const char *ubuf, env_size_t count,
				 env_loff_t *pos)
{
	struct env_device *dev = static_cast<struct env_device *>(env_file_private(file));
	env_ssize_t r = 0;

	env_table_lock();
	ENV_DBG(ENV_MSG_WRITE_TRACE, (int)count, *pos);
	if (dev->kind == ENV_KIND_WRITE_SINGLE)
		r = write_single(&env_mod, dev, ubuf, count);
	else if (dev->kind == ENV_KIND_WRITE_BULK)
		r = write_bulk(&env_mod, dev, ubuf, count);
	env_table_unlock();
	return r;
}
