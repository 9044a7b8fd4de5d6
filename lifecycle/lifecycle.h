/*
 * lifecycle.h - start-up and shut-down of the module, and its fixed
 * configuration.  Called by the backend's module entry points only, once
 * each, in process context; both may sleep.
 */
#ifndef ENV_LIFECYCLE_H
#define ENV_LIFECYCLE_H

#ifdef __cplusplus
extern "C" {
#endif

#define ENV_MTD_NUM 1 /* the flash device used unless mtd= says otherwise */
#define ENV_MAJOR 67
#define ENV_MINORS 4  /* minors 0 to 3 */

/*
 * Takes the flash device that mtd_select names (env_platform.h: a number,
 * or the one device of that MTD name; ENV_MTD_NUM by default), checks its
 * geometry, counts its blocks,
 * allocates the per-block table, registers the device numbers, the device
 * nodes env0, env, env-set and env-bulk (env_nodes_add()) and the
 * character device (env_fops); reads nothing from flash.
 * Fills env_mod.
 * 0: ready, the minors can be opened.  -ENV_ENODEV: no flash device of
 * that number or name.  -ENV_EINVAL: an empty mtd_select, a name several
 * devices carry, erase blocks below 16 KiB or a device of 4 GiB or more.
 * -ENV_ENOMEM: no table.  -ENV_EBUSY: registering either failed (the
 * kernel's own code is not passed on).  The error of env_nodes_add()
 * (-ENV_ENOMEM as a rule) when the nodes could not be registered.  On failure everything taken is
 * given back, in reverse order.
 */
int env_init(void);

/*
 * Gives back all that a successful env_init() took, in the reverse order of
 * its taking (the character device first, the flash device last).  Only after one, with
 * no record open (the kernel keeps the module while a node is open or a
 * user of the exported calls is loaded).  Cannot fail.
 */
void env_exit(void);

#ifdef __cplusplus
}
#endif

#endif /* ENV_LIFECYCLE_H */
