// SPDX-License-Identifier: GPL-2.0
/*
 * env_linux.c - the Linux backend of the platform seam (env_platform.h).
 *
 * Everything that depends on the kernel's own interfaces lives here: the
 * MTD calls, the character device, user copies, memory, the log, the
 * table mutex, the module parameter, the exported symbols and the module's
 * entry points.  The module code itself (C++) sees only the seam.
 */
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/kernel.h>
#include <linux/printk.h>
#include <linux/fs.h>
#include <linux/cdev.h>
#include <linux/uaccess.h>
#include <linux/slab.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>
#include <linux/err.h>
#include <linux/string.h>
#include <linux/build_bug.h>
#include <linux/mtd/mtd.h>

#include "env_platform.h"
#include "env.h"
#include "env_nvmem.h"

static_assert(sizeof(env_loff_t) == sizeof(loff_t));
static_assert(sizeof(env_size_t) == sizeof(size_t));
static_assert(sizeof(env_ssize_t) == sizeof(ssize_t));
static_assert(ENV_FMODE_READ == (__force unsigned int)FMODE_READ);
static_assert(ENV_FMODE_WRITE == (__force unsigned int)FMODE_WRITE);
static_assert(ENV_EIO == EIO && ENV_ENOMEM == ENOMEM && ENV_EFAULT == EFAULT);
static_assert(ENV_EBUSY == EBUSY && ENV_ENODEV == ENODEV);
static_assert(ENV_EINVAL == EINVAL && ENV_ENOSPC == ENOSPC && ENV_EFBIG == EFBIG);
static_assert(ENV_EAGAIN == EAGAIN && ENV_EBADMSG == EBADMSG);

/* ------------------------------------------------------------------ */
/* Flash (MTD) device                                                   */
/* ------------------------------------------------------------------ */

static inline struct mtd_info *to_mtd(const struct env_mtd *m)
{
	return (struct mtd_info *)m;
}

struct env_mtd *env_get_mtd_device(int num)
{
	struct mtd_info *m = get_mtd_device(NULL, num);

	if (IS_ERR_OR_NULL(m))
		return NULL;
	return (struct env_mtd *)m;
}

/*
 * The MTD layer looks devices up by name but stops at the first match, and
 * its device table is private.  A user notifier is told of every device
 * there is, at once and under the table's mutex, when it registers: that
 * is the table walk.  The callback is given only the device, so the walk
 * in progress sits in a static, one walk at a time.  It only compares
 * names: it may not take a handle (get_mtd_device needs the mutex it runs
 * under).
 */
struct env_name_walk {
	const char *name;
	int count;
	int lowest;
};

static DEFINE_MUTEX(env_name_walk_mutex);
static struct env_name_walk *env_name_walk_now;

static void env_name_walk_add(struct mtd_info *m)
{
	struct env_name_walk *w = env_name_walk_now;

	if (!w || !m->name || strcmp(m->name, w->name))
		return;
	if (!w->count || m->index < w->lowest)
		w->lowest = m->index;
	w->count++;
}

static void env_name_walk_remove(struct mtd_info *m)
{
}

static struct mtd_notifier env_name_walker = {
	.add = env_name_walk_add,
	.remove = env_name_walk_remove,
};

int env_mtd_find_by_name(const char *name, int *num)
{
	struct env_name_walk w = { .name = name };

	mutex_lock(&env_name_walk_mutex);
	env_name_walk_now = &w;
	register_mtd_user(&env_name_walker);
	unregister_mtd_user(&env_name_walker);
	env_name_walk_now = NULL;
	mutex_unlock(&env_name_walk_mutex);
	if (w.count)
		*num = w.lowest;
	return w.count;
}

void env_put_mtd_device(struct env_mtd *m)
{
	if (m)
		put_mtd_device(to_mtd(m));
}

env_u64 env_mtd_size(const struct env_mtd *m)
{
	return to_mtd(m)->size;
}

env_u32 env_mtd_erasesize(const struct env_mtd *m)
{
	return to_mtd(m)->erasesize;
}

