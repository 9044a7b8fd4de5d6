/*
 * env_image.h - the byte layout of an environment image.
 *
 * An image is ENV_IMAGE_SIZE bytes, the same on flash and in memory:
 *
 *   offset 0  4 bytes  CRC-32 of the data area, little-endian
 *   offset 4  1 byte   sequence byte (raised by one on every save)
 *   offset 5  the rest the data area: the entry list, then filler
 *
 * The store seals and checks images; the editor only walks the data area.
 * Both see the layout here and nowhere else.  docs/FORMAT.md describes it
 * in prose.  Freestanding: it includes only the platform seam.
 */
#ifndef ENV_IMAGE_H
#define ENV_IMAGE_H

#include "env_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ENV_IMAGE_SIZE 16384
#define ENV_CRC_OFFSET 0
#define ENV_SEQ_OFFSET 4
#define ENV_DATA_OFFSET 5
/* The CRC and the sequence byte: everything before the data area. */
#define ENV_HEADER_SIZE ENV_DATA_OFFSET
#define ENV_DATA_SIZE (ENV_IMAGE_SIZE - ENV_HEADER_SIZE)

/* Four bytes, least significant first.  Cannot fail. */
static inline env_u32 env_get_le32(const env_u8 *p)
{
	return (env_u32)p[0] | (env_u32)p[1] << 8 | (env_u32)p[2] << 16 |
	       (env_u32)p[3] << 24;
}

static inline void env_put_le32(env_u8 *p, env_u32 v)
{
	p[0] = (env_u8)v;
	p[1] = (env_u8)(v >> 8);
	p[2] = (env_u8)(v >> 16);
	p[3] = (env_u8)(v >> 24);
}

/*
 * Accessors of one image buffer of ENV_IMAGE_SIZE bytes (owned by the
 * caller).  They only read or write the named field.
 */

/* The CRC stored in the header (not checked here). */
static inline env_u32 env_image_crc(const env_u8 *image)
{
	return env_get_le32(image + ENV_CRC_OFFSET);
}

static inline void env_image_set_crc(env_u8 *image, env_u32 crc)
{
	env_put_le32(image + ENV_CRC_OFFSET, crc);
}

/* The sequence byte, 0 to 255. */
static inline env_u8 env_image_seq(const env_u8 *image)
{
	return image[ENV_SEQ_OFFSET];
}

static inline void env_image_set_seq(env_u8 *image, env_u8 seq)
{
	image[ENV_SEQ_OFFSET] = seq;
}

/* The start of the data area, where the entry list begins. */
static inline char *env_image_data(env_u8 *image)
{
	return (char *)(image + ENV_DATA_OFFSET);
}

#ifdef __cplusplus
}
#endif

#endif /* ENV_IMAGE_H */
