/*
 * floor - the least a tool can do for print, get and set on an image file:
 * read every block, check its CRC with zlib, choose the copy by the load's
 * rule, then print the list, print one value, or save one assignment to
 * the next block (one write of the 16 KiB copy into the erased block, then
 * fdatasync).  No bad blocks, no locking, no checks beyond what the work
 * needs: the benchmark's yardstick for envctl.  Also the least a help and a
 * usage error cost: a help text of envctl's length on standard output, a
 * line on standard error and status 2.
 *
 *   floor IMAGE ERASESIZE print | get NAME | set NAME=VALUE
 *   floor help | floor usage
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "env_image.h"

#define SEQ_STEP 8 /* largest forward step a load follows */

static unsigned char image[ENV_IMAGE_SIZE];

static int load(int fd, long blocks, long erase)
{
	int best = -1;
	unsigned char last = 0;

	for (long i = 0; i < blocks; i++) {
		if (pread(fd, image, ENV_IMAGE_SIZE, (off_t)i * erase) != ENV_IMAGE_SIZE)
			continue;
		if (crc32(0, image + ENV_DATA_OFFSET, ENV_DATA_SIZE) != env_image_crc(image))
			continue;
		unsigned char s = env_image_seq(image);
		if (best >= 0 && (unsigned char)(s - last) > SEQ_STEP)
			break;
		best = (int)i;
		last = s;
	}
	if (best < 0 || pread(fd, image, ENV_IMAGE_SIZE, (off_t)best * erase) != ENV_IMAGE_SIZE)
		return -1;
	return best;
}

/* The entry NAME=... in the data area, or NULL; *end is the list's end. */
static char *find(const char *name, char **end)
{
	size_t n = strlen(name);
	char *p = env_image_data(image), *hit = NULL;

	for (; *p; p += strlen(p) + 1)
		if (!strncmp(p, name, n) && p[n] == '=')
			hit = p;
	*end = p;
	return hit;
}

/* About the length of envctl's help text (3.2 KB). */
static void help(void)
{
	for (int i = 0; i < 50; i++)
		fputs("  --option VALUE        what the option does, in a line of help\n", stdout);
}

int main(int argc, char **argv)
{
	if (argc == 2 && !strcmp(argv[1], "help")) {
		help();
		return 0;
	}
	if (argc == 2 && !strcmp(argv[1], "usage")) {
		fprintf(stderr, "floor: unknown command usage (see floor help)\n");
		return 2;
	}
	if (argc < 4)
		return 2;
	const int set = !strcmp(argv[3], "set");
	int fd = open(argv[1], set ? O_RDWR : O_RDONLY);
	struct stat st;
	if (fd < 0 || fstat(fd, &st))
		return 3;
	const long erase = atol(argv[2]), blocks = (long)(st.st_size / erase);
	int block = load(fd, blocks, erase);
	if (block < 0)
		return 4;
	char *end, *hit;
	if (!strcmp(argv[3], "print")) {
		char *p = env_image_data(image);
		if (!*p)
			putchar('\n');
		for (; *p; p += strlen(p) + 1)
			puts(p);
		return 0;
	}
	if (argc < 5)
		return 2;
	if (!set) {
		hit = find(argv[4], &end);
		if (!hit)
			return 1;
		puts(hit + strlen(argv[4]) + 1);
		return 0;
	}
	char *eq = strchr(argv[4], '=');
	if (!eq)
		return 6;
	*eq = '\0';
	hit = find(argv[4], &end);
	*eq = '=';
	if (hit) {
		size_t gone = strlen(hit) + 1;
		memmove(hit, hit + gone, (size_t)(end - hit - gone) + 1);
		end -= gone;
	}
	size_t len = strlen(argv[4]) + 1;
	if (end + len + 1 > (char *)image + ENV_IMAGE_SIZE)
		return 5;
	memcpy(end, argv[4], len);
	end[len] = '\0';
	env_image_set_seq(image, (unsigned char)(env_image_seq(image) + 1));
	env_image_set_crc(image, (unsigned int)crc32(0, image + ENV_DATA_OFFSET, ENV_DATA_SIZE));
	const off_t at = (off_t)((block + 1) % blocks) * erase;
	if (pwrite(fd, image, ENV_IMAGE_SIZE, at) != ENV_IMAGE_SIZE || fdatasync(fd))
		return 8;
	return 0;
}
