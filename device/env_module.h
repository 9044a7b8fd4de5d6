/*
 * env_module.h - the module's state: one record, owned by lifecycle/.
 *
 * Kept with the device layer, the lowest one that works on the whole
 * record (the file operations take it, the exported calls and start-up
 * above use it), so that no layer includes a header above it.
 *
 * Start-up fills it and shut-down empties it (lifecycle/); nothing else
 * allocates or frees what it holds.  Only the entry points the backend
 * calls (the file operations, the exported calls, start-up and shut-down)
 * name the instance env_mod; they pass it, or the part a layer needs,
 * down: the store gets &env_mod.store, the editor a data area.
 *
 * From a successful start-up to shut-down: store.mtd is a valid handle,
 * store.num_blocks is fixed and store.block_seq has room for it; loads
 * and saves on the store happen only under the table lock or by the holder
 * of a record (see device/device.h).
 */
#ifndef ENV_MODULE_H
#define ENV_MODULE_H

#include "../store/store.h"
#include "device.h"

#ifdef __cplusplus
extern "C" {
#endif

struct env_module {
	struct env_store store; /* mtd, num_blocks, block_seq */
	struct env_device env_devices[ENV_NUM_DEVICES];
	unsigned int major;     /* ENV_MAJOR, fixed */
};

extern struct env_module env_mod;

#ifdef __cplusplus
}
#endif

#endif /* ENV_MODULE_H */
