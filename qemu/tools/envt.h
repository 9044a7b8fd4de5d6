/* What the parts of envt share: envt.c (main, the device and module
 * commands), image.c (the copy encoder and decoder) and timing.c (the
 * timed commands). */
#ifndef ENV_QEMU_ENVT_H
#define ENV_QEMU_ENVT_H

#include <stddef.h>

/* image.c: prints bytes as the scenarios compare them: \n, \\, printable ASCII,
 * anything else \xHH. */
void print_escaped(const unsigned char *p, size_t n);

int cmd_mkimg(int argc, char **argv);
int cmd_show(int argc, char **argv);
int cmd_crc(int argc, char **argv);
int cmd_crcfill(int argc, char **argv);

/* timing.c */
int cmd_timeload(int argc, char **argv);
int cmd_timesave(int argc, char **argv);

#endif
