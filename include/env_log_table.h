/*
 * env_log_table.h - every message the module prints, one row each.
 *
 * A row is a macro ENV_MSG_<NAME> that stands for three fields:
 *
 *	routine, level, format
 *
 * The routine is the name printed before the message ("routine: "), one of
 * the ENV_FN_ names below, so that renaming a function in the code never
 * changes the log.  The level is the debug_level from which the message
 * shows.  The format is the message text with its conversions, exactly as
 * it is printed.
 *
 * Call sites name their row and pass the arguments only:
 *
 *	ENV_DBG(ENV_MSG_SKIP_BAD, block);
 *
 * (env_log.h).  The two rows of routine ENV_FN_NONE are written without a
 * routine prefix through ENV_PRINT: the list dump, whose caller tests the
 * level once for the whole dump, and the single-line writer's trace, whose
 * level ENV_LEVEL_ALWAYS means it shows whatever debug_level is, -1 and
 * below included.
 *
 * A new message is one row here plus its call site.  tests/log_table.py
 * checks that every line the unit suites and the kernel scenarios print or
 * expect is a row, and that every row is printed by some test; keep one row
 * per line, with its format as one string literal.
 *
 * One text may stand in two rows (the load's and the read-back's failed
 * read, open's and release's trace): the routine or the level tells them
 * apart.  One row may have several call sites.
 */
#ifndef ENV_LOG_TABLE_H
#define ENV_LOG_TABLE_H

/* Routine names as the log shows them. */
#define ENV_FN_NONE       ""
#define ENV_FN_CRC32      "crc32"
#define ENV_FN_READ_ENV   "read_env"
#define ENV_FN_SAVE_ENV   "save_env"
#define ENV_FN_SET_ENV    "set_env"
#define ENV_FN_ENV_OPEN   "env_open"
#define ENV_FN_ENV_CLOSE  "env_close"
#define ENV_FN_ENV_READ   "env_read"
#define ENV_FN_ENV_WRITE  "env_write"
#define ENV_FN_READ_ENV_X "ReadEnv"
#define ENV_FN_ENV_INIT   "env_init"

/* The level of a message printed whatever debug_level is. */
#define ENV_LEVEL_ALWAYS (-2147483647 - 1)

/*      row                       routine            level             format */

/* The CRC-32 of a data area (store/crc32.cpp, store/block.cpp). */
#define ENV_MSG_CRC_INITIAL       ENV_FN_CRC32,      2,                "initial crc 0x%08x buf %p len %u\n"

/* Loading: the scan of every block and the choice (store/load.cpp, store/block.cpp). */
#define ENV_MSG_LOAD_BLK          ENV_FN_READ_ENV,   2,                "blk %d\n"
#define ENV_MSG_LOAD_SKIP_BAD     ENV_FN_READ_ENV,   1,                "skipping bad block %d\n"
#define ENV_MSG_LOAD_NOT_BAD      ENV_FN_READ_ENV,   2,                "blk %d not bad\n"
#define ENV_MSG_LOAD_READ_FAILED  ENV_FN_READ_ENV,   1,                "failed to read env blk %d err %d\n"
#define ENV_MSG_LOAD_READ_OK      ENV_FN_READ_ENV,   2,                "blk %d read OK, retlen %d erasesize %u\n"
#define ENV_MSG_LOAD_CRC_MISMATCH ENV_FN_READ_ENV,   0,                "blk %d CRC MISMATCH calc: %08X device: %08X\n"
#define ENV_MSG_LOAD_CRC_OK       ENV_FN_READ_ENV,   2,                "blk %d CRC OK\n"
#define ENV_MSG_LOAD_ECC_INTACT   ENV_FN_READ_ENV,   0,                "blk %d read failed err %d, but its CRC is OK: copy taken\n"
#define ENV_MSG_LOAD_SEQ          ENV_FN_READ_ENV,   1,                "blk %d seq 0x%02x\n"
#define ENV_MSG_LOAD_NONE         ENV_FN_READ_ENV,   0,                "couldn't determine environment block\n"
#define ENV_MSG_LOAD_SELECTED_SEQ ENV_FN_READ_ENV,   1,                "selected blk %d seq 0x%02x\n"
#define ENV_MSG_LOAD_REREAD_FAILED ENV_FN_READ_ENV,  0,                "failed to read env block %d err %d\n"
#define ENV_MSG_LOAD_SELECTED     ENV_FN_READ_ENV,   1,                "selected block %d\n"

/* Saving: sealing, the ring, erase and write, the read-back at level 3
 * (store/save.cpp, store/ring.cpp).  The ring's lines carry save_env too:
 * choosing the block is a step of the save, and the log names the save. */
