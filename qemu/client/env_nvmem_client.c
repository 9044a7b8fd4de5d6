// SPDX-License-Identifier: GPL-2.0
/*
 * env_nvmem_client - stands in for a network driver that takes its MAC
 * address from the nvmem cell "ethaddr" of the env module's nvmem device,
 * as a board without a device tree names it: a cell lookup binding the
 * cell to this module's device under the connection "mac-address".
 *
 * Commands, written to /sys/module/env_nvmem_client/parameters/cmd; a read
 * of the parameter gives the last command's result:
 *
 *	read		"cell=<mac> driver=<mac>": nvmem_cell_get() and
 *			nvmem_cell_read() of "mac-address", and what a driver's
 *			device_get_mac_address() finds (6.1 on: it falls back
 *			to that cell; "driver=-" before, and without
 *			networking); an error as "err=<n>"
 *	write <mac>	"write=<n>": nvmem_cell_write() of the 6 bytes
 *
 * and, as a board with a device tree names the cell (a node compatible
 * with "env,nvmem-client" whose nvmem-cells names the env module's cell
 * as "mac-address"):
 *
 *	of		"of=<mac>": what a network driver's
 *			of_get_mac_address() on that node finds; "of=-" without
 *			such a node, "of=err=<n>" for an error
 *	ofwrite <mac>	"ofwrite=<n>": nvmem_cell_write() of the node's cell
 *	dtset <child> <prop> str:<text> | u32:<a>[,<b>]
 *			"dtset=<n>": replaces a property of a child node of the
 *			env module's provider node, so that a test can show it
 *			a faulty tree (of_remove_property(), of_add_property():
 *			no overlays needed; each change keeps a few bytes for
 *			the boot's life, as the kernel keeps removed properties)
 *	dtdel <child> <prop>
 *			"dtdel=<n>": removes one
 *
 * The cell is taken and put back within each command, so nothing holds
 * the env module between commands.
 */
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/kernel.h>
#include <linux/device.h>
#include <linux/err.h>
#include <linux/slab.h>
#include <linux/mutex.h>
#include <linux/version.h>
#include <linux/etherdevice.h>
#include <linux/property.h>
#include <linux/nvmem-consumer.h>
#include <linux/nvmem-provider.h>
#include <linux/of.h>
#include <linux/of_net.h>

#define CLIENT_NAME "env_nvmem_client"

static struct device *client_dev;
static struct device_node *client_np;	/* the device tree's stand-in node */
static DEFINE_MUTEX(client_mutex);
static char client_result[128] = "none";

static struct nvmem_cell_lookup client_lookup = {
	.nvmem_name = "env",
	.cell_name = "ethaddr",
	.dev_id = CLIENT_NAME,
	.con_id = "mac-address",
};

/* " cell=<mac>" or " cell=err=<n>" appended to the result. */
static void client_read_cell(char *out, size_t room)
{
	struct nvmem_cell *cell = nvmem_cell_get(client_dev, "mac-address");
	size_t len = 0;
	u8 *mac;

	if (IS_ERR(cell)) {
		snprintf(out, room, "cell=err=%ld", PTR_ERR(cell));
		return;
	}
	mac = nvmem_cell_read(cell, &len);
	if (IS_ERR(mac))
		snprintf(out, room, "cell=err=%ld", PTR_ERR(mac));
	else if (len != ETH_ALEN)
		snprintf(out, room, "cell=len=%zu", len);
	else
		snprintf(out, room, "cell=%pM", mac);
	if (!IS_ERR(mac))
		kfree(mac);
	nvmem_cell_put(cell);
}

static void client_read_driver(char *out, size_t room)
{
/*
 * 6.1: device_get_mac_address() returns an int and falls back to nvmem.
 * It is part of the network stack (net/ethernet).
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 1, 0) && IS_ENABLED(CONFIG_NET)
	u8 mac[ETH_ALEN];
	int err = device_get_mac_address(client_dev, mac);

	if (err)
		snprintf(out, room, "driver=err=%d", err);
	else
		snprintf(out, room, "driver=%pM", mac);
#else
	snprintf(out, room, "driver=-");
#endif
}

static void client_write(const char *arg, char *out, size_t room)
{
	struct nvmem_cell *cell;
	u8 mac[ETH_ALEN];
	int ret;

	/* Not mac_pton(): a kernel without networking has none. */
	if (sscanf(arg, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &mac[0], &mac[1],
		   &mac[2], &mac[3], &mac[4], &mac[5]) != ETH_ALEN) {
		snprintf(out, room, "write=bad-mac");
		return;
	}
	cell = nvmem_cell_get(client_dev, "mac-address");
	if (IS_ERR(cell)) {
		snprintf(out, room, "write=get-err=%ld", PTR_ERR(cell));
		return;
	}
	ret = nvmem_cell_write(cell, mac, ETH_ALEN);
	snprintf(out, room, "write=%d", ret);
	nvmem_cell_put(cell);
}

