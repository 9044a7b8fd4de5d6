// Device records, open and release.
#include "device.h"
#include "../include/env_log.h"
#include "env_module.h"
#include "../store/store.h"

extern "C" {
// The initialisers are positional, so their order has to follow the member order of env_file_ops.
const struct env_file_ops env_fops = { env_read, env_write, env_open, env_close };
}

// The record a minor selects: the one record for minors 0 to 15 (its
// index, minor >> 4, is 0), none for a minor past them.
static struct env_device *record_for(struct env_module *cxt, unsigned int minor)
{
	return (minor >> 4) == 0 ? &cxt->env_devices[0] : nullptr;
}

// The table lock is held by the caller.
static int open_locked(struct env_module *cxt, unsigned int minor, unsigned int fmode,
		       const void *inode, const void *file, struct env_device **devp)
{
	struct env_device *dev = record_for(cxt, minor);
	int kind;
	int r;

	ENV_DBG(ENV_MSG_OPEN_TRACE, inode, file, (int)minor);
	if (!dev)
		return -ENV_ENODEV;
	// Tested before anything in the record is written, so a refused second open leaves the current
	// holder's kind, image and buffer untouched.
	if (dev->open_count != 0)
		return -ENV_EBUSY;

	// The low four bits pick the kind; minor 18 never gets here, since 18 >> 4 is 1 and record_for
	// gives null.
	kind = (int)(minor & 0xf);
	dev->kind = kind;
	switch (kind) {
	case ENV_KIND_RAW:
		ENV_DBG(ENV_MSG_OPEN_RAW);
		return -ENV_ENODEV;
	case ENV_KIND_READ:
		if (fmode & ENV_FMODE_WRITE) {
			ENV_DBG(ENV_MSG_OPEN_NO_WRITE, (int)minor);
			return -ENV_EINVAL;
		}
		break;
	case ENV_KIND_WRITE_SINGLE:
	case ENV_KIND_WRITE_BULK:
		if (fmode & ENV_FMODE_READ) {
			ENV_DBG(ENV_MSG_OPEN_NO_READ, (int)minor);
			return -ENV_EINVAL;
		}
		break;
	default:
		return -ENV_ENODEV;
	}

	// A free record holds no image: every open loads afresh.
	r = read_env(&cxt->store, &dev->image, &dev->block);
	if (r)
		return r;
	// Points into the image just loaded, so it has to be set again after each load.
	dev->data = env_image_data(dev->image);
	dev->rpos = 0;

	dev->buf = static_cast<char *>(env_kmalloc(LINE_BUF_SIZE));
	// The open fails with open_count still 0, so the image is given back here and its pointer
	// cleared, keeping a free record without an image.
	if (!dev->buf) {
		env_kfree(dev->image);
		dev->image = nullptr;
		dev->buflen = 0;
		return -ENV_ENOMEM;
	}
	dev->buflen = 0;
	dev->line_done = 0;
	// Raised only after the last step that can fail: any earlier return leaves the record free for
	// another open.
	dev->open_count++;
	*devp = dev;
	return 0;
}

extern "C" int env_open_minor(struct env_module *cxt, unsigned int minor, unsigned int fmode,
			      const void *inode, const void *file, struct env_device **devp)
{
	// Held across both the open_count test and its increment, so two concurrent opens cannot both
	// find the record free.
	env_table_lock();
	int r = open_locked(cxt, minor, fmode, inode, file, devp);
	env_table_unlock();
	return r;
}

extern "C" int env_close_minor(struct env_module *cxt, unsigned int minor, const void *inode,
			       const void *file)
{
	struct env_device *dev = record_for(cxt, minor);

	env_table_lock();
	ENV_DBG(ENV_MSG_CLOSE_TRACE, inode, file, (int)minor);
	if (dev) {
		if (dev->image) {
			env_kfree(dev->image);
			dev->image = nullptr;
		}
		if (dev->buf) {
			env_kfree(dev->buf);
			dev->buflen = 0;
			dev->line_done = 0;
			dev->buf = nullptr;
		}
		dev->open_count--;
	}
	env_table_unlock();
	return dev ? 0 : -ENV_ENODEV;
}

// Takes no table lock itself, and needs an open record: closing sets image to null.
extern "C" int env_device_save(struct env_module *cxt, struct env_device *dev)
{
	return save_env(&cxt->store, dev->image, &dev->block);
}

extern "C" int env_open(struct env_inode *inode, struct env_file *file)
{
	struct env_device *dev = nullptr;
	int r = env_open_minor(&env_mod, env_inode_minor(inode), env_file_mode(file), inode, file,
			       &dev);
	if (r == 0)
		env_file_set_private(file, dev);
	return r;
}

extern "C" int env_close(struct env_inode *inode, struct env_file *file)
{
	return env_close_minor(&env_mod, env_inode_minor(inode), inode, file);
}
