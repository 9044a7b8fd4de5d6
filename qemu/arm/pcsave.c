/*
 * pcsave - the saving loop of the power-cut boots, as one process so
 * that saves follow each other closely and a cut often lands inside one.
 *
 *   pcsave single FIRST    reopen /dev/env2 for each counter=N line
 *   pcsave bulk FIRST      one open of /dev/env3, one write per line
 *   pcsave export FIRST    WriteEnvVar("counter=N") through the test client
 *                          module (its cmd parameter), one call per save
 *   pcsave MODE FIRST FILE TEXT   also writes TEXT to FILE once the first
 *                          save has returned (arms a cut: qemu/nand)
 *
 * Saves counter=FIRST, FIRST+1, ... for ever.  Around each save it writes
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
	int len = snprintf(cmd, sizeof cmd, "writevar counter=%ld", n);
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

/* Writes TEXT to *FILE once, then forgets FILE. */
static void arm(const char **file, const char *text)
{
	if (!*file)
		return;
	int fd = open(*file, O_WRONLY);
	size_t len = strlen(text);
	if (fd < 0 || write(fd, text, len) != (ssize_t)len) {
		say("ERROR arming", 0, errno);
		_exit(3);
	}
	close(fd);
	*file = NULL;
}

int main(int argc, char **argv)
{
	if ((argc != 3 && argc != 5) ||
	    (strcmp(argv[1], "single") && strcmp(argv[1], "bulk") && strcmp(argv[1], "export"))) {
		fprintf(stderr, "usage: pcsave single|bulk|export FIRST [FILE TEXT]\n");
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
	const char *arm_file = argc == 5 ? argv[3] : NULL;
	const char *arm_text = argc == 5 ? argv[4] : NULL;
	for (;; n++) {
		char text[32];
		int len = snprintf(text, sizeof text, "counter=%ld\n", n);
		say("SAVING", n, 0);
		if (exported) {
			int err = export_save(n);
			if (err) {
				say("FAILED", n, err);
				return 1;
			}
			say("SAVED", n, 0);
			arm(&arm_file, arm_text);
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
		arm(&arm_file, arm_text);
	}
}
