/*
 * env.h - the whole module: every layer's header and the module record.
 *
 * It gathers every layer, so it stands on top, with the layer that starts
 * them: for lifecycle itself, the backends and the programs that drive the
 * module (tests, benchmarks, fuzzers, the host tool).  Module code below
 * lifecycle includes only the headers of the layers it stands on:
 *
 *   store/store.h        on the seam          (the image, CRC, ring)
 *   editing/editing.h    on nothing           (the entry list)
 *   device/device.h      on store, editing    (records, file operations)
 *   exports/exports.h    on device            (the exported calls)
 *   lifecycle/lifecycle.h on all              (start-up, shut-down)
 *
 * with include/env_image.h (the layout) and include/env_log.h (ENV_DBG)
 * shared by all, and device/env_module.h (the module record) by device
 * and the layers above it.
 */
#ifndef ENV_H
#define ENV_H

#include "../include/env_platform.h"
#include "../include/env_image.h"
#include "../include/env_log.h"
#include "../store/store.h"
#include "../editing/editing.h"
#include "../device/device.h"
#include "../device/env_module.h"
#include "../exports/exports.h"
#include "lifecycle.h"

#endif /* ENV_H */
