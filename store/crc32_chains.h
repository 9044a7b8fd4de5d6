/*
 * crc32_chains.h - the table-driven CRC-32 behind crc32(), run as several
 * independent chains over consecutive parts of the buffer.
 *
 * One byte-at-a-time table step has a long dependency: the next index needs
 * the previous lookup.  A single chain therefore waits on memory for every
 * byte while the processor sits mostly idle.  Here a block of the buffer is
 * cut into `Chains` segments of `Seg` bytes each; every segment gets its own
 * chain, all chains advance in the same loop, and at the end of the block the
 * chains are joined with the CRC's algebra:
 *
 *   the register of a chain that has seen a segment, advanced over n more
 *   bytes of zeros, is that register times x^(8n) modulo the polynomial;
 *   the register after data A then data B is (reg(A) * x^(8|B|)) ^ reg0(B),
 *   where reg0(B) is the register of a chain started from zero over B.
 *
 * Each block thus costs the same table lookups as the plain loop, one per
 * byte, plus one constant multiplication per chain to join them.  The
 * multipliers are fixed by the segment length, so the compiler works them
 * out and the multiplication unrolls into shifts, masks and XORs with
 * immediate constants: the only table is the 1 KiB one of the step.
 *
 * Inside a chain the bytes go eight at a time, as two little-endian 32-bit
 * words: the word is XORed into the register once and then four table steps
 * consume it.  Words are assembled from single bytes, so no alignment is
 * assumed; compilers turn that into one load where the processor allows.
 *
 * Registers here are in the internal form (complemented on entry and exit
 * by crc32()), bit 31 the coefficient of x^0 (the reflected bit order).
 *
 * Freestanding, header-only: included by crc32.cpp (and by its tests, which
 * run other chain counts than the one the host build picks).
 */
#ifndef ENV_CRC32_CHAINS_H
#define ENV_CRC32_CHAINS_H

#include "../include/env_platform.h"

