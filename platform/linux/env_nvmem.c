// SPDX-License-Identifier: GPL-2.0
/*
 * env_nvmem.c - the environment as an nvmem device, for drivers that take
 * a MAC address or a serial number through the kernel's nvmem API.
 *
 * The device "env" is computed, not a window on the flash: a save moves
 * every variable, so a cell at a variable's byte offset would go stale.
 *
 *	0 .. ENV_DATA_SIZE-1		the data area of the newest copy (read-only)
 *	ENV_DATA_SIZE .. 16383		padding, reads as zeros
 *	16384 .. 17407			the slots, one per cell; holes read as zeros:
 *					  mac:  6 bytes parsed from "aa:bb:cc:dd:ee:ff"
 *					  text: ENV_NVMEM_TEXT_SLOT bytes, the value
 *					        padded with NULs
 *
 * The cells come from cells=, in its order, or, without cells=, from the
 * first device tree node ENV_NVMEM_COMPATIBLE that is not disabled
 * (status "disabled": the board says the node is not there): one per
 * child node, each slot where the child's reg puts it (the nvmem core
 * makes the child's cell from that same reg, so a consumer's phandle
 * reaches the slot the module fills).  cells= wins, as a command line's
 * partitions win over the tree's: the device then takes no node, so that
 * no cell of the tree's points into a layout it did not describe.
 *
 * Every read and write is one open and one release of record 0 through
 * the device layer (minor 1 to read, 2 to write), the path the exported
 * calls take: it takes the table lock, loads the newest copy and is refused
 * (-EBUSY) while user space or another kernel caller holds the record.
 * Nothing is read from flash at registration.
 */
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/err.h>
#include <linux/build_bug.h>
#include <linux/device.h>
#include <linux/version.h>
#include <linux/of.h>
#include <linux/nvmem-provider.h>
#include <linux/nvmem-consumer.h>
/*
 * hex_to_bin(): <linux/kernel.h> up to 6.1; <linux/hex.h> in 6.12, which
 * kernel.h still includes there and no longer does in 7.2.
 */
#if __has_include(<linux/hex.h>)
#include <linux/hex.h>
#endif

#include "env_platform.h"
#include "env.h"
#include "env_nvmem.h"

#define ENV_NVMEM_NAME "env"
#define ENV_NVMEM_SLOTS ENV_IMAGE_SIZE	/* the first slot's offset */
#define ENV_NVMEM_MAC_SLOT 6
#define ENV_NVMEM_TEXT_SLOT 64
#define ENV_NVMEM_CELLS_MAX 16
#define ENV_NVMEM_NAME_MAX 63
#define ENV_NVMEM_COMPATIBLE "env,environment"
/* Where every slot lies: room for the most cells of the longest kind. */
#define ENV_NVMEM_SLOTS_END (ENV_NVMEM_SLOTS + \
			     ENV_NVMEM_CELLS_MAX * ENV_NVMEM_TEXT_SLOT)

static_assert(ENV_NVMEM_SLOTS >= ENV_DATA_SIZE);

static char *cells;
module_param(cells, charp, 0444);
MODULE_PARM_DESC(cells,
		 "nvmem cells, NAME:mac or NAME:text separated by commas (e.g. ethaddr:mac,serial#:text); given, the device tree's are not used");

#if IS_ENABLED(CONFIG_NVMEM)

enum env_nvmem_kind { ENV_CELL_MAC, ENV_CELL_TEXT };

struct env_nvmem_cell {
	char name[ENV_NVMEM_NAME_MAX + 1];
	enum env_nvmem_kind kind;
	unsigned int offset;
	unsigned int bytes;
};

/* Everything registration takes; one instance, from register to unregister. */
struct env_nvmem {
	struct device *parent;		/* root device, no bus; no of_node but on 5.10 */
	struct device_node *np;		/* the provider's node, or NULL */
	struct nvmem_device *nvmem;
	struct env_nvmem_cell *cell;	/* ncells entries */
	struct nvmem_cell_info *info;	/* those of cells= for the core */
	int ncells;
	int ninfo;
	unsigned int end;		/* the end of the last slot */
};

static struct env_nvmem env_nv;

/* The open's stand-ins for an inode and a file: only printed. */
struct env_nvmem_handle {
	char inode;
	char file;
};

