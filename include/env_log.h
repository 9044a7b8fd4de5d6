/*
 * env_log.h - the levelled log print ENV_DBG.
 *
 * Every message of the module is a row of env_log_table.h: its routine,
 * its level and its format.  ENV_DBG(row, args) prints a row of level L
 * when debug_level >= L (signed: a negative debug_level silences every
 * such message, level 0 included).  It goes out as two env_printk()
 * writes, "routine: " first and then the message, so the log shows one
 * line.  debug_level is read afresh for every message, as the parameter
 * may change at any moment.
 *
 * Two rows bypass ENV_DBG and print through ENV_PRINT, without the routine
 * prefix:
 *  - ENV_MSG_WRITE_SINGLE, the single-line writer's trace "write single
 *    len %d, buf %p, buflen %d\n", ignores debug_level: it prints on every
 *    write to minor 2 at every level, -1 and below included;
 *  - ENV_MSG_SET_DUMP_BYTE, the editor's list dump ("%c", one write per
 *    byte), follows debug_level like a level-2 message, but the editor
 *    tests the level once for the whole dump.
 * Every other print of the module goes through ENV_DBG.
 *
 * Usable from every layer: it needs only the platform seam, which declares
 * debug_level and env_printk().  Does not sleep.
 */
#ifndef ENV_LOG_H
#define ENV_LOG_H

#include "env_platform.h"
#include "env_log_table.h"

#ifdef __cplusplus
extern "C" {
#endif

/* debug_level as it is now. */
static inline int env_debug_level(void)
{
	return __atomic_load_n(&debug_level, __ATOMIC_RELAXED);
}

/* Prints "name: " when `level` is enabled and says whether it did; the
 * message itself follows as a second write. */
static inline int env_dbg_prefix(int level, const char *name)
{
	if (env_debug_level() < level)
		return 0;
	env_printk("%s: ", name);
	return 1;
}

/* The arguments are evaluated only when the message prints, after the
 * prefix: a call inside them that logs (crc32) shows after "name: ". */
#define ENV_DBG_AS(name, level, ...)                                       \
	do {                                                               \
		if (env_dbg_prefix((level), (name)))                       \
			env_printk(__VA_ARGS__);                           \
	} while (0)

/* A row of the table (env_log_table.h) and its arguments: the message with
 * the row's routine as its prefix, at the row's level. */
#define ENV_DBG(...) ENV_DBG_ROW_(__VA_ARGS__)
#define ENV_DBG_ROW_(routine, level, ...)                                  \
	do {                                                               \
		static_assert(sizeof(routine) > 1, "a row with a routine"); \
		ENV_DBG_AS(routine, level, __VA_ARGS__);                   \
	} while (0)

/* A row of routine ENV_FN_NONE and its arguments: one write, no prefix and
 * no test of debug_level (the caller tests the row's level, if any). */
#define ENV_PRINT(...) ENV_PRINT_ROW_(__VA_ARGS__)
#define ENV_PRINT_ROW_(routine, level, ...)                                \
	do {                                                               \
		static_assert(sizeof(routine) == 1, "a row without routine"); \
		env_printk(__VA_ARGS__);                                   \
	} while (0)

#ifdef __cplusplus
}
#endif

#endif /* ENV_LOG_H */
