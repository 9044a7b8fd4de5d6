/*
 * exports.h - the calls other kernel code makes (exported by the backend).
 *
 * Each call is one open of record 0 through a minor (1 to read, 2 to
 * write), some work, and one release, as a user of the device node would
 * do.  The table lock is taken only inside that open and release; the work
 * between them runs under the held record (open_count) alone.  So a kernel
 * caller and user space exclude each other: whoever comes second is
 * refused at once (an open of any minor gets -EBUSY, the calls here -1),
 * never queued.  The caller holds no lock of the module; every call may
 * sleep (allocation, flash).  Nothing a call allocates outlives it.
 */
#ifndef ENV_EXPORTS_H
#define ENV_EXPORTS_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The whole list as text, one "name=value\n" per variable, into `buf`:
 * at most `len` bytes (and at most the data area's size), with no NUL
 * added.  Returns the number of bytes written; -ENV_EINVAL (22) for a
 * negative `len`, `buf` untouched; -1 when the open fails (busy, no valid
 * copy, a failed read, no memory).
 */
int ReadEnv(char *buf, int len);

/*
 * The value of `name` (NUL-terminated) into `value`, NUL-terminated, when
 * it fits in `size` bytes; otherwise, or when there is no such variable,
 * `value` is the empty string.  0 in these cases; -1 when the open fails
 * (`value` empty); -ENV_EINVAL for `size` 0, nothing written.
 */
int ReadEnvVar(const char *name, char *value, unsigned int size);

/*
 * Sets (or, with an empty value, deletes) one variable from `text`
 * ("name=value", NUL-terminated) and saves: set_env() and then, if that
 * succeeded, save_env(), both under the held record without the table
 * lock (unlike env_write(), which holds it throughout).  0 when saved;
 * -1 when the open fails; else set_env()'s error (nothing saved) or
 * save_env()'s result.  Whatever was not saved is gone with the release.
 */
int WriteEnvVar(const char *text);

#ifdef __cplusplus
}
#endif

#endif /* ENV_EXPORTS_H */
