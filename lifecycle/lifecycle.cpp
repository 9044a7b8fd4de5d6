// Start-up, shut-down and the verbosity parameter.
#include "env.h"

extern "C" {
int debug_level = 0;
// Constant-initialised: the major is fixed, everything else zero until
// start-up fills it.
struct env_module env_mod = { {}, {}, ENV_MAJOR };
}

// The device must hold whole images in its erase blocks and offsets must
// fit the 32-bit block arithmetic; anything else is refused at start-up.
static int check_geometry(struct env_mtd *mtd)
{
	switch (env_check_geometry(env_mtd_size(mtd), env_mtd_erasesize(mtd))) {
	case ENV_GEOMETRY_OK:
		return 0;
	case ENV_GEOMETRY_ERASE_TOO_SMALL:
		ENV_DBG_AS("env_init", 0, "mtd%d erase size 0x%x is smaller than the 0x%x-byte environment\n",
			   ENV_MTD_NUM, env_mtd_erasesize(mtd), ENV_IMAGE_SIZE);
		return -ENV_EINVAL;
	default:
		ENV_DBG_AS("env_init", 0, "mtd%d is 4 GiB or larger\n", ENV_MTD_NUM);
		return -ENV_EINVAL;
	}
}

extern "C" int env_init(void)
{
	struct env_module *cxt = &env_mod;
	struct env_store *st = &cxt->store;
	int r;

	st->mtd = env_get_mtd_device(ENV_MTD_NUM);
	if (!st->mtd) {
		ENV_DBG(0, "failed to get MTD device %d\n", ENV_MTD_NUM);
		return -ENV_ENODEV;
	}
	ENV_DBG(1, "got mtd%d %s size 0x%x erase 0x%x\n", ENV_MTD_NUM, env_mtd_name(st->mtd),
		(unsigned int)env_mtd_size(st->mtd), env_mtd_erasesize(st->mtd));
	r = check_geometry(st->mtd);
	if (r)
		goto put_mtd;

	st->num_blocks = env_block_count(env_mtd_size(st->mtd), env_mtd_erasesize(st->mtd));
	ENV_DBG(1, "environment uses %d blocks\n", st->num_blocks);

	st->block_seq = static_cast<env_s32 *>(env_kmalloc((env_size_t)st->num_blocks * sizeof(env_s32)));
	if (!st->block_seq) {
		r = -ENV_ENOMEM;
		goto put_mtd;
	}

	if (env_register_chrdev_region(cxt->major, 0, ENV_MINORS, "env") < 0) {
		ENV_DBG(0, "failed to reserve major %d\n", cxt->major);
		r = -ENV_EBUSY;
		goto free_table;
	}
	ENV_DBG(1, "The major device number is %d.\n", cxt->major);

	for (int i = 0; i < ENV_NUM_DEVICES; i++) {
		cxt->env_devices[i].buf = nullptr;
		cxt->env_devices[i].buflen = 0;
	}

	if (env_cdev_add(&env_fops, cxt->major, 0, ENV_MINORS) < 0) {
		env_unregister_chrdev_region(cxt->major, 0, ENV_MINORS);
		ENV_DBG(0, "failed to register major %d\n", cxt->major);
		r = -ENV_EBUSY;
		goto free_table;
	}
	return 0;

free_table:
	env_kfree(st->block_seq);
	st->block_seq = nullptr;
put_mtd:
	env_put_mtd_device(st->mtd);
	st->mtd = nullptr;
	return r;
}

extern "C" void env_exit(void)
{
	struct env_module *cxt = &env_mod;
	struct env_store *st = &cxt->store;

	env_unregister_chrdev_region(cxt->major, 0, ENV_MINORS);
	env_cdev_del();
	env_put_mtd_device(st->mtd);
	st->mtd = nullptr;
	if (st->block_seq) {
		env_kfree(st->block_seq);
		st->block_seq = nullptr;
	}
	st->num_blocks = 0;
}
