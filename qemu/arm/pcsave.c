/*
 * pcsave - the saving loop of the power-cut boots, as one process so
 * that saves follow each other closely and a cut often lands inside one.
 *
 *   pcsave single FIRST    reopen /dev/env2 for each line
 *   pcsave bulk FIRST      one open of /dev/env3, one write per line
 *   pcsave export FIRST    WriteEnvVar through the test client module (its
 *                          cmd parameter), one call per save
 *
 * Save N sets cK=N with K = N mod 3, for N = FIRST, FIRST+1, ... for ever:
 * every save a fresh value, the names in turn, so that the list after each
 * save is one no other save makes (qemu/powercut-lib.sh, pc_list, is the
 * host's record of it).  Around each save it writes
 * "POWERCUT-SAVING N" and then "POWERCUT-SAVED N" (or "POWERCUT-FAILED N
 * errno") to /dev/kmsg: the kernel prints a record on the console before
 * the write returns, so the host's log shows exactly how far it got.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define CLIENT_CMD "/sys/module/env_client/parameters/cmd"

#define NAMES 3

static int kmsg = -1;

static void say(const char *what, long n, int err)
{
	char line[96];
	int len = err ? snprintf(line, sizeof line, "POWERCUT-%s %ld %s\n", what, n, strerror(err))
		      : snprintf(line, sizeof line, "POWERCUT-%s %ld\n", what, n);
	if (write(kmsg, line, (size_t)len) != len)
		_exit(3);
}

/*
 * One WriteEnvVar call through the client: the write of the command runs
 * the call, a read of the same file returns its outcome.  0, or an errno.
 */
static int export_save(long n)
{
	char cmd[48], res[64];
	int len = snprintf(cmd, sizeof cmd, "writevar c%ld=%ld", n % NAMES, n);
	int fd = open(CLIENT_CMD, O_RDWR);
	if (fd < 0)
		return errno;
	int err = 0;
	if (write(fd, cmd, (size_t)len) != len) {
		err = errno ? errno : EIO;
	} else {
		ssize_t r = pread(fd, res, sizeof res - 1, 0);
		if (r < 0)
			err = errno;
		else if (res[r] = 0, strncmp(res, "ret=0 ", 6))
			err = EIO;
	}
	close(fd);
	return err;
}

int main(int argc, char **argv)
{
	if (argc != 3 ||
	    (strcmp(argv[1], "single") && strcmp(argv[1], "bulk") && strcmp(argv[1], "export"))) {
		fprintf(stderr, "usage: pcsave single|bulk|export FIRST\n");
		return 2;
	}
	int bulk = !strcmp(argv[1], "bulk");
	int exported = !strcmp(argv[1], "export");
	long n = strtol(argv[2], NULL, 10);
	kmsg = open("/dev/kmsg", O_WRONLY);
	if (kmsg < 0)
		return 3;
	int fd = -1;
	if (bulk) {
		fd = open("/dev/env3", O_WRONLY);
		if (fd < 0) {
			say("FAILED", n, errno);
			return 1;
		}
	}
	for (;; n++) {
		char text[32];
		int len = snprintf(text, sizeof text, "c%ld=%ld\n", n % NAMES, n);
		say("SAVING", n, 0);
		if (exported) {
			int err = export_save(n);
			if (err) {
				say("FAILED", n, err);
				return 1;
			}
			say("SAVED", n, 0);
			continue;
		}
		if (!bulk) {
			fd = open("/dev/env2", O_WRONLY);
			if (fd < 0) {
				say("FAILED", n, errno);
				return 1;
			}
		}
		ssize_t r = write(fd, text, (size_t)len);
		int err = r < 0 ? errno : r != len ? EIO : 0;
		if (!bulk && close(fd) != 0 && !err)
			err = errno;
		if (err) {
			say("FAILED", n, err);
			return 1;
		}
		say("SAVED", n, 0);
	}
}
