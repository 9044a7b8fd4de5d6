// SPDX-License-Identifier: GPL-2.0
/*
 * A module named env that makes one fault of each kind the ARM suite's
 * checks must catch, so that the suite can show they do:
 *  - a leak while loaded (an allocation nothing points to);
 *  - a leak at unload (an allocation its exit does not free);
 *  - an out-of-bounds read of a kmalloc'ed buffer (KASAN);
 *  - a might-sleep call under a spinlock (DEBUG_ATOMIC_SLEEP);
 *  - two mutexes taken in both orders (lockdep).
 */
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/mutex.h>

static void *kept;
static DEFINE_SPINLOCK(faulty_lock);
static DEFINE_MUTEX(faulty_a);
static DEFINE_MUTEX(faulty_b);

static noinline void faulty_leak(void)
{
	void *volatile p = kmalloc(200, GFP_KERNEL);

	p = NULL;
}

static int __init faulty_init(void)
{
	char *volatile buf;

	/* lockdep: a then b, later b then a */
	mutex_lock(&faulty_a);
	mutex_lock(&faulty_b);
	mutex_unlock(&faulty_b);
	mutex_unlock(&faulty_a);
	mutex_lock(&faulty_b);
	mutex_lock(&faulty_a);
	mutex_unlock(&faulty_a);
	mutex_unlock(&faulty_b);

	spin_lock(&faulty_lock);
	might_sleep();
	spin_unlock(&faulty_lock);

	faulty_leak();
	kept = kmalloc(300, GFP_KERNEL);

	buf = kmalloc(100, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	pr_info("faulty: read past the end: %d\n", buf[100]);
	kfree(buf);
	return 0;
}

static void __exit faulty_exit(void)
{
	/* kept is not freed */
	pr_info("faulty: leaving %p behind\n", kept);
}

module_init(faulty_init);
module_exit(faulty_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Faults for the ARM suite's checks to catch");
