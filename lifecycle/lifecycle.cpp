// Start-up, shut-down, the verbosity parameter and the levelled log.
#include "env.h"
#include "../store/ring.h"

extern "C" {
int debug_level = 0;
struct env_mtd *mtd = nullptr;
env_s32 num_blocks = 0;
env_s32 *block_seq = nullptr;
}

extern "C" int env_debug_level(void)
{
	// Read afresh at every message: the parameter may change at any time.
	return __atomic_load_n(&debug_level, __ATOMIC_RELAXED);
}

extern "C" int env_dbg_prefix(int level, const char *name)
{
	if (env_debug_level() < level)
		return 0;
	env_printk("%s: ", name);
	return 1;
}

// The device must hold whole images in its erase blocks and offsets must
// fit the 32-bit block arithmetic; anything else is refused at start-up.
static int check_geometry(void)
{
	env_u64 size = env_mtd_size(mtd);
	env_u32 erasesize = env_mtd_erasesize(mtd);

	if (erasesize < ENV_IMAGE_SIZE) {
		ENV_DBG_AS("env_init", 0, "mtd%d erase size 0x%x is smaller than the 0x%x-byte environment\n",
			ENV_MTD_NUM, erasesize, ENV_IMAGE_SIZE);
		return -ENV_EINVAL;
	}
	if (size >> 32) {
		ENV_DBG_AS("env_init", 0, "mtd%d is 4 GiB or larger\n", ENV_MTD_NUM);
		return -ENV_EINVAL;
	}
	return 0;
}

extern "C" int env_init(void)
{
	int r;

	mtd = env_get_mtd_device(ENV_MTD_NUM);
	if (!mtd) {
		ENV_DBG(0, "failed to get MTD device %d\n", ENV_MTD_NUM);
		return -ENV_ENODEV;
	}
	ENV_DBG(1, "got mtd%d %s size 0x%x erase 0x%x\n", ENV_MTD_NUM, env_mtd_name(mtd),
		(unsigned int)env_mtd_size(mtd), env_mtd_erasesize(mtd));
	r = check_geometry();
	if (r)
		goto put_mtd;

	num_blocks = (env_s32)((env_u32)env_mtd_size(mtd) / env_mtd_erasesize(mtd));
	ENV_DBG(1, "environment uses %d blocks\n", num_blocks);

	block_seq = static_cast<env_s32 *>(env_kmalloc((env_size_t)num_blocks * sizeof(env_s32)));
	if (!block_seq) {
		r = -ENV_ENOMEM;
		goto put_mtd;
	}
	ring_reset(&env_ring, 0); // nothing loaded yet

	if (env_register_chrdev_region(ENV_MAJOR, 0, ENV_MINORS, "env") < 0) {
		ENV_DBG(0, "failed to reserve major %d\n", ENV_MAJOR);
		r = -ENV_EBUSY;
		goto free_table;
	}
	ENV_DBG(1, "The major device number is %d.\n", ENV_MAJOR);

	for (int i = 0; i < ENV_NUM_DEVICES; i++) {
		env_devices[i].buf = nullptr;
		env_devices[i].buflen = 0;
	}

	if (env_cdev_add(&env_fops, ENV_MAJOR, 0, ENV_MINORS) < 0) {
		env_unregister_chrdev_region(ENV_MAJOR, 0, ENV_MINORS);
		ENV_DBG(0, "failed to register major %d\n", ENV_MAJOR);
		r = -ENV_EBUSY;
		goto free_table;
	}
	return 0;

free_table:
	env_kfree(block_seq);
	block_seq = nullptr;
put_mtd:
	env_put_mtd_device(mtd);
	mtd = nullptr;
	return r;
}

extern "C" void env_exit(void)
{
	env_unregister_chrdev_region(ENV_MAJOR, 0, ENV_MINORS);
	env_cdev_del();
	env_put_mtd_device(mtd);
	mtd = nullptr;
	if (block_seq) {
		env_kfree(block_seq);
		block_seq = nullptr;
	}
	num_blocks = 0;
}