#define ENV_MSG_SAVE_NEW_CRC      ENV_FN_SAVE_ENV,   2,                "new CRC = %08X\n"
#define ENV_MSG_SAVE_NO_GOOD_BLOCK ENV_FN_SAVE_ENV,  0,                "could not find good block\n"
#define ENV_MSG_SAVE_REVISED_CRC  ENV_FN_SAVE_ENV,   2,                "revised CRC = 0x%08X\n"
#define ENV_MSG_SAVE_TO_BLOCK     ENV_FN_SAVE_ENV,   1,                "saving environment to block %d ...\n"
#define ENV_MSG_SAVE_ERASE_FAILED ENV_FN_SAVE_ENV,   0,                "erase of block %d failed, err %d\n"
#define ENV_MSG_SAVE_WRITE_FAILED ENV_FN_SAVE_ENV,   0,                "write to block %d failed, err %d\n"
#define ENV_MSG_SAVE_SHORT_WRITE  ENV_FN_SAVE_ENV,   0,                "MTD reported %d bytes written\n"
#define ENV_MSG_SAVE_CHECK_READ_FAILED ENV_FN_SAVE_ENV, 0,             "failed to read env blk %d err %d\n"
#define ENV_MSG_SAVE_CHECK_CRC    ENV_FN_SAVE_ENV,   0,                "dev_crc 0x%08X calc_crc 0x%08X\n"
#define ENV_MSG_SAVE_CHECK_MISMATCH ENV_FN_SAVE_ENV, 0,                "mismatch at offset %d 0x%02X 0x%02X\n"
#define ENV_MSG_SAVE_ERASE_UNREADABLE ENV_FN_SAVE_ENV, 1,              "erasing unreadable block %d\n"
#define ENV_MSG_SAVE_LEFT_UNUSED  ENV_FN_SAVE_ENV,   0,                "block %d cannot be read even after its erase: left unused\n"
#define ENV_MSG_SAVE_ERASE_STALE  ENV_FN_SAVE_ENV,   1,                "erasing stale copy in block %d\n"
#define ENV_MSG_SAVE_NOT_LOADED_COPY ENV_FN_SAVE_ENV, 0,               "block %d is now the copy a load chooses, not the one loaded: nothing saved, open again\n"
#define ENV_MSG_SAVE_STALE_STUCK  ENV_FN_SAVE_ENV,   0,                "cannot save: stale copy in block %d could not be erased\n"
#define ENV_MSG_SAVE_TOO_MANY_UNREAD ENV_FN_SAVE_ENV, 0,               "cannot save: more than %d blocks could not be read\n"
#define ENV_MSG_SAVE_UNREAD_NEWER ENV_FN_SAVE_ENV,   0,                "cannot save: block %d could not be read and may hold a newer copy\n"
/* Every block known and none may take the copy: no test reaches it (the
 * ring's model check finds no such state); tests/log_table.py lists it. */
#define ENV_MSG_SAVE_NO_ROOM      ENV_FN_SAVE_ENV,   0,                "cannot save: no block can take the copy\n"

/* The editor (editing/set.cpp). */
#define ENV_MSG_SET_EMPTY         ENV_FN_SET_ENV,    2,                "set_env: empty string\n"
#define ENV_MSG_SET_TEXT          ENV_FN_SET_ENV,    1,                "set_env: %s\n"
#define ENV_MSG_SET_BAD_FORMAT    ENV_FN_SET_ENV,    0,                "bad environment format\n"
#define ENV_MSG_SET_VALUE_CHAR    ENV_FN_SET_ENV,    2,                "value char = 0x%x\n"
#define ENV_MSG_SET_SEARCHING     ENV_FN_SET_ENV,    2,                "searching for %s\n"
#define ENV_MSG_SET_NOT_FOUND     ENV_FN_SET_ENV,    2,                "%s not found\n"
#define ENV_MSG_SET_FOUND         ENV_FN_SET_ENV,    2,                "found %s\n"
#define ENV_MSG_SET_NO_ROOM       ENV_FN_SET_ENV,    0,                "no room for %s\n"
#define ENV_MSG_SET_COPYING       ENV_FN_SET_ENV,    2,                "copying %p --> %p\n"
#define ENV_MSG_SET_COPY_END      ENV_FN_SET_ENV,    2,                "copy finished at dst %p\n"
#define ENV_MSG_SET_APPENDING     ENV_FN_SET_ENV,    2,                "appending %s at %p\n"
#define ENV_MSG_SET_DUMP_BYTE     ENV_FN_NONE,       2,                "%c"

/* Open and release (device/device.cpp). */
#define ENV_MSG_OPEN_TRACE        ENV_FN_ENV_OPEN,   2,                "(%p,%p) minor=%d\n"
#define ENV_MSG_OPEN_RAW          ENV_FN_ENV_OPEN,   0,                "raw access no longer supported through this device - use mtdchar\n"
#define ENV_MSG_OPEN_NO_WRITE     ENV_FN_ENV_OPEN,   0,                "minor=%d not available for write\n"
#define ENV_MSG_OPEN_NO_READ      ENV_FN_ENV_OPEN,   0,                "minor=%d not available for read\n"
#define ENV_MSG_CLOSE_TRACE       ENV_FN_ENV_CLOSE,  1,                "(%p,%p) minor=%d\n"

