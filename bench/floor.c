/*
 * floor - the least a tool can do for print, get and set on an image file:
 * find or check the erase size, read every block, check its CRC with zlib,
 * choose the copy by the load's rule, then print the list, print one
 * value, or save one assignment to the next block (one write of the 16 KiB
 * copy into the erased block, then fdatasync).  No bad blocks, no locking,
 * no checks beyond what the work needs: the benchmark's yardstick for
 * envctl.  Also the least a help and a usage error cost: a help text of
 * envctl's length on standard output, a line on standard error and status 2.
 *
 * ERASESIZE 0: the erase size is found from the copies on the image, as a
 * tool must that is not told it: every 4 KiB sector read (a 64 KiB piece at
 * a time), and the 16 KiB window at each one CRC'd unless the window is all
 * 0xFF or lies inside a copy found (an erased window is only known by
 * reading it whole, and a copy's first word may be 0xFFFFFFFF); the grid
 * of the copies is the erase size, or 128K (the largest power of two up to
 * it that divides the size) when no copy lies past the first 16 KiB.
 * ERASESIZE given: print, get and set trust it; save checks it with the
 * same look (a copy off its blocks: status 2).
 *
 * save is the loading floor: the least a set costs that loads, checks and
 * saves the way envctl does (and its guarantee needs): the image locked,
 * the erase size found or checked as above, every block's copy read and
 * CRC'd, the next block erased (read whole, and the bytes that are not
 * 0xFF yet written back as 0xFF in the one write that carries the copy),
 * then fdatasync.
 *
 *   floor IMAGE ERASESIZE print | get NAME | set NAME=VALUE | save NAME=VALUE
 *   floor help | floor usage
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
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

#define SECTOR 4096
#define PER_COPY (ENV_IMAGE_SIZE / SECTOR)
#define PIECE 13 /* sectors judged per read (with the PER_COPY - 1 after: 64 KiB) */
#define DEFAULT_ERASE (128L * 1024)

static int all_ff(const unsigned char *p, size_t n)
{
	return p[0] == 0xff && !memcmp(p, p + 1, n - 1);
}

static long gcd(long a, long b)
{
	while (b) {
		long t = a % b;
		a = b;
		b = t;
	}
	return a;
}

/* The erase size the copies show (GIVEN 0), or GIVEN checked against them:
 * -1 a read failed, -2 a copy off GIVEN's blocks or on no grid of 16K. */
static long find_erase(int fd, long size, long given)
{
	static unsigned char piece[(PIECE + PER_COPY - 1) * SECTOR];
	int ff[PIECE + PER_COPY - 1];
	const long sectors = size / SECTOR;
	long grid = size, skip = 0;

	for (long base = 0; base + PER_COPY <= sectors; base += PIECE) {
		long units = sectors - base < PIECE + PER_COPY - 1 ? sectors - base : PIECE + PER_COPY - 1;
		if (pread(fd, piece, (size_t)(units * SECTOR), (off_t)base * SECTOR) != units * SECTOR)
			return -1;
		for (long u = 0; u < units; u++)
			ff[u] = all_ff(piece + u * SECTOR, SECTOR);
		for (long u = 0; u < PIECE && base + u + PER_COPY <= sectors; u++) {
			const unsigned char *w = piece + u * SECTOR;
			int erased = 1;
			if (base + u < skip)
				continue;
			for (long k = 0; k < PER_COPY; k++)
				erased = erased && ff[u + k];
			if (erased || crc32(0, w + ENV_DATA_OFFSET, ENV_DATA_SIZE) != env_image_crc(w))
				continue;
			const long at = (base + u) * SECTOR;
			if (given && at % given)
				return -2;
			grid = gcd(grid, at);
			skip = base + u + PER_COPY;
		}
	}
	if (given)
		return given;
	if (grid == size) {
		long es = DEFAULT_ERASE;
		while (es > ENV_IMAGE_SIZE && size % es)
			es /= 2;
		return size % es ? -2 : es;
	}
	return grid < ENV_IMAGE_SIZE ? -2 : grid;
}

/* Erases block AT and writes the copy at its start, as one write: the
 * block is read a copy's size at a time, and the bytes past the copy that
 * are not 0xFF yet are written as 0xFF with it. */
static int erase_and_write(int fd, off_t at, long erase)
{
	static unsigned char piece[ENV_IMAGE_SIZE];
	long hi = ENV_IMAGE_SIZE;

	for (long done = 0; done < erase; done += ENV_IMAGE_SIZE) {
		if (pread(fd, piece, ENV_IMAGE_SIZE, at + done) != ENV_IMAGE_SIZE)
			return -1;
		if (done)
			for (long i = 0; i < ENV_IMAGE_SIZE; i++)
				if (piece[i] != 0xff)
					hi = done + i + 1;
	}
	if (hi == ENV_IMAGE_SIZE)
		return pwrite(fd, image, ENV_IMAGE_SIZE, at) == ENV_IMAGE_SIZE ? 0 : -1;
	unsigned char *out = malloc((size_t)hi);
	if (!out)
		return -1;
	memcpy(out, image, ENV_IMAGE_SIZE);
	memset(out + ENV_IMAGE_SIZE, 0xff, (size_t)(hi - ENV_IMAGE_SIZE));
	const int r = pwrite(fd, out, (size_t)hi, at) == hi ? 0 : -1;
	free(out);
	return r;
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
	const int save = !strcmp(argv[3], "save");
	const int set = save || !strcmp(argv[3], "set");
	int fd = open(argv[1], set ? O_RDWR : O_RDONLY);
	struct stat st;
	if (fd < 0 || fstat(fd, &st))
		return 3;
	long erase = atol(argv[2]);
	if (save && flock(fd, LOCK_EX | LOCK_NB))
		return 7;
	if (!erase || save)
		erase = find_erase(fd, (long)st.st_size, erase);
	if (erase == -1)
		return 3;
	if (erase < 0)
		return 2;
	const long blocks = (long)(st.st_size / erase);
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
	if (save ? erase_and_write(fd, at, erase) : pwrite(fd, image, ENV_IMAGE_SIZE, at) != ENV_IMAGE_SIZE)
		return 8;
	if (fdatasync(fd))
		return 8;
	return 0;
}
