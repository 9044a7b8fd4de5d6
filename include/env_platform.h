/*
 * env_platform.h - the only way out of the module code.
 *
 * Plain C so that the Linux backend (Kbuild glue in C) and the simulation
 * backend (user-space C++) can both implement it.  The module code includes
 * no other header of the host or the kernel; every type below is built from
 * compiler-provided macros so that this file needs no libc and no kernel
 * header either.
 *
 * Unless a call says otherwise:
 *  - it may sleep, so it is called only from process context with no
 *    spinlock held;
 *  - negative results are kernel error numbers (-EIO, -ENOMEM, ...).
 */
#ifndef ENV_PLATFORM_H
#define ENV_PLATFORM_H

#ifdef __cplusplus
extern "C" {
#endif

typedef __UINT8_TYPE__ env_u8;
typedef __UINT32_TYPE__ env_u32;
typedef __INT32_TYPE__ env_s32;
typedef __UINT64_TYPE__ env_u64;
typedef __INT64_TYPE__ env_s64;
typedef __SIZE_TYPE__ env_size_t;
typedef __PTRDIFF_TYPE__ env_ssize_t;
typedef long long env_loff_t;

/* Kernel error numbers the module uses (same values as the kernel's). */
#define ENV_EIO 5
#define ENV_EAGAIN 11
#define ENV_ENOMEM 12
#define ENV_EFAULT 14
#define ENV_EBUSY 16
#define ENV_ENODEV 19
#define ENV_EFBIG 27
#define ENV_EINVAL 22
#define ENV_ENOSPC 28
#define ENV_EBADMSG 74 /* uncorrectable ECC error (asm-generic) */

/* ------------------------------------------------------------------ */
/* Flash (MTD) device                                                   */
/* ------------------------------------------------------------------ */

/* Opaque flash handle: a struct mtd_info in the kernel, a simulated NAND
 * device in user space. */
struct env_mtd;

/* Erase request: the range of the device to erase.  The caller clears it
 * in full, then fills addr and len; the device is the handle passed with
 * it to env_mtd_erase().  The erase is complete when env_mtd_erase()
 * returns. */
struct env_erase_info {
	env_u64 addr;
	env_u64 len;
};

/* Take flash device `num`.  Returns the handle, or NULL when the device is
 * absent (the backend folds the kernel's ERR_PTR form into NULL).  The
 * handle stays valid until env_put_mtd_device(). */
struct env_mtd *env_get_mtd_device(int num);

/* The flash devices whose MTD name (as /proc/mtd shows it) is `name`,
 * compared byte for byte: returns how many there are, 0 when none, and when
 * there is at least one stores the lowest of their numbers in *num (left
 * alone otherwise).  Takes no handle: a device may go away, or its number
 * be given to another, before env_get_mtd_device(*num), so the caller
 * checks the name of what it gets.  May sleep. */
int env_mtd_find_by_name(const char *name, int *num);

/* Give the handle back.  Never fails. */
void env_put_mtd_device(struct env_mtd *mtd);

/* Geometry.  Do not sleep, cannot fail. */
env_u64 env_mtd_size(const struct env_mtd *mtd);
env_u32 env_mtd_erasesize(const struct env_mtd *mtd);
const char *env_mtd_name(const struct env_mtd *mtd);

/* 0 = good; any other value (bad, or a negative error) = do not use.
 * A device that cannot report bad blocks at all (NOR, RAM) is taken to
 * have none and says 0. */
int env_mtd_block_isbad(struct env_mtd *mtd, env_s64 ofs);

/* Read `len` bytes at `from` into `buf` (owned by the caller).
 * 0 = the buffer holds the bytes; anything else is a failure code.
 * *retlen receives the length the flash layer reports. */
int env_mtd_read(struct env_mtd *mtd, env_s64 from, env_size_t len,
		 env_size_t *retlen, env_u8 *buf);

/* Program `len` bytes at `to` from `buf` (only read).  0 with
 * *retlen == len = stored; any other result is a failure code.  The save
 * this write ends is acknowledged when it returns, so in the kernel the
 * bytes are on the medium then: a device that caches writes (block2mtd's
 * page cache) is synced first.  envctl acknowledges at its exit, after
 * the image file's fdatasync (an MTD node is synced at its close). */
int env_mtd_write(struct env_mtd *mtd, env_s64 to, env_size_t len,
		  env_size_t *retlen, const env_u8 *buf);

/* Erase the block of `mtd` that `instr` describes; 0 = erased when it
 * returns. */
int env_mtd_erase(struct env_mtd *mtd, struct env_erase_info *instr);

/* ------------------------------------------------------------------ */
/* Memory                                                               */
/* ------------------------------------------------------------------ */

/* kmalloc(size, GFP_KERNEL).  NULL = no memory.  The caller owns the
 * buffer and gives it back with env_kfree().  Contents are not cleared. */
void *env_kmalloc(env_size_t size);

/* kfree.  NULL is accepted and ignored. */
void env_kfree(const void *ptr);

/* ------------------------------------------------------------------ */
/* Kernel log                                                           */
/* ------------------------------------------------------------------ */

/* printk without a level marker.  A write that does not end in a newline
 * leaves its line open; the next write continues that line.  Does not
 * sleep; may be called from any context. */
int env_printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* ------------------------------------------------------------------ */
/* User memory                                                          */
/* ------------------------------------------------------------------ */

/* copy_from_user: returns the number of bytes NOT copied (0 = all done);
 * the uncopied tail of `to` is zero-filled.  May sleep. */
env_size_t env_copy_from_user(void *to, const void *from, env_size_t n);

/* copy_to_user: returns the number of bytes NOT copied (0 = all done).
 * The bytes copied are the first n minus that many; the copy may stop
 * short of the first byte that faults.  May sleep. */
env_size_t env_copy_to_user(void *to, const void *from, env_size_t n);

/* put_user of one byte: 0 = done, -EFAULT = fault.  May sleep. */
int env_put_user_u8(env_u8 value, void *to);

/* ------------------------------------------------------------------ */
/* The sleeping lock over the device record table                       */
/* ------------------------------------------------------------------ */

/* One mutex, statically initialised by the backend.  May sleep; never
 * taken recursively; never held across a return to user space. */
void env_table_lock(void);
void env_table_unlock(void);

/* ------------------------------------------------------------------ */
/* Open files                                                           */
/* ------------------------------------------------------------------ */

/* Opaque inode and file: struct inode and struct file in the kernel. */
struct env_inode;
struct env_file;

#define ENV_FMODE_READ 0x1u
#define ENV_FMODE_WRITE 0x2u

/* MINOR(inode->i_rdev).  Does not sleep. */
unsigned int env_inode_minor(const struct env_inode *inode);
/* file->f_mode reduced to ENV_FMODE_READ | ENV_FMODE_WRITE. */
unsigned int env_file_mode(const struct env_file *file);
/* file->private_data. */
void *env_file_private(const struct env_file *file);
void env_file_set_private(struct env_file *file, void *data);

/* ------------------------------------------------------------------ */
/* Character device                                                     */
/* ------------------------------------------------------------------ */

/* The module's four operations, as the backend's file operations table
 * calls them.  Results: counts or 0 on success, negative errors. */
struct env_file_ops {
	env_ssize_t (*read)(struct env_file *file, char *ubuf, env_size_t count,
			    env_loff_t *pos);
	env_ssize_t (*write)(struct env_file *file, const char *ubuf,
			     env_size_t count, env_loff_t *pos);
	int (*open)(struct env_inode *inode, struct env_file *file);
	int (*release)(struct env_inode *inode, struct env_file *file);
};

/* register_chrdev_region(MKDEV(major, minor), count, name): 0 or negative. */
int env_register_chrdev_region(unsigned int major, unsigned int minor,
			       unsigned int count, const char *name);
void env_unregister_chrdev_region(unsigned int major, unsigned int minor,
				  unsigned int count);

/* cdev_init(&env_cdev, ops) with owner = this module, then
 * cdev_add(&env_cdev, MKDEV(major, minor), count): 0 or negative.
 * `ops` must stay valid until env_cdev_del(). */
int env_cdev_add(const struct env_file_ops *ops, unsigned int major,
		 unsigned int minor, unsigned int count);
void env_cdev_del(void);

#define ENV_NODES_MAX 4

/* The device nodes, through the kernel's device model: a device class
 * "env" and, for each i below `count` (at most ENV_NODES_MAX), a device
 * of number MKDEV(major, i) called names[i], so that devtmpfs (and udev or
 * mdev after it) make /dev/names[i] on the call and remove it at
 * env_nodes_del().  Each node the kernel makes is root's with mode 0600.
 * Every device carries the read-only attribute "mtd" holding `mtd_num`,
 * the flash device the module holds (/sys/class/env/NAME/mtd), so that a
 * tool can tell it would be a second writer.  0, or a negative error with
 * nothing left registered.  Called with the device numbers registered and
 * before env_cdev_add() (until then an open of a node fails with ENXIO);
 * `names` must stay valid until env_nodes_del(). */
int env_nodes_add(unsigned int major, const char *const *names,
		  unsigned int count, int mtd_num);
/* Removes the devices (last first), then the class.  Only after a
 * successful env_nodes_add(). */
void env_nodes_del(void);

/* ------------------------------------------------------------------ */
/* The module parameter                                                 */
/* ------------------------------------------------------------------ */

/* `debug_level` is defined by the module code (int, default 0); the
 * backend publishes it as module_param(debug_level, int, 0644), with a
 * description for modinfo.  It may
 * change at any moment, so the module reads it afresh for every message. */
extern int debug_level;

/* `mtd_select` is defined by the module code (default "1"); the backend
 * publishes it as the load-time parameter `mtd` (charp, 0444: read once,
 * at start-up).  Digits only: the flash device of that number; any other
 * text: the one flash device of that MTD name. */
extern char *mtd_select;

#ifdef __cplusplus
}
#endif

#endif /* ENV_PLATFORM_H */
