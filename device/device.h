/*
 * device.h - the device records and the character device's operations.
 *
 * Behind every open stands a record of the module's table
 * (env_module.h): the image loaded for that open, the text reader's
 * position and the single-line writer's buffer.  One open per record at a
 * time.  The table lock (env_table_lock(), a sleeping mutex of the seam) is
 * held by an open from its busy test to its return, by a release, and by
 * every read and write for its whole run; it keeps two loads, two saves
 * and two calls through one open file apart.  It is never held between an
 * open and its release: the holder of an open record (an open file, or an
 * exported call between its open and release) owns the record's buffers.
 *
 * Every call here may sleep.
 */
#ifndef ENV_DEVICE_H
#define ENV_DEVICE_H

#include "../include/env_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

struct env_module;

/* Kinds: the low four bits of the minor. */
#define ENV_KIND_RAW 0
#define ENV_KIND_READ 1
#define ENV_KIND_WRITE_SINGLE 2
#define ENV_KIND_WRITE_BULK 3

/* Line buffer of an open record. */
#define LINE_BUF_SIZE 4096
#define LINE_BUF_CAPACITY (LINE_BUF_SIZE - 1)

/* Largest single write the bulk minor takes: a whole environment in text
 * form is under ENV_DATA_SIZE bytes, so this leaves ample headroom while
 * keeping the kernel copy a modest allocation. */
#define ENV_BULK_WRITE_MAX 65536

/* The table holds one record: minors 0 to 15 select it (the record index
 * minor >> 4 is 0 for them; the kind is the low four bits), and only minors
 * 0 to 3 are registered, so it serves all four.  A minor past 15 selects no
 * record and is refused (-ENV_ENODEV). */
#define ENV_NUM_DEVICES 1

/*
 * One record.  Free: open_count 0, image and buf null.  Open: open_count
 * 1, image holding this open's copy, buf allocated.
 */
struct env_device {
	env_s32 kind;       /* minor & 0xf of the latest open that found it free */
	env_s32 open_count; /* 0 free, 1 held */
	env_s32 block;      /* block of the copy in image (the store moves it) */
	env_u8 *image;      /* ENV_IMAGE_SIZE bytes from the load; null when free */
	char *data;         /* the data area inside image */
	env_u32 rpos;       /* where the reader goes on: the data-area offset of
	                     * its next byte, or the read limit (the erase
	                     * size) once the list went out whole, so that every
	                     * later read of the open gives 0 */
	char *buf;          /* LINE_BUF_SIZE bytes from open to release */
	env_s32 buflen;     /* characters held in buf */
	int line_done;      /* single-line kind: the line was handed on */
};

/* The four operations handed to the backend (read, write, open, release). */
extern const struct env_file_ops env_fops;

/*
 * Open and release by device number and access mode, without a device
 * node; env_open()/env_close() are these for a node.  `inode` and `file`
 * are only printed.  They take and drop the table lock themselves, so the
 * caller holds nothing.
 *
 * env_open_minor: 0 and *devp = the record, now held: open_count 1, image
 * loaded from flash (allocated here, freed by the release), buf allocated
 * (likewise), buflen 0.  -ENV_EBUSY: the record is held (nothing changed).
 * -ENV_ENODEV: raw minor, kind 4 to 15, or a minor past the table.
 * -ENV_EINVAL: the access mode does not suit the kind.  The load's error
 * (-ENV_ENOMEM, -ENV_EINVAL, -ENV_EIO) or -ENV_ENOMEM for the line buffer.
 * On every failure the record is free again and holds no buffer; its kind
 * may have changed.
 *
 * env_close_minor: gives back the image and the line buffer and lowers
 * open_count; 0, or -ENV_ENODEV for a minor past the table.  Only the
 * holder of the record calls it, once per successful open.
 */
int env_open_minor(struct env_module *cxt, unsigned int minor, unsigned int fmode,
		   const void *inode, const void *file, struct env_device **devp);
int env_close_minor(struct env_module *cxt, unsigned int minor, const void *inode,
		    const void *file);

/*
 * Saves the image of a record the caller holds (env_open_minor() succeeded
 * and no release yet) to the next good block of the ring: save_env() on
 * the module's store, moving dev->block.  Results as save_env().  Needs no
 * lock beyond the held record: env_write() calls it with the table lock
 * held as well, WriteEnvVar() under the held record alone; either way no
 * other call works on this record or saves meanwhile (every other open is
 * refused while it is held).
 */
int env_device_save(struct env_module *cxt, struct env_device *dev);

/*
 * The file operations, called by the backend for a device node of the
 * module's major.  env_open: as env_open_minor(), and on success the
 * record goes to the file's private data.  env_close: as
 * env_close_minor().  env_read (kind 1 only, else 0): the list as text
 * from the record's read position, at most `count` bytes, then 0 (end of
 * file); -ENV_EFAULT when a user byte faults.  env_write (kinds 2 and 3,
 * else 0): sets the assignments written and saves (write.cpp says how);
 * `count` or a negative error of the editor, the save or the user copy.
 */
int env_open(struct env_inode *inode, struct env_file *file);
int env_close(struct env_inode *inode, struct env_file *file);
env_ssize_t env_read(struct env_file *file, char *ubuf, env_size_t count,
		     env_loff_t *pos);
env_ssize_t env_write(struct env_file *file, const char *ubuf,
		      env_size_t count, env_loff_t *pos);

#ifdef __cplusplus
}
#endif

#endif /* ENV_DEVICE_H */