#define ENV_NVMEM_READ_MINOR 1
#define ENV_NVMEM_WRITE_MINOR 2

/*
 * The open path's statuses as nvmem users see them.  The load says
 * -EINVAL when the partition holds no valid copy: no data, not a bad
 * request.  Busy, failed reads (-EIO) and no memory pass unchanged.
 */
static int env_nvmem_open(unsigned int minor, unsigned int fmode,
			  struct env_nvmem_handle *h, struct env_device **dev)
{
	int err = env_open_minor(&env_mod, minor, fmode, &h->inode, &h->file,
				 dev);

	return err == -EINVAL ? -ENODATA : err;
}

/*
 * "aa:bb:cc:dd:ee:ff" (either case) into 6 bytes: true when `v` is exactly
 * that, `vlen` characters long.  Not mac_pton(): that lives in the network
 * stack, which a board's kernel may leave out, and it accepts trailing text.
 */
static bool env_nvmem_parse_mac(const char *v, size_t vlen, u8 *mac)
{
	int i, hi, lo;

	if (vlen != 3 * ENV_NVMEM_MAC_SLOT - 1)
		return false;
	for (i = 0; i < ENV_NVMEM_MAC_SLOT; i++) {
		hi = hex_to_bin(v[3 * i]);
		lo = hex_to_bin(v[3 * i + 1]);
		if (hi < 0 || lo < 0)
			return false;
		if (i < ENV_NVMEM_MAC_SLOT - 1 && v[3 * i + 2] != ':')
			return false;
		mac[i] = hi << 4 | lo;
	}
	return true;
}

/*
 * One slot's bytes from the loaded data area into `slot`
 * (cell->bytes).  -ENODATA: the variable is not set.  -EINVAL: a MAC
 * value that is not exactly "aa:bb:cc:dd:ee:ff".  -EFBIG: a text value
 * longer than its slot.  Never fills a slot with made-up bytes.
 */
static int env_nvmem_slot(const char *data, const struct env_nvmem_cell *cell,
			  u8 *slot)
{
	struct env_find_result found;
	const char *v;
	size_t vlen;

	find_env(data, cell->name, &found);
	if (!found.found)
		return -ENODATA;
	v = data + found.value_offset;
	vlen = strnlen(v, ENV_DATA_SIZE - found.value_offset);
	if (cell->kind == ENV_CELL_MAC) {
		return env_nvmem_parse_mac(v, vlen, slot) ? 0 : -EINVAL;
	}
	if (vlen > cell->bytes)
		return -EFBIG;
	memset(slot, 0, cell->bytes);
	memcpy(slot, v, vlen);
	return 0;
}

/* nvmem_reg_read_t: called by the core in process context; may sleep. */
static int env_nvmem_reg_read(void *priv, unsigned int offset, void *val,
			      size_t bytes)
{
	struct env_nvmem *nv = priv;
	struct env_nvmem_handle h = {};
	struct env_device *dev;
	u8 slot[ENV_NVMEM_TEXT_SLOT];
	unsigned int end = offset + bytes;
	unsigned int from, to;
	u8 *out = val;
	int err, i;

	err = env_nvmem_open(ENV_NVMEM_READ_MINOR, ENV_FMODE_READ, &h, &dev);
	if (err)
		return err;

	/* The data area; the padding and the holes between slots are zeros. */
	memset(out, 0, bytes);
	to = min_t(unsigned int, end, ENV_DATA_SIZE);
	for (from = offset; from < to; from++)
		out[from - offset] = dev->data[from];
	for (i = 0; i < nv->ncells; i++) {
		const struct env_nvmem_cell *c = &nv->cell[i];

		if (c->offset >= end || c->offset + c->bytes <= offset)
			continue;
		err = env_nvmem_slot(dev->data, c, slot);
		if (err)
			break;
		from = max(offset, c->offset);
		to = min(end, c->offset + c->bytes);
		memcpy(out + (from - offset), slot + (from - c->offset),
		       to - from);
	}

	env_close_minor(&env_mod, ENV_NVMEM_READ_MINOR, &h.inode, &h.file);
	return err;
}

