/*
 * The image commands of envt (the guest helper, envt.c): an environment
 * copy as the module stores it, encoded and decoded on its own, so that
 * the scenarios can put copies on the flash and read them back without
 * the module:
 *
 *   envt mkimg OUT SEQ [-c] [ENTRY...]   write a 16 KiB copy: CRC-32 (LE) of
 *                                        bytes 5.., sequence byte SEQ, the
 *                                        entries (escapes of unescape.h),
 *                                        zeros; -c stores a wrong CRC
 *   envt show FILE [OFFSET]              decode a copy (at OFFSET)
 *   envt crc FILE [OFFSET]               computed and stored CRC, %08X
 *   envt crcfill BYTE LEN                CRC-32 of LEN bytes of value BYTE
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "envt.h"
#include "unescape.h"

#define IMG 16384
#define HDR 5

static uint32_t crc_table[256];

void print_escaped(const unsigned char *p, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		unsigned char c = p[i];
		if (c == '\n')
			fputs("\\n", stdout);
		else if (c == '\\')
			fputs("\\\\", stdout);
		else if (c >= 0x20 && c < 0x7f)
			putchar(c);
		else
			printf("\\x%02x", c);
	}
}

static void crc_init(void)
{
	for (uint32_t n = 0; n < 256; n++) {
		uint32_t c = n;
		for (int k = 0; k < 8; k++)
			c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
		crc_table[n] = c;
	}
}

static uint32_t crc32_buf(const unsigned char *p, size_t n)
{
	uint32_t c = 0xFFFFFFFFu;

	if (!crc_table[1])
		crc_init();
	while (n--)
		c = crc_table[(c ^ *p++) & 0xFF] ^ (c >> 8);
	return ~c;
}

static unsigned char *read_image(const char *file, long off)
{
	static unsigned char img[IMG];
	int fd = open(file, O_RDONLY);
	if (fd < 0 || pread(fd, img, IMG, off) != IMG) {
		perror(file);
		exit(2);
	}
	close(fd);
	return img;
}

int cmd_mkimg(int argc, char **argv)
{
	static unsigned char img[IMG];
	int badcrc = 0, i = 2;
	size_t pos = HDR;
	if (argc < 2)
		return 2;
	const char *out = argv[0];
	img[4] = (unsigned char)strtoul(argv[1], NULL, 0);
	if (i < argc && !strcmp(argv[i], "-c")) {
		badcrc = 1;
		i++;
	}
	for (; i < argc; i++) {
		size_t n = unescape(argv[i]);
		if (pos + n + 2 > IMG) {
			fprintf(stderr, "mkimg: entries do not fit\n");
			return 2;
		}
		memcpy(img + pos, argv[i], n);
		pos += n + 1;
	}
	uint32_t c = crc32_buf(img + HDR, IMG - HDR) ^ (badcrc ? 0x1u : 0);
	img[0] = c & 0xFF;
	img[1] = (c >> 8) & 0xFF;
	img[2] = (c >> 16) & 0xFF;
	img[3] = c >> 24;
	int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0 || write(fd, img, IMG) != IMG) {
		perror(out);
		return 2;
	}
	close(fd);
	return 0;
}

static uint32_t stored_crc(const unsigned char *img)
{
	return img[0] | (uint32_t)img[1] << 8 | (uint32_t)img[2] << 16 |
	       (uint32_t)img[3] << 24;
}

int cmd_show(int argc, char **argv)
{
	if (argc < 1)
		return 2;
	const unsigned char *img = read_image(argv[0], argc > 1 ? strtol(argv[1], NULL, 0) : 0);
	const unsigned char *d = img + HDR;
	size_t n = IMG - HDR, o = 0;
	int ok = stored_crc(img) == crc32_buf(d, n);
	printf("crc=%s seq=%u", ok ? "ok" : "bad", img[4]);
	/* Entries up to the end mark. */
	size_t start = 0;
	int count = 0;
	while (o < n && d[o]) {
		while (o < n && d[o])
			o++;
		count++;
		o++;
		if (o < n && !d[o])
			break;
	}
	int tailzero = 1;
	for (size_t k = o; k < n; k++)
		if (d[k])
			tailzero = 0;
	printf(" entries=%d tail=%s\n", count, tailzero ? "zero" : "dirty");
	o = start;
	for (int k = 0; k < count; k++) {
		size_t e = o;
		while (e < n && d[e])
			e++;
		putchar(' ');
		print_escaped(d + o, e - o);
		putchar('\n');
		o = e + 1;
	}
	return 0;
}

int cmd_crc(int argc, char **argv)
{
	if (argc < 1)
		return 2;
	const unsigned char *img = read_image(argv[0], argc > 1 ? strtol(argv[1], NULL, 0) : 0);
	printf("calc %08X device %08X\n", crc32_buf(img + HDR, IMG - HDR), stored_crc(img));
	return 0;
}

int cmd_crcfill(int argc, char **argv)
{
	if (argc < 2)
		return 2;
	size_t n = strtoul(argv[1], NULL, 0);
	unsigned char *b = malloc(n + 1);
	memset(b, (int)strtoul(argv[0], NULL, 0), n);
	printf("%08X\n", crc32_buf(b, n));
	return 0;
}

