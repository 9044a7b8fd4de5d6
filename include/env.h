/*
 * env.h - the whole module: every layer's header and the module record.
 *
 * For the lifecycle layer, the backends and the programs that drive the
 * module (tests, benchmarks, fuzzers, the host tool).  Module code below
 * lifecycle includes only the headers of the layers it stands on:
 *
 *   store/store.h        on the seam          (the image, CRC, ring)
 *   editing/editing.h    on nothing           (the entry list)
 *   device/device.h      on store, editing    (records, file operations)
 *   exports/exports.h    on device            (the exported calls)
 *   lifecycle/lifecycle.h on all              (start-up, shut-down)
 *
 * with include/env_image.h (the layout), include/env_log.h (ENV_DBG) and
 * include/env_module.h (the module record) shared.
 */
#ifndef ENV_H
#define ENV_H

#include "../platform/env_platform.h"
#include "env_image.h"
#include "env_log.h"
#include "../store/store.h"
#include "../editing/editing.h"
#include "../device/device.h"
#include "env_module.h"
#include "../exports/exports.h"
#include "../lifecycle/lifecycle.h"

#endif /* ENV_H */
