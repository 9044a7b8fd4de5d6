/*
 * envt - the guest-side helper of the QEMU suite.  One static binary, no
 * library beyond libc, so that it builds for every architecture the suite
 * boots:
 *
 *   envt mkimg|show|crc|crcfill ...      the copy encoder and decoder
 *                                        (image.c)
 *   envt io PATH MODE [OP...]            open PATH, run OPs, print results
 *   envt insmod FILE [PARAMS]            finit_module, print the result
 *   envt rmmod NAME                      delete_module, print the result
 *   envt erase MTDDEV OFFSET LEN         erase flash (MEMERASE)
 *   envt addpart MTDDEV NAME OFFSET LEN  add a partition NAME of a whole
 *                                        chip (BLKPG_ADD_PARTITION)
 *   envt oobclear MTDDEV ADDR LEN        program LEN zero bytes into the OOB
 *                                        area (MEMWRITEOOB; ADDR = page
 *                                        offset + offset in its OOB)
 *   envt contend SECONDS ID              for SECONDS, open /dev/env0..3 in
 *                                        turn: read minor 1 whole, write
 *                                        sID=N to minor 2, aID=N and bID=N in
 *                                        one write to minor 3; prints each
 *                                        hold "H start end minor" (monotonic
 *                                        ns, from the open's return to the
 *                                        close), each read "R text", each
 *                                        write "W name N result", each failed
 *                                        open other than EBUSY (and ENODEV
 *                                        of minor 0) "E minor error", then
 *                                        "B busy0 busy1 busy2 busy3"
 *   envt timeload|timesave ...           the module's load and save timed
 *                                        beside the flash's own reads,
 *                                        erase and write (timing.c)
 *   envt nth N COMMAND ...               COMMAND with its first system call
 *                                        (the open of io, the load of
 *                                        insmod) armed to fail its N-th
 *                                        allocation (fault injection,
 *                                        /proc/thread-self/fail-nth); N = -1
 *                                        instead marks the task for the
 *                                        duration of the call (make-it-fail,
 *                                        for failslab's task filter)
 *
 * MODE: r, w, rw, or 3 (access mode 3: neither read nor write).
 * OPs:  r:N       read N bytes
 *       rf:N:K    read N bytes into a buffer of which only K are writable
 *       w:TEXT    write TEXT (the escapes of unescape.h: \n \t \s \0 \\
 *                 \xHH)
 *       wf:TEXT:K write TEXT from a buffer of which only K bytes are readable
 *       wfile:F   write the contents of file F in one write
 *       wbig:N    write N bytes (a huge count) from a small buffer
 *       seek:N    lseek to N
 *       sleep:S   sleep S seconds
 *       hold:F    wait until file F exists
 *       lock      take an exclusive flock() on the open file
 *       nth:N     arm the next op to fail its N-th allocation (-1: mark it)
 * Every result prints as "op = value", errors as -ENAME.  An armed call is
 * followed by "fault = injected" or "fault = none" (it made fewer than N
 * allocations that fault injection may fail).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <linux/blkpg.h>

#include "envt.h"
#include "unescape.h"

static const char *errname(int e)
{
	static char other[32];
	switch (e) {
	case EPERM: return "EPERM";
	case ENOENT: return "ENOENT";
	case EIO: return "EIO";
	case ENXIO: return "ENXIO";
	case EBADF: return "EBADF";
	case ENOMEM: return "ENOMEM";
	case EACCES: return "EACCES";
	case EFAULT: return "EFAULT";
	case EBUSY: return "EBUSY";
	case EEXIST: return "EEXIST";
	case ENODEV: return "ENODEV";
	case EINVAL: return "EINVAL";
	case ENOSPC: return "ENOSPC";
	case EFBIG: return "EFBIG";
	case ESPIPE: return "ESPIPE";
	case ENOEXEC: return "ENOEXEC";
	case EAGAIN: return "EAGAIN";
	}
	snprintf(other, sizeof(other), "%d", e);
	return other;
}

/*
 * Fault injection: the N-th allocation that this task makes from now on
 * fails.  The file is opened before arming, so that opening it costs no
 * allocation of the armed count.
 */
static int nth_fd = -1, mif_fd = -1;
static long nth_armed;
static long first_nth; /* envt nth N: for the command's first call */