const char *env_mtd_name(const struct env_mtd *m)
{
	return to_mtd(m)->name;
}

int env_mtd_block_isbad(struct env_mtd *m, env_s64 ofs)
{
	return mtd_block_isbad(to_mtd(m), ofs);
}

int env_mtd_read(struct env_mtd *m, env_s64 from, env_size_t len,
		 env_size_t *retlen, env_u8 *buf)
{
	size_t done = 0;
	int ret = mtd_read(to_mtd(m), from, len, &done, buf);

	*retlen = done;
	/*
	 * -EUCLEAN: bitflips were found and corrected; the buffer holds the
	 * stored bytes.  Only uncorrectable errors and real failures count.
	 */
	if (ret == -EUCLEAN)
		ret = 0;
	return ret;
}

int env_mtd_write(struct env_mtd *m, env_s64 to, env_size_t len,
		  env_size_t *retlen, const env_u8 *buf)
{
	size_t done = 0;
	int ret = mtd_write(to_mtd(m), to, len, &done, buf);

	*retlen = done;
	/*
	 * The seam's write returns with the bytes on the medium, and a save
	 * is acknowledged on it.  block2mtd (eMMC, SD) writes into the page
	 * cache and puts it on the disk at its sync; a NAND or NOR driver
	 * has none, or one that only waits for the chip.  mtd_sync() cannot
	 * fail: an error of the disk's own write-back is not seen here.
	 */
	if (ret == 0)
		mtd_sync(to_mtd(m));
	return ret;
}

int env_mtd_erase(struct env_mtd *m, struct env_erase_info *instr)
{
	struct erase_info ei;

	memset(&ei, 0, sizeof(ei));
	ei.addr = instr->addr;
	ei.len = instr->len;
	/* Synchronous: the block is erased (or the erase failed) on return. */
	return mtd_erase(to_mtd(m), &ei);
}

/* ------------------------------------------------------------------ */
/* Memory                                                               */
/* ------------------------------------------------------------------ */

void *env_kmalloc(env_size_t size)
{
	/*
	 * Sizes can come from user space (a bulk write's count); a size the
	 * allocator cannot serve must fail quietly instead of warning.
	 */
	return kmalloc(size, GFP_KERNEL | __GFP_NOWARN);
}

void env_kfree(const void *ptr)
{
	kfree(ptr);
}

/* ------------------------------------------------------------------ */
/* Kernel log                                                           */
/* ------------------------------------------------------------------ */

/*
 * The module writes a line in pieces: "routine: " first, then the message.
 * Today's printk starts a new record for every write that carries no
 * continuation marker, so remember whether our last write left its line
 * open and mark the next write as a continuation then.  printk itself
 * appends a continuation only to an open record of the same caller, so a
 * line interleaved with other writers starts afresh instead of mixing.
 *
 * Stays below printk's own record limit, so that a message cut here keeps
 * its final newline and closes its line.
 */
#define ENV_LOG_MAX 960

static DEFINE_SPINLOCK(env_log_lock);
static bool env_log_open;
static char env_log_buf[ENV_LOG_MAX];

int env_printk(const char *fmt, ...)
{
	unsigned long flags;
	va_list args;
	size_t fmtlen;
	int len;
	char last;

	spin_lock_irqsave(&env_log_lock, flags);
	va_start(args, fmt);
	len = vsnprintf(env_log_buf, sizeof(env_log_buf), fmt, args);
	va_end(args);
	if (len <= 0) {
		spin_unlock_irqrestore(&env_log_lock, flags);
		return 0;
	}
	if (len >= (int)sizeof(env_log_buf)) {
		/* Cut: end the piece as the full message would have ended. */
		fmtlen = strlen(fmt);
		if (fmtlen && fmt[fmtlen - 1] == '\n')
			env_log_buf[sizeof(env_log_buf) - 2] = '\n';
		last = env_log_buf[sizeof(env_log_buf) - 2];
	} else {
		last = env_log_buf[len - 1];
	}
	if (env_log_open)
		printk(KERN_CONT "%s", env_log_buf);
	else
		printk("%s", env_log_buf);
	env_log_open = last != '\n';
	spin_unlock_irqrestore(&env_log_lock, flags);
	return len;
}