/* Reading the text (device/read.cpp). */
#define ENV_MSG_READ_TRACE        ENV_FN_ENV_READ,   1,                "len=%d, offset=%lld\n"
#define ENV_MSG_READ_EOF          ENV_FN_ENV_READ,   2,                "EOF\n"

/* Writing lines (device/write.cpp). */
#define ENV_MSG_WRITE_TRACE       ENV_FN_ENV_WRITE,  1,                "write: len=%d, offset=%lld\n"
#define ENV_MSG_WRITE_SINGLE      ENV_FN_NONE,       ENV_LEVEL_ALWAYS, "write single len %d, buf %p, buflen %d\n"
#define ENV_MSG_WRITE_HANDLED     ENV_FN_ENV_WRITE,  0,                "line already handled, reopen to set another\n"
#define ENV_MSG_WRITE_LINE_LONG   ENV_FN_ENV_WRITE,  0,                "line longer than %d bytes\n"
#define ENV_MSG_WRITE_OVER_LIMIT  ENV_FN_ENV_WRITE,  0,                "write of %lu bytes is over the %d-byte limit\n"

/* The exported calls (exports/exports.cpp). */
#define ENV_MSG_EXPORT_EOF        ENV_FN_READ_ENV_X, 2,                "%d read: EOF\n"

/* Start-up (lifecycle/lifecycle.cpp). */
#define ENV_MSG_INIT_NO_MTD_ARG   ENV_FN_ENV_INIT,   0,                "mtd= names no flash device\n"
#define ENV_MSG_INIT_NO_MTD_NUM   ENV_FN_ENV_INIT,   0,                "mtd=%s: no such MTD device number\n"
#define ENV_MSG_INIT_NO_MTD_NAME  ENV_FN_ENV_INIT,   0,                "no MTD device named \"%s\"\n"
#define ENV_MSG_INIT_MTD_NAME_TWICE ENV_FN_ENV_INIT, 0,                "%d MTD devices are named \"%s\": choose one by number (mtd=N)\n"
#define ENV_MSG_INIT_ERASE_SMALL  ENV_FN_ENV_INIT,   0,                "mtd%d erase size 0x%x is smaller than the 0x%x-byte environment\n"
#define ENV_MSG_INIT_TOO_LARGE    ENV_FN_ENV_INIT,   0,                "mtd%d is 4 GiB or larger\n"
#define ENV_MSG_INIT_GET_FAILED   ENV_FN_ENV_INIT,   0,                "failed to get MTD device %d\n"
#define ENV_MSG_INIT_GOT_MTD      ENV_FN_ENV_INIT,   1,                "got mtd%d %s size 0x%x erase 0x%x\n"
#define ENV_MSG_INIT_BLOCKS       ENV_FN_ENV_INIT,   1,                "environment uses %d blocks\n"
#define ENV_MSG_INIT_RESERVE_FAILED ENV_FN_ENV_INIT, 0,                "failed to reserve major %d\n"
#define ENV_MSG_INIT_MAJOR        ENV_FN_ENV_INIT,   1,                "The major device number is %d.\n"
#define ENV_MSG_INIT_NODES_FAILED ENV_FN_ENV_INIT,   0,                "failed to create the device nodes, err %d\n"
#define ENV_MSG_INIT_REGISTER_FAILED ENV_FN_ENV_INIT, 0,               "failed to register major %d\n"

/* The nvmem device "env" (platform/linux/env_nvmem.c): why the module
 * loads without it. */
#define ENV_FN_ENV_NVMEM  "env_nvmem"
#define ENV_MSG_NVMEM_BAD_CELL    ENV_FN_ENV_NVMEM,  0,                "cells=: \"%s\": %s; loaded without nvmem\n"
#define ENV_MSG_NVMEM_BAD_NODE    ENV_FN_ENV_NVMEM,  0,                "device tree: \"%s\": %s; loaded without nvmem\n"
#define ENV_MSG_NVMEM_NODE_UNUSED ENV_FN_ENV_NVMEM,  1,                "device tree: \"%s\" not used: cells= given\n"
#define ENV_MSG_NVMEM_REGISTER_FAILED ENV_FN_ENV_NVMEM, 0,             "nvmem device not registered, err %d; loaded without nvmem\n"

/* The fields of a row: ENV_MSG_LEVEL(ENV_MSG_SET_DUMP_BYTE) is 2. */
#define ENV_MSG_ROUTINE(...) ENV_MSG_ROUTINE_(__VA_ARGS__)
#define ENV_MSG_ROUTINE_(routine, level, format) routine
#define ENV_MSG_LEVEL(...) ENV_MSG_LEVEL_(__VA_ARGS__)
#define ENV_MSG_LEVEL_(routine, level, format) (level)
#define ENV_MSG_FORMAT(...) ENV_MSG_FORMAT_(__VA_ARGS__)
#define ENV_MSG_FORMAT_(routine, level, format) format

#endif /* ENV_LOG_TABLE_H */