static void nth_set(long n)
{
	char b[24];
	int len = snprintf(b, sizeof(b), "%ld", n);

	if (nth_fd < 0)
		nth_fd = open("/proc/thread-self/fail-nth", O_RDWR);
	if (nth_fd < 0 || pwrite(nth_fd, b, (size_t)len, 0) != len) {
		perror("fail-nth");
		exit(2);
	}
}

static void mif_set(int on)
{
	if (mif_fd < 0)
		mif_fd = open("/proc/thread-self/make-it-fail", O_RDWR);
	if (mif_fd < 0 || pwrite(mif_fd, on ? "1" : "0", 1, 0) != 1) {
		perror("make-it-fail");
		exit(2);
	}
}

static void nth_arm(long n)
{
	if (n == -1)
		mif_set(1);
	else if (n > 0)
		nth_set(n);
	else
		return;
	nth_armed = n;
}

/* Reads back whether the armed fault was injected, and disarms. */
static void nth_report(void)
{
	char b[24] = { 0 };
	int saved = errno;

	if (!nth_armed)
		return;
	if (nth_armed == -1) {
		mif_set(0);
		nth_armed = 0;
		errno = saved;
		return;
	}
	ssize_t r = pread(nth_fd, b, sizeof(b) - 1, 0);
	long left = r > 0 ? strtol(b, NULL, 10) : -1;
	nth_set(0);
	nth_armed = 0;
	printf("fault = %s\n", left == 0 ? "injected" : "none");
	errno = saved;
}

static void print_result(const char *what, long r)
{
	nth_report();
	if (r < 0)
		printf("%s = -%s\n", what, errname(errno));
	else
		printf("%s = %ld\n", what, r);
	fflush(stdout);
}

