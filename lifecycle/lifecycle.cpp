// Start-up, shut-down and the verbosity parameter.
#include "lifecycle.h"
#include "env.h"

extern "C" {
int debug_level = 0;
// The parameter mtd: device 1 unless the loader says otherwise.  Only
// read, never written, by the module; the kernel may replace the pointer.
static char mtd_select_default[] = "1";
char *mtd_select = mtd_select_default;
// Constant-initialised: the major is fixed, everything else zero until
// start-up fills it.
struct env_module env_mod = { {}, {}, ENV_MAJOR };
}

// The nodes of the minors 0 to 3, as the kernel names them under /dev.
static const char *const env_node_names[ENV_MINORS] = { "env0", "env", "env-set", "env-bulk" };

static bool same_text(const char *a, const char *b)
{
	while (*a && *a == *b) {
		a++;
		b++;
	}
	return *a == *b;
}

// Which flash device the parameter mtd names: digits are its number, any
// other text the MTD name of exactly one device.  Sets *num and returns 0
// for a number, 1 for a name; a refusal is logged and negative.  A
// partition called by a number can only be chosen by its own number.
static int choose_mtd(const char *sel, int *num)
{
	const char *p = sel;
	int n = 0, count;

	if (!sel || !*sel) {
		ENV_DBG(ENV_MSG_INIT_NO_MTD_ARG);
		return -ENV_EINVAL;
	}
	while (*p >= '0' && *p <= '9') {
		if (n > (__INT_MAX__ - (*p - '0')) / 10) {
			ENV_DBG(ENV_MSG_INIT_NO_MTD_NUM, sel);
			return -ENV_ENODEV;
		}
		n = n * 10 + (*p++ - '0');
	}
	if (!*p) {
		*num = n;
		return 0;
	}
	count = env_mtd_find_by_name(sel, num);
	if (count == 1)
		return 1;
	if (count == 0) {
		ENV_DBG(ENV_MSG_INIT_NO_MTD_NAME, sel);
		return -ENV_ENODEV;
	}
	ENV_DBG(ENV_MSG_INIT_MTD_NAME_TWICE, count, sel);
	return -ENV_EINVAL;
}

// The device must hold whole images in its erase blocks and offsets must
// fit the 32-bit block arithmetic; anything else is refused at start-up.
static int check_geometry(struct env_mtd *mtd, int num)
{
	switch (env_check_geometry(env_mtd_size(mtd), env_mtd_erasesize(mtd))) {
	case ENV_GEOMETRY_OK:
		return 0;
	case ENV_GEOMETRY_ERASE_TOO_SMALL:
		ENV_DBG(ENV_MSG_INIT_ERASE_SMALL, num, env_mtd_erasesize(mtd), ENV_IMAGE_SIZE);
		return -ENV_EINVAL;
	default:
		ENV_DBG(ENV_MSG_INIT_TOO_LARGE, num);
		return -ENV_EINVAL;
	}
}

extern "C" int env_init(void)
{
	struct env_module *cxt = &env_mod;
	struct env_store *st = &cxt->store;
	const char *sel = mtd_select;
	bool by_name;
	int num = ENV_MTD_NUM;
	int r;

	r = choose_mtd(sel, &num);
	if (r < 0)
		return r;
	by_name = r == 1;
	st->mtd = env_get_mtd_device(num);
	if (!st->mtd) {
		ENV_DBG(ENV_MSG_INIT_GET_FAILED, num);
		return -ENV_ENODEV;
	}
	// Found by name, then taken by number: the device may have changed
	// in between.
	if (by_name && !same_text(env_mtd_name(st->mtd), sel)) {
		ENV_DBG(ENV_MSG_INIT_NO_MTD_NAME, sel);
		r = -ENV_ENODEV;
		goto put_mtd;
	}
	ENV_DBG(ENV_MSG_INIT_GOT_MTD, num, env_mtd_name(st->mtd),
		(unsigned int)env_mtd_size(st->mtd), env_mtd_erasesize(st->mtd));
	r = check_geometry(st->mtd, num);
	if (r)
		goto put_mtd;

	st->num_blocks = env_block_count(env_mtd_size(st->mtd), env_mtd_erasesize(st->mtd));
	ENV_DBG(ENV_MSG_INIT_BLOCKS, st->num_blocks);

	st->block_seq = static_cast<env_s32 *>(env_kmalloc((env_size_t)st->num_blocks * sizeof(env_s32)));
	if (!st->block_seq) {
		r = -ENV_ENOMEM;
		goto put_mtd;
	}
	ring_reset(&st->ring, 0); // nothing loaded yet

	if (env_register_chrdev_region(cxt->major, 0, ENV_MINORS, "env") < 0) {
		ENV_DBG(ENV_MSG_INIT_RESERVE_FAILED, cxt->major);
		r = -ENV_EBUSY;
		goto free_table;
	}
	ENV_DBG(ENV_MSG_INIT_MAJOR, cxt->major);

	for (int i = 0; i < ENV_NUM_DEVICES; i++) {
		cxt->env_devices[i].buf = nullptr;
		cxt->env_devices[i].buflen = 0;
	}

	// The nodes before the device object: a node that is there a moment
	// early only answers ENXIO, while a failure after the object was added
	// could meet an open file.
	r = env_nodes_add(cxt->major, env_node_names, ENV_MINORS, num);
	if (r < 0) {
		ENV_DBG(ENV_MSG_INIT_NODES_FAILED, r);
		goto unregister;
	}

	if (env_cdev_add(&env_fops, cxt->major, 0, ENV_MINORS) < 0) {
		ENV_DBG(ENV_MSG_INIT_REGISTER_FAILED, cxt->major);
		r = -ENV_EBUSY;
		goto del_nodes;
	}
	return 0;

	// What was taken, given back last first; env_exit() does the same.
del_nodes:
	env_nodes_del();
unregister:
	env_unregister_chrdev_region(cxt->major, 0, ENV_MINORS);
free_table:
	env_kfree(st->block_seq);
	st->block_seq = nullptr;
put_mtd:
	env_put_mtd_device(st->mtd);
	st->mtd = nullptr;
	return r;
}

// Undoes env_init() in reverse: the device object first, so that no open
// can start while the nodes, the numbers, the table and the flash device
// are given back.
extern "C" void env_exit(void)
{
	struct env_module *cxt = &env_mod;
	struct env_store *st = &cxt->store;

	env_cdev_del();
	env_nodes_del();
	env_unregister_chrdev_region(cxt->major, 0, ENV_MINORS);
	if (st->block_seq) {
		env_kfree(st->block_seq);
		st->block_seq = nullptr;
	}
	st->num_blocks = 0;
	env_put_mtd_device(st->mtd);
	st->mtd = nullptr;
}