/*
 * "name=value" for a whole write of a slot, into `text` (room for the
 * longest name, "=", the longest value and the NUL).  -EINVAL for a text
 * value with a newline (the list is read line by line) or bytes after its
 * NUL padding.
 */
static int env_nvmem_assignment(const struct env_nvmem_cell *cell,
				const u8 *val, char *text, size_t room)
{
	size_t vlen, i;

	if (cell->kind == ENV_CELL_MAC) {
		snprintf(text, room, "%s=%pM", cell->name, val);
		return 0;
	}
	vlen = strnlen((const char *)val, cell->bytes);
	for (i = 0; i < cell->bytes; i++)
		if (i < vlen ? val[i] == '\n' : val[i] != 0)
			return -EINVAL;
	snprintf(text, room, "%s=%.*s", cell->name, (int)vlen,
		 (const char *)val);
	return 0;
}

/*
 * nvmem_reg_write_t: a whole slot only (the data area is read-only:
 * -EPERM; part of a slot or several: -EINVAL).  Set and saved as one
 * line of /dev/env-set: the open, set_env(), save_env() and the release;
 * an all-NUL text slot deletes the variable, as "name=" does there.
 * Returns the open's, set_env()'s or the save's error, 0 once saved.
 */
static int env_nvmem_reg_write(void *priv, unsigned int offset, void *val,
			       size_t bytes)
{
	struct env_nvmem *nv = priv;
	struct env_nvmem_handle h = {};
	const struct env_nvmem_cell *cell = NULL;
	struct env_device *dev;
	size_t room = ENV_NVMEM_NAME_MAX + ENV_NVMEM_TEXT_SLOT + 2;
	char *text;
	int err, i;

	if (offset < ENV_NVMEM_SLOTS)
		return -EPERM;
	for (i = 0; i < nv->ncells; i++)
		if (nv->cell[i].offset == offset && nv->cell[i].bytes == bytes)
			cell = &nv->cell[i];
	if (!cell)
		return -EINVAL;

	text = kmalloc(room, GFP_KERNEL);
	if (!text)
		return -ENOMEM;
	err = env_nvmem_assignment(cell, val, text, room);
	if (err)
		goto free;
	err = env_nvmem_open(ENV_NVMEM_WRITE_MINOR, ENV_FMODE_WRITE, &h, &dev);
	if (err)
		goto free;
	err = set_env(dev->data, text);
	if (!err)
		err = env_device_save(&env_mod, dev);
	env_close_minor(&env_mod, ENV_NVMEM_WRITE_MINOR, &h.inode, &h.file);
free:
	kfree(text);
	return err;
}

/* Why a cell's name cannot be a variable's, or NULL. */
static const char *env_nvmem_bad_name(const char *name)
{
	if (!*name || strpbrk(name, "=/:\n"))
		return "a name without '=', '/' or ':' is needed";
	if (strlen(name) > ENV_NVMEM_NAME_MAX)
		return "a name has at most 63 bytes";
	return NULL;
}

/* One cell per variable. */
static const char *env_nvmem_taken(const struct env_nvmem *nv,
				   const char *name)
{
	int i;

	for (i = 0; i < nv->ncells; i++)
		if (!strcmp(nv->cell[i].name, name))
			return "named twice";
	return NULL;
}

static const char *env_nvmem_set_kind(struct env_nvmem_cell *c,
				      const char *kind)
{
	if (!strcmp(kind, "mac"))
		c->kind = ENV_CELL_MAC;
	else if (!strcmp(kind, "text"))
		c->kind = ENV_CELL_TEXT;
	else
		return "the kind is mac or text";
	c->bytes = c->kind == ENV_CELL_MAC ? ENV_NVMEM_MAC_SLOT :
					     ENV_NVMEM_TEXT_SLOT;
	return NULL;
}

/*
 * One child node of the provider's node into the next cell: its
 * env,variable, env,kind and reg = <offset bytes>, the slot's own size,
 * inside the slots and apart from the others.  NULL, or why not.
 */
static const char *env_nvmem_of_cell(struct env_nvmem *nv,
				     struct device_node *child)
{
	struct env_nvmem_cell *c = &nv->cell[nv->ncells];
	const char *name, *kind, *why;
	u32 reg[2];
	int i;