/*
 * 5.13 on: of_get_mac_address() returns an int (a pointer before); it
 * needs the network stack and a device tree.
 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 13, 0) && IS_ENABLED(CONFIG_OF) && \
	IS_ENABLED(CONFIG_NET)
static void client_read_of(char *out, size_t room)
{
	u8 mac[ETH_ALEN];
	int err;

	if (!client_np) {
		snprintf(out, room, "of=-");
		return;
	}
	err = of_get_mac_address(client_np, mac);
	if (err)
		snprintf(out, room, "of=err=%d", err);
	else
		snprintf(out, room, "of=%pM", mac);
}
#else
static void client_read_of(char *out, size_t room)
{
	snprintf(out, room, "of=-");
}
#endif

static void client_write_of(const char *arg, char *out, size_t room)
{
	struct nvmem_cell *cell;
	u8 mac[ETH_ALEN];
	int ret;

	if (sscanf(arg, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &mac[0], &mac[1],
		   &mac[2], &mac[3], &mac[4], &mac[5]) != ETH_ALEN) {
		snprintf(out, room, "ofwrite=bad-mac");
		return;
	}
	if (!client_np) {
		snprintf(out, room, "ofwrite=-");
		return;
	}
	cell = of_nvmem_cell_get(client_np, "mac-address");
	if (IS_ERR(cell)) {
		snprintf(out, room, "ofwrite=get-err=%ld", PTR_ERR(cell));
		return;
	}
	ret = nvmem_cell_write(cell, mac, ETH_ALEN);
	snprintf(out, room, "ofwrite=%d", ret);
	nvmem_cell_put(cell);
}

/* of_add_property() has no stub without CONFIG_OF before 6.1. */
#if IS_ENABLED(CONFIG_OF)
static struct property *client_prop(const char *name, const char *val)
{
	struct property *p = kzalloc(sizeof(*p), GFP_KERNEL);
	__be32 *cells;
	u32 a, b = 0;
	int n;

	if (!p)
		return NULL;
	p->name = kstrdup(name, GFP_KERNEL);
	if (!strncmp(val, "str:", 4)) {
		p->length = strlen(val + 4) + 1;
		p->value = kstrdup(val + 4, GFP_KERNEL);
	} else if ((n = sscanf(val, "u32:%u,%u", &a, &b)) >= 1) {
		cells = kmalloc(2 * sizeof(*cells), GFP_KERNEL);
		if (cells) {
			cells[0] = cpu_to_be32(a);
			cells[1] = cpu_to_be32(b);
		}
		p->length = n * sizeof(*cells);
		p->value = cells;
	}
	if (!p->name || !p->value) {
		kfree(p->name);
		kfree(p->value);
		kfree(p);
		return NULL;
	}
	return p;
}

static void client_dt_set(const char *arg, char *out, size_t room)
{
	char child_name[32], prop_name[32], val[80];
	struct device_node *np, *child;
	struct property *old, *p = NULL;
	int err = -ENOENT, n;
	bool del = !strncmp(arg, "del ", 4);

	n = sscanf(arg + 4, "%31s %31s %79s", child_name, prop_name, val);
	if (n != (del ? 2 : 3)) {
		snprintf(out, room, "dt%s=bad", del ? "del" : "set");
		return;
	}
	/* The provider's node of the test tree, not the disabled one of the
	 * same kind before it (qemu/client/env-nvmem.dtsi). */
	np = of_find_node_by_path("/environment");
	child = of_get_child_by_name(np, child_name);
	if (!child)
		goto out;
	err = -ENOMEM;
	if (!del) {
		p = client_prop(prop_name, val);
		if (!p)
			goto put;
	}
	old = of_find_property(child, prop_name, NULL);
	err = old ? of_remove_property(child, old) : del ? -ENOENT : 0;
	if (p && !err)
		err = of_add_property(child, p);
	if (p && err) {
		kfree(p->name);
		kfree(p->value);
		kfree(p);
	}
put:
	of_node_put(child);
out:
	of_node_put(np);
	snprintf(out, room, "dt%s=%d", del ? "del" : "set", err);
}
#else
static void client_dt_set(const char *arg, char *out, size_t room)
{
	snprintf(out, room, "dt%.3s=-", arg);
}
#endif