namespace env_crc {
namespace {

constexpr env_u32 kPoly = 0xEDB88320u;
constexpr env_u32 kOne = 0x80000000u; /* the polynomial 1 */

struct crc_table {
	env_u32 v[256];
};

constexpr crc_table make_table()
{
	crc_table t{};
	for (env_u32 n = 0; n < 256; n++) {
		env_u32 c = n;
		for (int k = 0; k < 8; k++)
			c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
		t.v[n] = c;
	}
	return t;
}

/* Built by the compiler: constant data, nothing runs at load time. */
constexpr crc_table table = make_table();

/* One byte into the register. */
inline env_u32 step(env_u32 c, env_u8 b)
{
	return table.v[(c ^ b) & 0xFF] ^ (c >> 8);
}

/* One byte of zeros, the register's low byte already XORed with data. */
inline env_u32 shift8(env_u32 c)
{
	return table.v[c & 0xFF] ^ (c >> 8);
}

inline env_u32 le32(const env_u8 *p)
{
	return (env_u32)p[0] | (env_u32)p[1] << 8 | (env_u32)p[2] << 16 |
	       (env_u32)p[3] << 24;
}

/* Eight bytes through one chain. */
inline env_u32 eight(env_u32 c, const env_u8 *p)
{
	c ^= le32(p);
	c = shift8(c);
	c = shift8(c);
	c = shift8(c);
	c = shift8(c);
	c ^= le32(p + 4);
	c = shift8(c);
	c = shift8(c);
	c = shift8(c);
	c = shift8(c);
	return c;
}

/* ---- arithmetic modulo the polynomial (reflected) ------------------ */

constexpr env_u32 times_x(env_u32 b)
{
	return (b >> 1) ^ (kPoly & (0u - (b & 1u)));
}

constexpr env_u32 mul_mod(env_u32 a, env_u32 b)
{
	env_u32 p = 0;
	for (int i = 0; i < 32; i++) {
		if (a & (kOne >> i))
			p ^= b;
		b = times_x(b);
	}
	return p;
}

/* x^(8n) modulo the polynomial: the effect of n zero bytes. */
constexpr env_u32 x_pow_8n(env_u32 n)
{
	env_u32 r = kOne;
	env_u32 sq = kOne >> 8; /* x^8 */
	while (n) {
		if (n & 1)
			r = mul_mod(r, sq);
		sq = mul_mod(sq, sq);
		n >>= 1;
	}
	return r;
}

/* a * B for a constant B: bit i of a (from the top) selects B * x^i, and
 * every B * x^i is a constant the compiler has already folded. */
template <env_u32 B, int I = 0>
struct times_const {
	static inline env_u32 apply(env_u32 a)
	{
		return (B & (0u - ((a >> (31 - I)) & 1u))) ^
		       times_const<times_x(B), I + 1>::apply(a);
	}
};

template <env_u32 B>
struct times_const<B, 32> {
	static inline env_u32 apply(env_u32) { return 0; }
};

/* ---- blocks of Chains x Seg bytes ------------------------------------ */

/* The register after a block of Chains * Seg bytes at p, from register c. */
template <int Chains, env_u32 Seg>
inline env_u32 block(env_u32 c0, const env_u8 *p)
{
	static_assert(Chains >= 2, "one chain is the plain loop");
	static_assert(Seg % 8 == 0 && Seg > 0, "segments go eight bytes at a time");
	env_u32 c[Chains];

	c[0] = c0;
	for (int j = 1; j < Chains; j++)
		c[j] = 0;

	for (env_u32 i = 0; i < Seg; i += 8) {
		/* Step by step across the chains, so that what the processor
		 * sees next is independent work. */
#pragma GCC unroll 16
		for (int j = 0; j < Chains; j++)
			c[j] ^= le32(p + j * Seg + i);
#pragma GCC unroll 4
		for (int k = 0; k < 4; k++) {
#pragma GCC unroll 16
			for (int j = 0; j < Chains; j++)
				c[j] = shift8(c[j]);
		}
#pragma GCC unroll 16
		for (int j = 0; j < Chains; j++)
			c[j] ^= le32(p + j * Seg + i + 4);
#pragma GCC unroll 4
		for (int k = 0; k < 4; k++) {
#pragma GCC unroll 16
			for (int j = 0; j < Chains; j++)
				c[j] = shift8(c[j]);
		}
	}

	/* Join: r = r * x^(8 Seg) ^ next chain, in order. */
	env_u32 r = c[0];
	for (int j = 1; j < Chains; j++)
		r = times_const<x_pow_8n(Seg)>::apply(r) ^ c[j];
	return r;
}

/* Blocks of Chains x Seg bytes while a whole one remains (Seg 0: none). */
template <int Chains, env_u32 Seg>
inline env_u32 blocks(env_u32 c, const env_u8 *&p, env_u32 &len)
{
	if constexpr (Seg != 0) {
		while (len >= Chains * Seg) {
			c = block<Chains, Seg>(c, p);
			p += Chains * Seg;
			len -= Chains * Seg;
		}
	}
	return c;
}

/*
 * The whole buffer: blocks of three sizes, largest first, then eight bytes
 * at a time on one chain while more than seven remain, then single bytes.
 * A level whose segment length is 0 is left out.
 */
template <int C1, env_u32 S1, int C2, env_u32 S2, int C3, env_u32 S3>
inline env_u32 run(env_u32 c, const env_u8 *p, env_u32 len)
{
	static_assert(S2 == 0 || C1 * S1 > C2 * S2, "levels from large to small");
	static_assert(S3 == 0 || (S2 != 0 && C2 * S2 > C3 * S3), "levels from large to small");
	c = blocks<C1, S1>(c, p, len);
	c = blocks<C2, S2>(c, p, len);
	c = blocks<C3, S3>(c, p, len);
	while (len > 7) {
		c = eight(c, p);
		p += 8;
		len -= 8;
	}
	while (len--)
		c = step(c, *p++);
	return c;
}

} // namespace
} // namespace env_crc

#endif /* ENV_CRC32_CHAINS_H */