	if (nv->ncells == ENV_NVMEM_CELLS_MAX)
		return "more than 16 cells";
	if (of_property_read_string(child, "env,variable", &name))
		return "no env,variable";
	why = env_nvmem_bad_name(name);
	if (why)
		return why;
	if (of_property_read_string(child, "env,kind", &kind))
		return "no env,kind";
	why = env_nvmem_set_kind(c, kind);
	if (!why)
		why = env_nvmem_taken(nv, name);
	if (why)
		return why;
	/* The core reads reg as two cells whatever #address-cells says. */
	if (of_property_count_u32_elems(child, "reg") != 2 ||
	    of_property_read_u32_array(child, "reg", reg, 2))
		return "reg is not <offset bytes>";
	if (reg[1] != c->bytes)
		return c->kind == ENV_CELL_MAC ? "a mac slot has 6 bytes" :
						 "a text slot has 64 bytes";
	if (reg[0] < ENV_NVMEM_SLOTS ||
	    reg[0] > ENV_NVMEM_SLOTS_END - c->bytes)
		return "a slot lies within 0x4000..0x4400";
	/* The core would give a consumer bits of the slot, shifted. */
	if (of_find_property(child, "bits", NULL))
		return "a slot has no bits";
	for (i = 0; i < nv->ncells; i++)
		if (reg[0] < nv->cell[i].offset + nv->cell[i].bytes &&
		    nv->cell[i].offset < reg[0] + reg[1])
			return "overlaps another slot";
	strscpy(c->name, name, sizeof(c->name));
	c->offset = reg[0];
	nv->end = max(nv->end, c->offset + c->bytes);
	nv->ncells++;
	return NULL;
}

/*
 * The cells of the provider's node, every child node one; the core makes
 * their cells itself (from reg), so nv->info gets none of them.  0, or
 * -EINVAL after logging the node at fault.
 */
static int env_nvmem_parse_of(struct env_nvmem *nv)
{
	struct device_node *child;
	const char *why;

	for_each_child_of_node(nv->np, child) {
		why = env_nvmem_of_cell(nv, child);
		if (why) {
			ENV_DBG(ENV_MSG_NVMEM_BAD_NODE,
				of_node_full_name(child), why);
			of_node_put(child);
			return -EINVAL;
		}
	}
	return 0;
}

/*
 * Parses cells= into nv->cell and nv->info.  0, or -EINVAL after logging the entry at fault, or -ENOMEM.
 */