/* ------------------------------------------------------------------ */
/* User memory                                                          */
/* ------------------------------------------------------------------ */

env_size_t env_copy_from_user(void *to, const void *from, env_size_t n)
{
	return copy_from_user(to, (const void __user *)from, n);
}

env_size_t env_copy_to_user(void *to, const void *from, env_size_t n)
{
	return copy_to_user((void __user *)to, from, n);
}

int env_put_user_u8(env_u8 value, void *to)
{
	return put_user(value, (u8 __user *)to);
}

/* ------------------------------------------------------------------ */
/* The record table's mutex                                             */
/* ------------------------------------------------------------------ */

static DEFINE_MUTEX(env_table_mutex);

void env_table_lock(void)
{
	mutex_lock(&env_table_mutex);
}

void env_table_unlock(void)
{
	mutex_unlock(&env_table_mutex);
}

/* ------------------------------------------------------------------ */
/* Open files                                                           */
/* ------------------------------------------------------------------ */

unsigned int env_inode_minor(const struct env_inode *inode)
{
	return MINOR(((const struct inode *)inode)->i_rdev);
}

unsigned int env_file_mode(const struct env_file *file)
{
	fmode_t mode = ((const struct file *)file)->f_mode;
	unsigned int m = 0;

	if (mode & FMODE_READ)
		m |= ENV_FMODE_READ;
	if (mode & FMODE_WRITE)
		m |= ENV_FMODE_WRITE;
	return m;
}

void *env_file_private(const struct env_file *file)
{
	return ((const struct file *)file)->private_data;
}

void env_file_set_private(struct env_file *file, void *data)
{
	((struct file *)file)->private_data = data;
}

/* ------------------------------------------------------------------ */
/* Character device                                                     */
/* ------------------------------------------------------------------ */

static const struct env_file_ops *env_ops;
static struct cdev env_cdev;

static ssize_t env_linux_read(struct file *file, char __user *ubuf,
			      size_t count, loff_t *pos)
{
	return env_ops->read((struct env_file *)file, (char __force *)ubuf,
			     count, (env_loff_t *)pos);
}

static ssize_t env_linux_write(struct file *file, const char __user *ubuf,
			       size_t count, loff_t *pos)
{
	return env_ops->write((struct env_file *)file,
			      (const char __force *)ubuf, count,
			      (env_loff_t *)pos);
}

static int env_linux_open(struct inode *inode, struct file *file)
{
	return env_ops->open((struct env_inode *)inode, (struct env_file *)file);
}

static int env_linux_release(struct inode *inode, struct file *file)
{
	return env_ops->release((struct env_inode *)inode,
				(struct env_file *)file);
}

/*
 * The module's four operations; the owner is the device object's
 * (env_cdev.owner).  Seeking is the kernel's plain default: older kernels
 * used it for a table without a seek operation, today's refuse the seek
 * instead, and a seek only moves the file offset that reads compare with
 * the end of the device.
 */
static const struct file_operations env_linux_fops = {
	.llseek = default_llseek,
	.read = env_linux_read,
	.write = env_linux_write,
	.open = env_linux_open,
	.release = env_linux_release,
};

int env_register_chrdev_region(unsigned int major, unsigned int minor,
			       unsigned int count, const char *name)
{
	return register_chrdev_region(MKDEV(major, minor), count, name);
}

void env_unregister_chrdev_region(unsigned int major, unsigned int minor,
				  unsigned int count)
{
	unregister_chrdev_region(MKDEV(major, minor), count);
}

int env_cdev_add(const struct env_file_ops *ops, unsigned int major,
		 unsigned int minor, unsigned int count)
{
	env_ops = ops;
	cdev_init(&env_cdev, &env_linux_fops);
	env_cdev.owner = THIS_MODULE;
	return cdev_add(&env_cdev, MKDEV(major, minor), count);
}

