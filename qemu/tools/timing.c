/*
 * timing.c - envt's timed commands: the module's load and save beside the
 * flash's own operations on the same blocks, timed in pairs side by side
 * (CLOCK_MONOTONIC), the order inside a pair alternating, one untimed pair
 * first (caches, the emulator's translated code).
 *
 *   envt timeload REPS LISTDEV MTDDEV CHOSEN
 *       (a) open LISTDEV, read it to its end, close: the load of a first
 *           open and the listing, as cat does it;
 *       (b) open MTDDEV; for every erase block MEMGETBADBLOCK and, for a
 *           good one, one read of the 16 KiB at its start; the 16 KiB of
 *           block CHOSEN read once more; close: what the load reads, read
 *           through mtdchar.
 *       Prints "pair MODULE OPEN FLASH" per pair (ns; OPEN is the open of
 *       (a) alone) and last
 *       "load module=NS open=NS flash=NS ratio=R pairs=N blocks=N good=N":
 *       the medians, R the median of the pairs' MODULE/FLASH.
 *
 *   envt timesave REPS SETDEV LISTDEV MTDDEV BLOCK NAME
 *       (a) open SETDEV (untimed: that open loads), write one line
 *           "NAME=VALUE\n" with a value fresh to every save, timed alone,
 *           close; then the whole list read from LISTDEV must be the list
 *           before the save with every line of NAME dropped and the new
 *           one at its end;
 *       (b) read the 16 KiB at the start of BLOCK (untimed), then
 *           MEMERASE that block and write the same 16 KiB back, timed:
 *           the flash's own erase and write of one copy.  The block keeps
 *           what it held, so the module's next load sees the same flash.
 *       Prints "pair MODULE FLASH" per pair and last
 *       "save module=NS flash=NS ratio=R pairs=N".
 *
 * A call that fails prints "error WHAT = -ENAME" (a list that differs:
 * "error list" and both lists, escaped) and the command exits 1.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>

#include "envt.h"

#define COPY_SIZE 16384
#define LIST_MAX (64 * 1024)
#define MAX_REPS 1000

static unsigned char copy_buf[COPY_SIZE];

static int64_t now_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static int fail(const char *what)
{
	printf("error %s = -%s\n", what, strerror(errno));
	fflush(stdout);
	return 1;
}

static int cmp_i64(const void *a, const void *b)
{
	int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;

	return x < y ? -1 : x > y;
}

static int cmp_dbl(const void *a, const void *b)
{
	double x = *(const double *)a, y = *(const double *)b;

	return x < y ? -1 : x > y;
}

/* Median of n values (sorts them); the mean of the middle two for even n. */
static int64_t median_i64(int64_t *v, int n)
{
	qsort(v, (size_t)n, sizeof(*v), cmp_i64);
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

static double median_dbl(double *v, int n)
{
	qsort(v, (size_t)n, sizeof(*v), cmp_dbl);
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

static int parse_reps(const char *s)
{
	int n = atoi(s);

	if (n < 1 || n > MAX_REPS) {
		fprintf(stderr, "envt: REPS must be 1 to %d\n", MAX_REPS);
		exit(2);
	}
	return n;
}

static int mtd_geometry(const char *dev, struct mtd_info_user *mi)
{
	int fd = open(dev, O_RDONLY | O_CLOEXEC);

	if (fd < 0)
		return -1;
	int r = ioctl(fd, MEMGETINFO, mi);
	close(fd);
	return r;
}

/* The whole text of LISTDEV into buf (NUL-terminated); its length or -1. */
static ssize_t read_list(const char *dev, char *buf, size_t cap)
{
	size_t n = 0;
	int fd = open(dev, O_RDONLY | O_CLOEXEC);

	if (fd < 0)
		return -1;
	for (;;) {
		ssize_t r = read(fd, buf + n, cap - 1 - n);
		if (r < 0) {
			int e = errno;
			close(fd);
			errno = e;
			return -1;
		}
		if (r == 0)
			break;
		n += (size_t)r;
		if (n == cap - 1)
			break;
	}
	close(fd);
	buf[n] = '\0';
	return (ssize_t)n;
}

/* (a) of timeload: *open_ns gets the open alone. */
static int64_t module_load(const char *dev, int64_t *open_ns, int *err)
{
	static char list[LIST_MAX];
	int64_t t0 = now_ns();
	int fd = open(dev, O_RDONLY | O_CLOEXEC);

	*open_ns = now_ns() - t0;
	if (fd < 0) {
		*err = 1;
		return 0;
	}
	for (;;) {
		ssize_t r = read(fd, list, sizeof(list));
		if (r < 0) {
			*err = 2;
			break;
		}
		if (r == 0)
			break;
	}
	close(fd);
	return now_ns() - t0;
}

/* (b) of timeload: returns the time, or -1 with errno (a read that failed
 * or came back short, an ioctl that failed). */
static int64_t flash_load(const char *dev, const struct mtd_info_user *mi, int chosen, int *good)
{
	int64_t t0 = now_ns();
	int fd = open(dev, O_RDONLY | O_CLOEXEC);
	int nblocks = (int)(mi->size / mi->erasesize);

	if (fd < 0)
		return -1;
	*good = 0;
	for (int b = 0; b < nblocks; b++) {
		loff_t ofs = (loff_t)b * mi->erasesize;
		int bad = ioctl(fd, MEMGETBADBLOCK, &ofs);
		if (bad < 0 && errno != EOPNOTSUPP)
			goto fail;
		if (bad > 0)
			continue;
		(*good)++;
		if (pread(fd, copy_buf, COPY_SIZE, ofs) != COPY_SIZE)
			goto fail;
	}
	if (pread(fd, copy_buf, COPY_SIZE, (off_t)chosen * mi->erasesize) != COPY_SIZE)
		goto fail;
	close(fd);
	return now_ns() - t0;
fail:;
	int e = errno ? errno : EIO;
	close(fd);
	errno = e;
	return -1;
}

int cmd_timeload(int argc, char **argv)
{
	if (argc != 4) {
		fprintf(stderr, "usage: envt timeload REPS LISTDEV MTDDEV CHOSEN\n");
		return 2;
	}
	int reps = parse_reps(argv[0]), chosen = atoi(argv[3]), good = 0;
	const char *list = argv[1], *mtd = argv[2];
	struct mtd_info_user mi;
	static int64_t mod[MAX_REPS], opn[MAX_REPS], fl[MAX_REPS];
	static double ratio[MAX_REPS];

	if (mtd_geometry(mtd, &mi) < 0 || mi.erasesize == 0)
		return fail("MEMGETINFO");
	for (int r = -1; r < reps; r++) {
		int64_t m = 0, o = 0, f = 0;
		int err = 0;
		for (int k = 0; k < 2; k++) {
			/* even pairs: module first; odd pairs: flash first */
			if ((k == 0) == (r % 2 == 0 || r < 0)) {
				m = module_load(list, &o, &err);
				if (err) {
					errno = errno ? errno : EIO;
					return fail(err == 1 ? "open" : "read");
				}
			} else {
				f = flash_load(mtd, &mi, chosen, &good);
				if (f < 0)
					return fail("mtdchar read");
			}
		}
		if (r < 0)
			continue;
		printf("pair %lld %lld %lld\n", (long long)m, (long long)o, (long long)f);
		mod[r] = m;
		opn[r] = o;
		fl[r] = f;
		ratio[r] = (double)m / (double)f;
	}
	int64_t fm = median_i64(fl, reps);
	printf("load module=%lld open=%lld flash=%lld ratio=%.3f pairs=%d blocks=%u good=%d\n",
	       (long long)median_i64(mod, reps), (long long)median_i64(opn, reps), (long long)fm,
	       median_dbl(ratio, reps), reps, mi.size / mi.erasesize, good);
	return 0;
}

/* The list expected after setting `line` (NAME=VALUE, no newline): `before`
 * without any line of the name, the new line at its end. */
static void expected_list(const char *before, const char *name, const char *line, char *out,
			  size_t cap)
{
	size_t klen = strlen(name), n = 0;
	const char *p = before;

	while (*p) {
		const char *nl = strchr(p, '\n');
		size_t len = nl ? (size_t)(nl - p) + 1 : strlen(p);
		if (!(len > klen && !strncmp(p, name, klen) && p[klen] == '=') && n + len < cap) {
			memcpy(out + n, p, len);
			n += len;
		}
		p += len;
	}
	n += (size_t)snprintf(out + n, cap - n, "%s\n", line);
	out[n < cap ? n : cap - 1] = '\0';
}

static int64_t module_save(const char *dev, const char *line, int *err)
{
	char text[256];
	int len = snprintf(text, sizeof(text), "%s\n", line);
	int fd = open(dev, O_WRONLY | O_CLOEXEC);

	if (fd < 0) {
		*err = 1;
		return 0;
	}
	int64_t t0 = now_ns();
	ssize_t w = write(fd, text, (size_t)len);
	int64_t t = now_ns() - t0;
	int e = errno;
	close(fd);
	if (w != len) {
		errno = w < 0 ? e : EIO;
		*err = 2;
	}
	return t;
}

static int64_t flash_save(const char *dev, const struct mtd_info_user *mi, int block)
{
	int fd = open(dev, O_RDWR | O_CLOEXEC);
	off_t ofs = (off_t)block * mi->erasesize;
	struct erase_info_user ei = { (uint32_t)ofs, mi->erasesize };

	if (fd < 0)
		return -1;
	if (pread(fd, copy_buf, COPY_SIZE, ofs) != COPY_SIZE)
		goto fail;
	int64_t t0 = now_ns();
	if (ioctl(fd, MEMERASE, &ei) < 0)
		goto fail;
	if (pwrite(fd, copy_buf, COPY_SIZE, ofs) != COPY_SIZE)
		goto fail;
	int64_t t = now_ns() - t0;
	close(fd);
	return t;
fail:;
	int e = errno ? errno : EIO;
	close(fd);
	errno = e;
	return -1;
}

int cmd_timesave(int argc, char **argv)
{
	if (argc != 6) {
		fprintf(stderr, "usage: envt timesave REPS SETDEV LISTDEV MTDDEV BLOCK NAME\n");
		return 2;
	}
	int reps = parse_reps(argv[0]), block = atoi(argv[4]);
	const char *set = argv[1], *list = argv[2], *mtd = argv[3], *name = argv[5];
	struct mtd_info_user mi;
	static int64_t mod[MAX_REPS], fl[MAX_REPS];
	static double ratio[MAX_REPS];
	static char before[LIST_MAX], after[LIST_MAX], want[LIST_MAX];
	char line[128];

	if (strlen(name) > 64 || strchr(name, '=')) {
		fprintf(stderr, "envt: NAME must be a name of at most 64 bytes\n");
		return 2;
	}
	if (mtd_geometry(mtd, &mi) < 0 || mi.erasesize == 0)
		return fail("MEMGETINFO");
	if (read_list(list, before, sizeof(before)) < 0)
		return fail("list read");
	for (int r = -1; r < reps; r++) {
		int64_t m = 0, f = 0;
		for (int k = 0; k < 2; k++) {
			if ((k == 0) == (r % 2 == 0 || r < 0)) {
				int err = 0;
				/* A value no earlier save of this run gave. */
				snprintf(line, sizeof(line), "%s=%d-%lld", name, r + 1, (long long)now_ns());
				m = module_save(set, line, &err);
				if (err)
					return fail(err == 1 ? "open of the set node" : "save");
				if (read_list(list, after, sizeof(after)) < 0)
					return fail("list read");
				expected_list(before, name, line, want, sizeof(want));
				if (strcmp(want, after)) {
					printf("error list after save %d\nexpected:\n", r + 1);
					print_escaped((const unsigned char *)want, strlen(want));
					printf("\nactual:\n");
					print_escaped((const unsigned char *)after, strlen(after));
					printf("\n");
					return 1;
				}
				memcpy(before, after, sizeof(before));
			} else {
				f = flash_save(mtd, &mi, block);
				if (f < 0)
					return fail("erase and write");
			}
		}
		if (r < 0)
			continue;
		printf("pair %lld %lld\n", (long long)m, (long long)f);
		mod[r] = m;
		fl[r] = f;
		ratio[r] = (double)m / (double)f;
	}
	int64_t fm = median_i64(fl, reps);
	printf("save module=%lld flash=%lld ratio=%.3f pairs=%d\n", (long long)median_i64(mod, reps),
	       (long long)fm, median_dbl(ratio, reps), reps);
	return 0;
}
