/* SPDX-License-Identifier: GPL-2.0 */
/*
 * env_nvmem.h - the environment as an nvmem device (env_nvmem.c).
 *
 * Called by the module's entry points in env_linux.c only: register once
 * after env_init() succeeded, unregister once before env_exit().
 */
#ifndef ENV_NVMEM_H
#define ENV_NVMEM_H

/*
 * Registers the nvmem device "env" with the cells that the cells=
 * parameter names or, without it, the child nodes of the device tree's
 * "env,environment" node; reads nothing from flash.  Cannot fail the
 * module: when the parameter or a node does not parse or the kernel
 * refuses the device, it logs why and the module goes on without nvmem
 * (the character device and the exported calls do not need it).  Without
 * CONFIG_NVMEM it does nothing.
 */
void env_nvmem_register(void);

/*
 * Gives back what env_nvmem_register() took; nothing when it took
 * nothing.  No nvmem read or write runs once it returns.
 */
void env_nvmem_unregister(void);

#endif /* ENV_NVMEM_H */
