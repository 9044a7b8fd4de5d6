/*
 * editing.h - the entry list inside a data area: the editor and the two
 * read-only walks.
 *
 * Every call works on one data area of ENV_DATA_SIZE bytes (the caller's,
 * usually env_image_data() of a loaded image) and never looks outside it,
 * whatever the area holds.  No call touches the flash, takes a lock or
 * knows whose area it is: the caller keeps others off the area for the
 * call (the device layer holds the record).  None sleeps except set_env(),
 * which allocates.
 */
#ifndef ENV_EDITING_H
#define ENV_EDITING_H

#include "../include/env_platform.h"
#include "../include/env_image.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the listing walk ------------------------------------------------------ */

/*
 * One run of listing output: the `len` bytes at `run` (part or all of one
 * entry, never a NUL; `len` may be 0), then a newline when `newline` is
 * set (the entry's NUL).  Takes them in order and returns how many of the
 * len + newline bytes it took; fewer than all refuses the first byte not
 * taken.  `run` points into the walked area and is only read.
 */
typedef env_u32 (*env_list_out)(void *ctx, const char *run, env_u32 len, int newline);

struct env_list_result {
	env_u32 count;  /* bytes handed over */
	env_u32 offset; /* where a further walk goes on */
	int end;        /* the list's end was reached */
	int refused;    /* the output refused a byte */
};

/*
 * Hands the list out as text, each entry's NUL turned into a newline,
 * starting at offset `start` of `data` and giving at most `room` bytes to
 * `out`, one call per entry (or the part of it that the room and the area
 * leave).  Stops at the list's end (two NULs in a row, or a NUL in the
 * area's last byte), when `room` bytes went out, at the end of the area,
 * or at the first byte `out` refuses (that byte is not counted).  Fills
 * *res; `room` 0 or a start at or past the area's end hands out nothing.
 * Every byte handed over stands for one byte of the area, so the offset
 * is `start` plus the count.  Only reads `data`; may sleep only as `out`
 * does.
 */
void list_env(const char *data, env_u32 start, env_u32 room, env_list_out out,
	      void *ctx, struct env_list_result *res);

/* ---- the lookup -------------------------------------------------------------- */

struct env_find_result {
	int found;
	env_s32 offset;       /* entry offset, or end-mark offset (-1: none) */
	env_s32 value_offset; /* when found: the value, after the "=" */
};

/*
 * Finds the entry "name=..." (matched byte for byte) by walking the list
 * from offset 0.  A run cut off by the end of the area is no entry and
 * ends the walk (offset -1).  `name` is a NUL-terminated string.  Fills
 * *res; only reads `data`.
 */
void find_env(const char *data, const char *name, struct env_find_result *res);

/* ---- the editor ---------------------------------------------------------------- */

/*
 * Applies one assignment "name=value" to the list in `data`: the old
 * entry of that name (if any) goes, the later entries move down keeping
 * their order, and a non-empty value is appended at the end; an empty
 * value deletes.  Every byte from the end of the list to the end of the
 * area is zeroed.  `text` is NUL-terminated and not changed.
 *
 * 0: done; also for an empty text or one starting with a newline, which
 * changes nothing.  -ENV_EINVAL: no "=" ("bad environment format" at
 * level 0).  -ENV_ENOSPC: the new entry, its NUL and the end mark do not
 * fit.  -ENV_ENOMEM: no memory for the search key.  On every failure the
 * area is as it was.  Allocates the search key and frees it before it
 * returns; may sleep.  Logs under "set_env"; at level 2 it also dumps the
 * list after the change.
 */
int set_env(char *data, const char *text);

#ifdef __cplusplus
}
#endif

#endif /* ENV_EDITING_H */
