/*
 * env.h - the boot environment module's shared header.
 *
 * Image sizes, the device record and its kinds, the module-wide state, the
 * levelled log print ENV_DBG and the routines the parts of the module share.
 * Freestanding: it includes only the platform seam.
 */
#ifndef ENV_H
#define ENV_H

#include "../platform/env_platform.h"
#include "env_image.h"
#include "env_log.h"
#include "../store/store.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Largest single write the bulk minor takes: a whole environment in text
 * form is under ENV_DATA_SIZE bytes, so this leaves ample headroom while
 * keeping the kernel copy a modest allocation. */
#define ENV_BULK_WRITE_MAX 65536

/* Line buffer of an open record. */
#define LINE_BUF_SIZE 4096
#define LINE_BUF_CAPACITY (LINE_BUF_SIZE - 1)

/* Fixed configuration. */
#define ENV_MTD_NUM 1
#define ENV_MAJOR 67
#define ENV_MINORS 4
#define ENV_NUM_DEVICES 4

/* Kinds: the low four bits of the minor. */
#define ENV_KIND_RAW 0
#define ENV_KIND_READ 1
#define ENV_KIND_WRITE_SINGLE 2
#define ENV_KIND_WRITE_BULK 3

struct env_device {
	env_s32 kind;
	env_s32 open_count;
	env_s32 block;
	env_u8 *image;
	char *data;
	env_u32 rpos;
	char *buf;
	env_s32 buflen;
};

/* The module's state, owned by lifecycle/. */
struct env_module {
	struct env_store store; /* mtd, num_blocks, block_seq */
	struct env_device env_devices[ENV_NUM_DEVICES];
	unsigned int major;
};
extern struct env_module env_mod;
extern const struct env_file_ops env_fops;

/* ---- editing/ ------------------------------------------------------- */

/* One byte of listing output; returns 0 to take it, non-zero to refuse. */
typedef int (*env_list_out)(void *ctx, char byte);

struct env_list_result {
	env_u32 count;  /* bytes handed over */
	env_u32 offset; /* where a further walk goes on */
	int end;        /* the list's end was reached */
	int refused;    /* the output refused a byte */
};

void list_env(const char *data, env_u32 start, env_u32 room, env_list_out out,
	      void *ctx, struct env_list_result *res);

struct env_find_result {
	int found;
	env_s32 offset;       /* entry offset, or end-mark offset (-1: none) */
	env_s32 value_offset; /* when found */
};

void find_env(const char *data, const char *name, struct env_find_result *res);

int set_env(char *data, const char *text);

/* ---- device/ -------------------------------------------------------- */

int env_open(struct env_inode *inode, struct env_file *file);
int env_close(struct env_inode *inode, struct env_file *file);
env_ssize_t env_read(struct env_file *file, char *ubuf, env_size_t count,
		     env_loff_t *pos);
env_ssize_t env_write(struct env_file *file, const char *ubuf,
		      env_size_t count, env_loff_t *pos);

/* Open and release by device number and access mode, without a device
 * node.  `inode` and `file` are only printed.  On success *devp is the
 * record.  Same rules and results as env_open()/env_close(). */
int env_open_minor(unsigned int minor, unsigned int fmode, const void *inode,
		   const void *file, struct env_device **devp);
int env_close_minor(unsigned int minor, const void *inode, const void *file);

/* ---- exports/ ------------------------------------------------------- */

int ReadEnv(char *buf, int len);
int ReadEnvVar(const char *name, char *value, unsigned int size);
int WriteEnvVar(const char *text);

/* ---- lifecycle/ ----------------------------------------------------- */

int env_init(void);
void env_exit(void);

#ifdef __cplusplus
}
#endif

#endif /* ENV_H */