void env_cdev_del(void)
{
	cdev_del(&env_cdev);
}

/* ------------------------------------------------------------------ */
/* Device nodes: a class and one device per minor                       */
/* ------------------------------------------------------------------ */

#include <linux/device.h>
#include <linux/sysfs.h>
#include <linux/version.h>

/*
 * devtmpfs makes a node for every device of a class with a device number,
 * and udev or mdev see the same uevent; the class's devnode callback gives
 * the mode devtmpfs and udev start from.
 */
static struct class *env_class;
static unsigned int env_node_major;
static unsigned int env_node_count;
static int env_node_mtd;

/* 6.2: the class's devnode callback takes a const struct device. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 2, 0)
static char *env_devnode(const struct device *dev, umode_t *mode)
#else
static char *env_devnode(struct device *dev, umode_t *mode)
#endif
{
	/* The environment decides what the board boots: root's alone. */
	if (mode)
		*mode = 0600;
	return NULL;
}

/* Which flash device the module holds, for tools that would write it too. */
static ssize_t env_mtd_attr_show(struct device *dev,
				 struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", env_node_mtd);
}

static struct device_attribute env_mtd_attr =
	__ATTR(mtd, 0444, env_mtd_attr_show, NULL);

static struct attribute *env_node_attrs[] = {
	&env_mtd_attr.attr,
	NULL,
};

static const struct attribute_group env_node_group = {
	.attrs = env_node_attrs,
};

static const struct attribute_group *env_node_groups[] = {
	&env_node_group,
	NULL,
};

static void env_nodes_destroy(unsigned int made)
{
	while (made--)
		device_destroy(env_class, MKDEV(env_node_major, made));
	class_destroy(env_class);
	env_class = NULL;
}

int env_nodes_add(unsigned int major, const char *const *names,
		  unsigned int count, int mtd_num)
{
	struct device *dev;
	unsigned int i;
	int err;

	if (count > ENV_NODES_MAX)
		return -EINVAL;
/* 6.4: class_create() takes the name alone (the owner went). */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 4, 0)
	env_class = class_create("env");
#else
	env_class = class_create(THIS_MODULE, "env");
#endif
	if (IS_ERR(env_class)) {
		err = PTR_ERR(env_class);
		env_class = NULL;
		return err;
	}
	env_class->devnode = env_devnode;
	env_node_major = major;
	env_node_mtd = mtd_num;
	for (i = 0; i < count; i++) {
		dev = device_create_with_groups(env_class, NULL,
						MKDEV(major, i), NULL,
						env_node_groups, "%s",
						names[i]);
		if (IS_ERR(dev)) {
			err = PTR_ERR(dev);
			goto destroy;
		}
	}
	env_node_count = count;
	return 0;

destroy:
	/* The devices made so far, last first, then the class. */
	env_nodes_destroy(i);
	return err;
}

void env_nodes_del(void)
{
	if (env_class)
		env_nodes_destroy(env_node_count);
	env_node_count = 0;
}

/* ------------------------------------------------------------------ */
/* Module                                                               */
/* ------------------------------------------------------------------ */

module_param(debug_level, int, 0644);
MODULE_PARM_DESC(debug_level,
		 "log verbosity: -1 silent, 0 errors (default), 1 progress, 2 detail, 3 also reads every save back");
module_param_named(mtd, mtd_select, charp, 0444);
MODULE_PARM_DESC(mtd, "flash device: its number (default 1) or its MTD name");

EXPORT_SYMBOL(ReadEnv);
EXPORT_SYMBOL(ReadEnvVar);
EXPORT_SYMBOL(WriteEnvVar);

/*
 * The nvmem device comes after a successful start-up (it reads through the
 * module's records) and goes first; it never fails the load.
 */
static int __init env_linux_init(void)
{
	int err = env_init();

	if (err)
		return err;
	env_nvmem_register();
	return 0;
}

static void __exit env_linux_exit(void)
{
	env_nvmem_unregister();
	env_exit();
}

module_init(env_linux_init);
module_exit(env_linux_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Boot environment variables in MTD flash");