/* A buffer whose first `usable` bytes are followed by an unmapped page. */
static char *edge_buffer(size_t usable)
{
	long pg = sysconf(_SC_PAGESIZE);
	size_t span = (usable + pg - 1) / pg * pg + pg;
	char *m = mmap(NULL, span + pg, PROT_READ | PROT_WRITE,
		       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (m == MAP_FAILED) {
		perror("mmap");
		exit(2);
	}
	munmap(m + span, pg);
	return m + span - usable;
}

static int cmd_io(int argc, char **argv)
{
	if (argc < 2)
		return 2;
	int flags;
	if (!strcmp(argv[1], "r"))
		flags = O_RDONLY;
	else if (!strcmp(argv[1], "w"))
		flags = O_WRONLY;
	else if (!strcmp(argv[1], "rw"))
		flags = O_RDWR;
	else
		flags = O_ACCMODE;
	nth_arm(first_nth);
	int fd = open(argv[0], flags);
	long nth_next = 0;
	print_result("open", fd < 0 ? -1 : 0);
	if (fd < 0)
		return 1;
	for (int i = 2; i < argc; i++) {
		char *op = argv[i], label[64];
		if (!strncmp(op, "nth:", 4)) {
			nth_next = strtol(op + 4, NULL, 0);
			continue;
		}
		nth_arm(nth_next);
		nth_next = 0;
		if (!strncmp(op, "r:", 2)) {
			size_t n = strtoul(op + 2, NULL, 0);
			char *b = malloc(n + 1);
			ssize_t r = read(fd, b, n);
			snprintf(label, sizeof(label), "read %zu", n);
			if (r < 0) {
				print_result(label, -1);
			} else {
				printf("%s = %zd data=", label, r);
				print_escaped((unsigned char *)b, (size_t)r);
				putchar('\n');
			}
			free(b);
		} else if (!strncmp(op, "rf:", 3)) {
			size_t n = strtoul(op + 3, NULL, 0);
			size_t k = strtoul(strchr(op + 3, ':') + 1, NULL, 0);
			char *b = edge_buffer(k);
			ssize_t r = read(fd, b, n);
			snprintf(label, sizeof(label), "readfault %zu/%zu", n, k);
			print_result(label, r < 0 ? -1 : r);
			printf("got=");
			print_escaped((unsigned char *)b, k);
			putchar('\n');
		} else if (!strncmp(op, "w:", 2)) {
			size_t n = unescape(op + 2);
			snprintf(label, sizeof(label), "write %zu", n);
			ssize_t r = write(fd, op + 2, n);
			print_result(label, r < 0 ? -1 : r);
		} else if (!strncmp(op, "wf:", 3)) {
			char *c = strrchr(op + 3, ':');
			size_t k = strtoul(c + 1, NULL, 0);
			*c = 0;
			size_t n = unescape(op + 3);
			char *b = edge_buffer(k);
			memcpy(b, op + 3, k < n ? k : n);
			snprintf(label, sizeof(label), "writefault %zu/%zu", n, k);
			ssize_t r = write(fd, b, n);
			print_result(label, r < 0 ? -1 : r);
		} else if (!strncmp(op, "wfile:", 6)) {
			int f = open(op + 6, O_RDONLY);
			struct stat st;
			if (f < 0 || fstat(f, &st)) {
				perror(op + 6);
				return 2;
			}
			char *b = malloc(st.st_size + 1);
			if (read(f, b, st.st_size) != st.st_size) {
				perror(op + 6);
				return 2;
			}
			close(f);
			snprintf(label, sizeof(label), "write %lld", (long long)st.st_size);
			ssize_t r = write(fd, b, st.st_size);
			print_result(label, r < 0 ? -1 : r);
			free(b);
		} else if (!strncmp(op, "wbig:", 5)) {
			size_t n = strtoul(op + 5, NULL, 0);
			static char small[16] = "a=1\n";
			snprintf(label, sizeof(label), "write %zu", n);
			ssize_t r = write(fd, small, n);
			print_result(label, r < 0 ? -1 : r);
		} else if (!strncmp(op, "seek:", 5)) {
			long long n = strtoll(op + 5, NULL, 0);
			snprintf(label, sizeof(label), "seek %lld", n);
			off_t r = lseek(fd, n, SEEK_SET);
			print_result(label, r < 0 ? -1 : (long)r);
		} else if (!strncmp(op, "sleep:", 6)) {
			sleep(atoi(op + 6));
		} else if (!strcmp(op, "lock")) {
			print_result("lock", flock(fd, LOCK_EX | LOCK_NB) ? -1 : 0);
		} else if (!strncmp(op, "hold:", 5)) {
			printf("holding\n");
			fflush(stdout);
			while (access(op + 5, F_OK))
				usleep(20000);
		} else {
			fprintf(stderr, "unknown op %s\n", op);
			return 2;
		}
		fflush(stdout);
	}
	print_result("close", close(fd) ? -1 : 0);
	return 0;
}

static long long now_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int cmd_contend(int argc, char **argv)
{
	static const char *const dev[4] = { "/dev/env0", "/dev/env1", "/dev/env2", "/dev/env3" };
	static char buf[65536];
	long busy[4] = { 0 }, n = 0;

	if (argc < 2)
		return 2;
	const char *id = argv[1];
	long long until = now_ns() + atoll(argv[0]) * 1000000000LL;
	for (long i = 0; now_ns() < until; i++) {
		int m = (int)(i % 4);
		int fd = open(dev[m], m == 1 ? O_RDONLY : O_WRONLY);
		if (fd < 0) {
			if (errno == EBUSY)
				busy[m]++;
			else if (m != 0 || errno != ENODEV)
				printf("E %d %s\n", m, errname(errno));
			continue;
		}
		long long t1 = now_ns();
		if (m == 1) {
			size_t got = 0;
			ssize_t r;
			while (got < sizeof(buf) && (r = read(fd, buf + got, sizeof(buf) - got)) > 0)
				got += (size_t)r;
			fputs("R ", stdout);
			print_escaped((unsigned char *)buf, got);
			putchar('\n');
		} else if (m >= 2) {
			int len;
			n++;
			if (m == 2)
				len = snprintf(buf, sizeof(buf), "s%s=%ld\n", id, n);
			else
				len = snprintf(buf, sizeof(buf), "a%s=%ld\nb%s=%ld\n", id, n, id, n);
			ssize_t r = write(fd, buf, (size_t)len);
			printf("W %c%s %ld %s\n", m == 2 ? 's' : 'a', id, n,
			       r == len ? "ok" : r < 0 ? errname(errno) : "short");
		}
		long long t2 = now_ns();
		close(fd);
		printf("H %lld %lld %d\n", t1, t2, m);
	}
	printf("B %ld %ld %ld %ld\n", busy[0], busy[1], busy[2], busy[3]);
	return 0;
}

static int cmd_insmod(int argc, char **argv)
{
	if (argc < 1)
		return 2;
	int fd = open(argv[0], O_RDONLY);
	if (fd < 0) {
		perror(argv[0]);
		return 2;
	}
	nth_arm(first_nth);
	long r = syscall(SYS_finit_module, fd, argc > 1 ? argv[1] : "", 0);
	print_result("insmod", r);
	close(fd);
	return r ? 1 : 0;
}

static int cmd_rmmod(int argc, char **argv)
{
	if (argc < 1)
		return 2;
	long r = syscall(SYS_delete_module, argv[0], O_NONBLOCK);
	print_result("rmmod", r);
	return r ? 1 : 0;
}

static int cmd_erase(int argc, char **argv)
{
	if (argc < 3)
		return 2;
	struct erase_info_user ei = {
		.start = (uint32_t)strtoul(argv[1], NULL, 0),
		.length = (uint32_t)strtoul(argv[2], NULL, 0),
	};
	int fd = open(argv[0], O_RDWR);
	if (fd < 0 || ioctl(fd, MEMERASE, &ei)) {
		perror(argv[0]);
		return 1;
	}
	close(fd);
	return 0;
}

static int cmd_addpart(int argc, char **argv)
{
	if (argc < 4)
		return 2;
	struct blkpg_partition p = {
		.start = strtoll(argv[2], NULL, 0),
		.length = strtoll(argv[3], NULL, 0),
	};
	struct blkpg_ioctl_arg a = {
		.op = BLKPG_ADD_PARTITION,
		.datalen = sizeof(p),
		.data = &p,
	};
	if (strlen(argv[1]) >= sizeof(p.devname))
		return 2;
	strcpy(p.devname, argv[1]);
	int fd = open(argv[0], O_RDWR);
	int r = fd < 0 ? -1 : ioctl(fd, BLKPG, &a);
	print_result("addpart", r);
	if (fd >= 0)
		close(fd);
	return r ? 1 : 0;
}

static int cmd_oobclear(int argc, char **argv)
{
	if (argc < 3)
		return 2;
	static unsigned char zero[1024];
	struct mtd_oob_buf ob = {
		.start = (uint32_t)strtoul(argv[1], NULL, 0),
		.length = (uint32_t)strtoul(argv[2], NULL, 0),
		.ptr = zero,
	};
	if (ob.length > sizeof(zero))
		return 2;
	int fd = open(argv[0], O_RDWR);
	if (fd < 0 || ioctl(fd, MEMWRITEOOB, &ob)) {
		perror(argv[0]);
		return 1;
	}
	close(fd);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: envt mkimg|show|crc|crcfill|io|insmod|rmmod ...\n");
		return 2;
	}
	const char *c = argv[1];
	argc -= 2;
	argv += 2;
	long nth_first = 0;
	if (!strcmp(c, "nth") && argc >= 2) {
		nth_first = strtol(argv[0], NULL, 0);
		c = argv[1];
		argc -= 2;
		argv += 2;
		/* Opened now, armed just before the call. */
		if (nth_first == -1)
			mif_set(0);
		else
			nth_set(0);
	}
	nth_armed = 0;
	first_nth = nth_first;
	if (!strcmp(c, "mkimg"))
		return cmd_mkimg(argc, argv);
	if (!strcmp(c, "show"))
		return cmd_show(argc, argv);
	if (!strcmp(c, "crc"))
		return cmd_crc(argc, argv);
	if (!strcmp(c, "crcfill"))
		return cmd_crcfill(argc, argv);
	if (!strcmp(c, "io"))
		return cmd_io(argc, argv);
	if (!strcmp(c, "insmod"))
		return cmd_insmod(argc, argv);
	if (!strcmp(c, "contend"))
		return cmd_contend(argc, argv);
	if (!strcmp(c, "addpart"))
		return cmd_addpart(argc, argv);
	if (!strcmp(c, "erase"))
		return cmd_erase(argc, argv);
	if (!strcmp(c, "rmmod"))
		return cmd_rmmod(argc, argv);
	if (!strcmp(c, "oobclear"))
		return cmd_oobclear(argc, argv);
	if (!strcmp(c, "timeload"))
		return cmd_timeload(argc, argv);
	if (!strcmp(c, "timesave"))
		return cmd_timesave(argc, argv);
	fprintf(stderr, "envt: unknown command %s\n", c);
	return 2;
}