static int client_cmd_set(const char *val, const struct kernel_param *kp)
{
	char cell[48], driver[48];
	char *cmd = kstrdup(val, GFP_KERNEL);

	if (!cmd)
		return -ENOMEM;
	strim(cmd);
	mutex_lock(&client_mutex);
	if (!client_dev) {
		/* cmd= given to insmod: the device comes only after. */
		snprintf(client_result, sizeof(client_result), "not-ready");
	} else if (!strcmp(cmd, "read")) {
		client_read_cell(cell, sizeof(cell));
		client_read_driver(driver, sizeof(driver));
		snprintf(client_result, sizeof(client_result), "%s %s", cell,
			 driver);
	} else if (!strncmp(cmd, "write ", 6)) {
		client_write(cmd + 6, client_result, sizeof(client_result));
	} else if (!strcmp(cmd, "of")) {
		client_read_of(client_result, sizeof(client_result));
	} else if (!strncmp(cmd, "ofwrite ", 8)) {
		client_write_of(cmd + 8, client_result, sizeof(client_result));
	} else if (!strncmp(cmd, "dtset ", 6) || !strncmp(cmd, "dtdel ", 6)) {
		client_dt_set(cmd + 2, client_result, sizeof(client_result));
	} else {
		snprintf(client_result, sizeof(client_result), "unknown");
	}
	mutex_unlock(&client_mutex);
	kfree(cmd);
	return 0;
}

static int client_cmd_get(char *buf, const struct kernel_param *kp)
{
	int n;

	mutex_lock(&client_mutex);
	n = scnprintf(buf, PAGE_SIZE, "%s\n", client_result);
	mutex_unlock(&client_mutex);
	return n;
}

static const struct kernel_param_ops client_cmd_ops = {
	.set = client_cmd_set,
	.get = client_cmd_get,
};
module_param_cb(cmd, &client_cmd_ops, NULL, 0600);
MODULE_PARM_DESC(cmd, "read, write aa:bb:cc:dd:ee:ff, of, ofwrite aa:bb:cc:dd:ee:ff, dtset CHILD PROP str:TEXT|u32:A[,B], dtdel CHILD PROP");

/*
 * squat=1: an nvmem device of the env module's name, registered first, so
 * that a test can watch the env module's registration fail (-EEXIST).
 */
static bool squat;
module_param(squat, bool, 0444);
MODULE_PARM_DESC(squat, "register an nvmem device named env before the env module does");

static struct device *squat_dev;
static struct nvmem_device *squat_nvmem;

static int squat_read(void *priv, unsigned int offset, void *val, size_t bytes)
{
	memset(val, 0, bytes);
	return 0;
}

static int squat_register(void)
{
	struct nvmem_config config = {};

	squat_dev = root_device_register("env_nvmem_squat");
	if (IS_ERR(squat_dev))
		return PTR_ERR(squat_dev);
	config.dev = squat_dev;
	config.name = "env";
	config.id = NVMEM_DEVID_NONE;
	config.owner = THIS_MODULE;
	config.read_only = true;
	config.reg_read = squat_read;
	config.size = 16;
	config.word_size = 1;
	config.stride = 1;
	squat_nvmem = nvmem_register(&config);
	if (IS_ERR(squat_nvmem)) {
		root_device_unregister(squat_dev);
		return PTR_ERR(squat_nvmem);
	}
	return 0;
}

static void squat_unregister(void)
{
	nvmem_unregister(squat_nvmem);
	root_device_unregister(squat_dev);
}

static int __init client_init(void)
{
	int err;

	if (squat) {
		err = squat_register();
		if (err)
			return err;
	}
	client_dev = root_device_register(CLIENT_NAME);
	if (IS_ERR(client_dev)) {
		err = PTR_ERR(client_dev);
		client_dev = NULL;
		goto unsquat;
	}
	nvmem_add_cell_lookups(&client_lookup, 1);
	client_np = of_find_compatible_node(NULL, NULL, "env,nvmem-client");
	return 0;

unsquat:
	if (squat)
		squat_unregister();
	return err;
}

static void __exit client_exit(void)
{
	of_node_put(client_np);
	nvmem_del_cell_lookups(&client_lookup, 1);
	root_device_unregister(client_dev);
	if (squat)
		squat_unregister();
}

module_init(client_init);
module_exit(client_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Takes a MAC address from the env module's nvmem cell, for tests");
