// SPDX-License-Identifier: GPL-2.0
/*
 * env_blocker - takes the env module's device numbers (major 67, minors
 * 0 to 3), so that a test can watch env's start-up fail to reserve them.
 */
#include <linux/module.h>
#include <linux/fs.h>
#include <linux/kdev_t.h>

static int __init env_blocker_init(void)
{
	return register_chrdev_region(MKDEV(67, 0), 4, "env_blocker");
}

static void __exit env_blocker_exit(void)
{
	unregister_chrdev_region(MKDEV(67, 0), 4);
}

module_init(env_blocker_init);
module_exit(env_blocker_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Holds major 67 for a start-up failure test");
