// The Reed-Solomon erasure code of the video shards: systematic, over
// GF(256) (x^8 + x^4 + x^3 + x^2 + 1, generator 2), built on a Cauchy matrix.
// A block of k data shards of one length L gets m parity shards of length L;
// any k of the k + m shards rebuild the block.
//
//   parity p, byte i:  P_p[i] = XOR_j  C[p][j] · D_j[i]
//   coefficient:       C[p][j] = 1 / ((k + p) XOR j)     p < m, j < k
//
// The parity bytes are exact, so that any receiver built from the same
// mathematics agrees with every byte. `encode` is the sender's half;
// `reconstruct` is the receiver's: it solves the k × k system of the identity
// rows of the data shards it has and the Cauchy rows of the parity shards it
// has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace qs::fec {

// Largest block: k + m ≤ 256.
inline constexpr std::size_t kMaxShards = 256;

// The byte kernels: GF2P8AFFINEQB on 64 bytes (AVX-512 with GFNI), nibble
// tables through byte shuffles on 32 bytes (AVX2), or byte by byte. The
// automatic choice is the best one the processor runs; all give the same
// bytes.
enum class Kernel { automatic, gfni, avx2, scalar };
bool kernel_available(Kernel k);

// The coefficient C[p][j] of a block with k data shards.
std::uint8_t cauchy_coefficient(std::size_t k, std::size_t p, std::size_t j);

// Writes the parity shards of `data` (k shards of one length L) into
// `parity` (m buffers of length L). Fails with "invalid Reed-Solomon block
// k+m" unless 1 ≤ k and k + m ≤ 256, and when a length differs; writes
// nothing then.
Result<void> encode(std::span<const std::span<const std::uint8_t>> data,
                    std::span<const std::span<std::uint8_t>> parity, Kernel kernel = Kernel::automatic);

// The same, in the plain byte-by-byte form of the definition (zero data
// bytes skipped, one coefficient per shard pair): the check for `encode`.
Result<void> encode_reference(std::span<const std::span<const std::uint8_t>> data,
                              std::span<const std::span<std::uint8_t>> parity);

// Rebuilds the missing data shards of a block in place. `shards` holds the
// k + m shards (data first, then parity) of one length; `present[i]` says
// whether shard i arrived. Missing data shards are written; missing parity
// shards are left as they are. Fails when fewer than k shards are present,
// or on an invalid block or lengths.
Result<void> reconstruct(std::size_t k, std::span<const std::span<std::uint8_t>> shards,
                         std::span<const bool> present);

}  // namespace qs::fec