static int env_nvmem_parse(struct env_nvmem *nv, const char *spec)
{
	char *copy, *rest, *item, *kind;
	const char *why = NULL;
	int first = nv->ncells, err = 0;

	copy = kstrdup(spec ? spec : "", GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	rest = copy;
	while ((item = strsep(&rest, ",")) != NULL) {
		struct env_nvmem_cell *c = &nv->cell[nv->ncells];

		if (!*item && !rest && nv->ncells == first)
			break;	/* cells= empty: the data area alone */
		kind = strrchr(item, ':');
		if (nv->ncells == ENV_NVMEM_CELLS_MAX) {
			why = "more than 16 cells";
		} else if (!kind || kind == item) {
			why = "not NAME:mac or NAME:text";
		} else if (kind - item > ENV_NVMEM_NAME_MAX) {
			why = "a name has at most 63 bytes";
		} else {
			*kind++ = '\0';
			why = env_nvmem_bad_name(item);
			if (!why)
				why = env_nvmem_set_kind(c, kind);
			if (!why)
				why = env_nvmem_taken(nv, item);
		}
		if (why) {
			if (kind && kind != item && !kind[-1])
				kind[-1] = ':';
			ENV_DBG(ENV_MSG_NVMEM_BAD_CELL, item, why);
			err = -EINVAL;
			goto out;
		}
		strscpy(c->name, item, sizeof(c->name));
		c->offset = nv->end;
		nv->end += c->bytes;
		nv->info[nv->ninfo].name = c->name;
		nv->info[nv->ninfo].offset = c->offset;
		nv->info[nv->ninfo].bytes = c->bytes;
		nv->ninfo++;
		nv->ncells++;
	}
out:
	kfree(copy);
	return err;
}

static void env_nvmem_free(struct env_nvmem *nv)
{
	kfree(nv->info);
	kfree(nv->cell);
	of_node_put(nv->np);
	nv->info = NULL;
	nv->cell = NULL;
	nv->np = NULL;
	nv->ncells = 0;
	nv->ninfo = 0;
}

/* The first node compatible with ours that the tree does not disable, held;
 * NULL without one (or without CONFIG_OF). */
static struct device_node *env_nvmem_of_node(void)
{
	struct device_node *np = NULL;

	while ((np = of_find_compatible_node(np, NULL, ENV_NVMEM_COMPATIBLE)))
		if (of_device_is_available(np))
			break;
	return np;
}

void env_nvmem_register(void)
{
	struct env_nvmem *nv = &env_nv;
	struct nvmem_config config = {};
	struct nvmem_device *nvmem;
	int err = -ENOMEM;

	nv->end = ENV_NVMEM_SLOTS;
	nv->cell = kcalloc(ENV_NVMEM_CELLS_MAX, sizeof(*nv->cell), GFP_KERNEL);
	nv->info = kcalloc(ENV_NVMEM_CELLS_MAX, sizeof(*nv->info), GFP_KERNEL);
	if (!nv->cell || !nv->info)
		goto failed;
	nv->np = env_nvmem_of_node();
	if (nv->np && cells) {
		ENV_DBG(ENV_MSG_NVMEM_NODE_UNUSED, of_node_full_name(nv->np));
		of_node_put(nv->np);
		nv->np = NULL;
	}
	if (nv->np && env_nvmem_parse_of(nv))
		goto free;	/* said which node */
	err = env_nvmem_parse(nv, cells);
	if (err == -EINVAL)
		goto free;	/* said which entry */
	if (err)
		goto failed;
	/*
	 * A parent of our own, not the MTD partition: the partition's device
	 * node (on DT boards) belongs to the MTD layer's own nvmem device.
	 */
	nv->parent = root_device_register("env-nvmem");
	if (IS_ERR(nv->parent)) {
		err = PTR_ERR(nv->parent);
		nv->parent = NULL;
		goto failed;
	}
	config.dev = nv->parent;
	/*
	 * The provider's node becomes the nvmem device's: the core makes the
	 * child nodes' cells, and a consumer's nvmem-cells phandle finds the
	 * device by the cell node's parent.  5.10 has no config.of_node and
	 * takes the parent's; 6.7 on adds those cells only when asked.
	 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 1, 0)
	config.of_node = nv->np;
#else
	nv->parent->of_node = nv->np;
#endif
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 7, 0)
	config.add_legacy_fixed_of_cells = nv->np != NULL;
#endif
	config.name = ENV_NVMEM_NAME;
	config.id = NVMEM_DEVID_NONE;
	config.owner = THIS_MODULE;
	config.cells = nv->info;
	config.ncells = nv->ninfo;
	config.read_only = false;
	config.root_only = true;	/* the environment decides what boots */
	config.reg_read = env_nvmem_reg_read;
	config.reg_write = env_nvmem_reg_write;
	config.size = nv->end;
	config.word_size = 1;
	config.stride = 1;
	config.priv = nv;
	nvmem = nvmem_register(&config);
	if (IS_ERR(nvmem)) {
		err = PTR_ERR(nvmem);
		goto unroot;
	}
	nv->nvmem = nvmem;
	return;

unroot:
	root_device_unregister(nv->parent);
	nv->parent = NULL;
failed:
	ENV_DBG(ENV_MSG_NVMEM_REGISTER_FAILED, err);
free:
	env_nvmem_free(nv);
}

void env_nvmem_unregister(void)
{
	struct env_nvmem *nv = &env_nv;

	if (!nv->nvmem)
		return;
	/* The core waits for reads and writes in progress through sysfs; a
	 * consumer's cell holds a reference on this module. */
	nvmem_unregister(nv->nvmem);
	nv->nvmem = NULL;
	root_device_unregister(nv->parent);
	nv->parent = NULL;
	env_nvmem_free(nv);
}


#else /* !CONFIG_NVMEM */

/* A kernel without nvmem: the module runs without it, silently. */
void env_nvmem_register(void)
{
}

void env_nvmem_unregister(void)
{
}

#endif /* CONFIG_NVMEM */
