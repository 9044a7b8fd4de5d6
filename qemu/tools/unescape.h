/* SPDX-License-Identifier: GPL-2.0 */
/*
 * unescape - the escapes of the QEMU suite's guest tools, one dialect for
 * all of them: the guest helper (envt.c, user space) and the test client
 * module (qemu/client/env_client.c, kernel), so that a scenario writes the
 * same text whichever it drives.
 *
 *   \n  newline        \t  tab           \s  blank
 *   \0  NUL byte       \\  backslash     \xH, \xHH  the byte of 1-2 hex digits
 *
 * Any other backslash (one before another letter, a lone one at the end,
 * \x without a hex digit) stays as written, backslash included.  The text
 * is decoded in place and stays NUL-terminated; the length returned counts
 * decoded NUL bytes, so a caller that takes a C string sees the text up to
 * the first \0.
 *
 * Plain C with no library call, for both sides: include it after
 * <linux/types.h> (kernel) or <stddef.h> (user space).
 */
#ifndef ENV_QEMU_UNESCAPE_H
#define ENV_QEMU_UNESCAPE_H

static inline int unescape_hex(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

static inline size_t unescape(char *s)
{
	char *o = s, *i = s;

	while (*i) {
		int d, v;

		if (*i != '\\' || !i[1]) {
			*o++ = *i++;
			continue;
		}
		switch (i[1]) {
		case 'n': *o++ = '\n'; i += 2; continue;
		case 't': *o++ = '\t'; i += 2; continue;
		case 's': *o++ = ' '; i += 2; continue;
		case '0': *o++ = '\0'; i += 2; continue;
		case '\\': *o++ = '\\'; i += 2; continue;
		case 'x':
			d = unescape_hex(i[2]);
			if (d < 0)
				break;
			v = d;
			i += 3;
			d = unescape_hex(*i);
			if (d >= 0) {
				v = v * 16 + d;
				i++;
			}
			*o++ = (char)v;
			continue;
		}
		*o++ = *i++;
		*o++ = *i++;
	}
	*o = 0;
	return (size_t)(o - s);
}

#endif
