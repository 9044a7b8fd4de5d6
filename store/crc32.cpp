// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320), in running form.
#include "store.h"
#include "../include/env_log.h"
#include "crc32_chains.h"

namespace {

// The block sizes, as (chains, segment length) from the largest: each
// level takes the blocks of its size that still fit, the single chain the
// rest.  The largest block covers the data area of an image (16,379 bytes)
// but for a few dozen bytes, so a load or save joins chains once per image.
//
// 64-bit processors have the registers for twelve chains, and enough of
// them in flight to keep the loads busy; short buffers do better with fewer
// chains and so fewer joins.  32-bit ones (the ARMv5 board) have about a
// dozen registers in all: four chains stay in registers and still hide the
// load latency of an in-order core.
#if __SIZEOF_POINTER__ >= 8
#define ENV_CRC_LEVELS 12, 1360, 12, 64, 4, 32 // 16,320-, 768- and 128-byte blocks
#else
#define ENV_CRC_LEVELS 4, 4088, 4, 128, 2, 0 // 16,352- and 512-byte blocks
#endif

} // namespace

extern "C" env_u32 crc32(env_u32 crc, const void *buf, env_u32 len)
{
	ENV_DBG(ENV_MSG_CRC_INITIAL, crc, buf, len);
	if (!buf)
		return 0;
	return ~env_crc::run<ENV_CRC_LEVELS>(~crc, static_cast<const env_u8 *>(buf), len);
}
