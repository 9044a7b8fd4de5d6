// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320), in running form.
#include "env.h"

namespace {

struct crc_table {
	env_u32 v[256];
};

constexpr crc_table make_table()
{
	crc_table t{};
	for (env_u32 n = 0; n < 256; n++) {
		env_u32 c = n;
		for (int k = 0; k < 8; k++)
			c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
		t.v[n] = c;
	}
	return t;
}

// Built by the compiler: constant data, nothing runs at load time.
constexpr crc_table table = make_table();

inline env_u32 step(env_u32 c, env_u8 b)
{
	return table.v[(c ^ b) & 0xFF] ^ (c >> 8);
}

} // namespace

extern "C" env_u32 crc32(env_u32 crc, const void *buf, env_u32 len)
{
	ENV_DBG_AS("crc32", 2, "initial crc 0x%08x buf %p len %u\n", crc, buf, len);
	if (!buf)
		return 0;

	const env_u8 *p = static_cast<const env_u8 *>(buf);
	env_u32 c = ~crc;
	while (len > 7) {
		c = step(c, p[0]);
		c = step(c, p[1]);
		c = step(c, p[2]);
		c = step(c, p[3]);
		c = step(c, p[4]);
		c = step(c, p[5]);
		c = step(c, p[6]);
		c = step(c, p[7]);
		p += 8;
		len -= 8;
	}
	while (len--)
		c = step(c, *p++);
	return ~c;
}

extern "C" env_u32 env_get_le32(const env_u8 *p)
{
	return (env_u32)p[0] | (env_u32)p[1] << 8 | (env_u32)p[2] << 16 |
	       (env_u32)p[3] << 24;
}

extern "C" void env_put_le32(env_u8 *p, env_u32 v)
{
	p[0] = (env_u8)v;
	p[1] = (env_u8)(v >> 8);
	p[2] = (env_u8)(v >> 16);
	p[3] = (env_u8)(v >> 24);
}
