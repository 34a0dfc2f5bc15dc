/*
 * Computes and inverts a Reed-Solomon code by multiplying byte matrices over GF(256). `encode`
 * multiplies the data shards by a Cauchy matrix; `reconstruct` inverts the matrix of the shards it
 * has and multiplies them by the rows of the missing ones. Both go through `dot`, which picks a
 * GFNI, AVX2 or scalar kernel, the scalar one also finishing the tail that AVX2 leaves. Lookup
 * tables are built once per process, while matrices and pointer lists are cached per thread, so
 * the kernels run without locks of their own.
 */
#include "transport/fec/reed_solomon.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "transport/gf256.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace qs::fec {
namespace {

// With a = 2^e the inverse is 2^(255 - e), because 2^255 = 1: for a = 2 that is 2^254 = 0x8E. Zero
// has no logarithm, so callers must pass a nonzero value; the Cauchy denominators and the pivots
// in `invert` are nonzero.
std::uint8_t inverse(std::uint8_t a) {
  const Tables& t = tables();
  return exp(t, 255 - log(t, a));
}

// The bound of 256 lets the labels k + p and j of a coefficient fit in one byte. A block without
// parity (m = 0) is accepted.
Result<void> check_block(std::size_t k, std::size_t m) {
  if (k < 1 || k + m > kMaxShards) return fail(fmt::format("invalid Reed-Solomon block {}+{}", k, m));
  return {};
}

template <class A, class B>
Result<void> check_lengths(A inputs, B outputs) {
  // The first input sets the length for the rest. Callers run `check_block` first, so there is at
  // least one data shard.
  const std::size_t length = inputs.empty() ? 0 : inputs[0].size();
  for (const auto& s : inputs)
    if (s.size() != length) return fail("Reed-Solomon shards differ in length");
  for (const auto& s : outputs)
    if (s.size() != length) return fail("Reed-Solomon shards differ in length");
  return {};
}

// c · 2^j for j = 0..7: the images of the bits, from which every product
// c · x is the XOR of those of x's set bits.
std::array<std::uint8_t, 8> bit_products(std::uint8_t c) {
  std::array<std::uint8_t, 8> out{};
  unsigned v = c;
  for (auto& b : out) {
    b = static_cast<std::uint8_t>(v);
    v <<= 1;
    // A carry into bit 8 is reduced by the field polynomial, which also clears that bit: 0x80
    // doubles to 0x100, then becomes 0x1D.
    if (v & 0x100) v ^= 0x11D;
  }
  return out;
}

// The products of one coefficient c with every low nibble (bytes 0-15) and
// every high nibble (bytes 16-31): c·x = lo[x & 15] XOR hi[x >> 4].
void nibble_tables(std::uint8_t c, std::uint8_t* out) {
  const auto basis = bit_products(c);
  out[0] = 0;
  out[16] = 0;
  // Ascending order matters, as an entry is built from a smaller one: x & (x - 1) drops the lowest
  // set bit, so for x = 6 the entry is out[4] ^ basis[1], and its high twin is out[20] ^ basis[5].
  for (unsigned x = 1; x < 16; ++x) {
    const unsigned low = static_cast<unsigned>(__builtin_ctz(x));
    out[x] = out[x & (x - 1)] ^ basis[low];
    out[16 + x] = out[16 + (x & (x - 1))] ^ basis[4 + low];
  }
}

// The nibble tables of every coefficient value, built once: value c at
// c × 32.
const std::uint8_t* nibble_table_of(std::uint8_t c) {
  // Initialization of a function-local static is thread-safe, so the first callers may race. The
  // table takes 256 × 32 = 8192 bytes.
  static const std::vector<std::uint8_t> all = [] {
    std::vector<std::uint8_t> t(256 * 32);
    for (unsigned c = 0; c < 256; ++c) nibble_tables(static_cast<std::uint8_t>(c), t.data() + c * 32);
    return t;
  }();
  return all.data() + std::size_t{c} * 32;
}

// out[r][from..length) = XOR_c matrix[r][c] · in[c][...], byte by byte.
void dot_scalar(const std::uint8_t* matrix, std::size_t cols, std::span<const std::uint8_t* const> in,
                std::span<std::uint8_t* const> out, std::size_t from, std::size_t length) {
  // Bytes before `from` are left untouched, which lets this loop finish what a vector kernel
  // began. Outputs are cleared first because products are XORed in.
  for (std::size_t r = 0; r < out.size(); ++r) {
    std::uint8_t* o = out[r];
    std::fill(o + from, o + length, 0);
    for (std::size_t c = 0; c < cols; ++c) {
      const std::uint8_t* t = nibble_table_of(matrix[r * cols + c]);
      const std::uint8_t* d = in[c];
      // An input byte 0xAB looks up t[11] for its low nibble and t[16 + 10] for its high one.
      for (std::size_t i = from; i < length; ++i) o[i] ^= t[d[i] & 15] ^ t[16 + (d[i] >> 4)];
    }
  }
}

#if defined(__x86_64__)
// Four outputs (or fewer: ROWS) at a time, 32 bytes per step: each input
// chunk is read once for the rows; the products come from the nibble tables
// through byte shuffles. The accumulators stay in registers.
template <std::size_t ROWS>
__attribute__((target("avx2"))) void dot_rows_avx2(const std::uint8_t* matrix, std::size_t cols,
                                                   const std::uint8_t* const* in, std::uint8_t* const* out,
                                                   std::size_t whole) {
  const __m256i mask = _mm256_set1_epi8(0x0F);
  // `whole` must be a multiple of 32, as each step reads and writes full 32-byte vectors.
  for (std::size_t i = 0; i < whole; i += 32) {
    __m256i acc[ROWS];
    for (std::size_t r = 0; r < ROWS; ++r) acc[r] = _mm256_setzero_si256();
    for (std::size_t c = 0; c < cols; ++c) {
      const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[c] + i));
      const __m256i lo = _mm256_and_si256(d, mask);
      // There is no byte-wise shift, so 64-bit lanes are shifted and the mask removes the bits
      // that slid in from the neighbouring byte.
      const __m256i hi = _mm256_and_si256(_mm256_srli_epi64(d, 4), mask);
      for (std::size_t r = 0; r < ROWS; ++r) {
        const std::uint8_t* t = nibble_table_of(matrix[r * cols + c]);
        // The shuffle looks up within each 128-bit half separately, so the 16-byte table has to be
        // present in both halves.
        const __m256i tl = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
        const __m256i th = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16)));
        acc[r] = _mm256_xor_si256(acc[r], _mm256_xor_si256(_mm256_shuffle_epi8(tl, lo), _mm256_shuffle_epi8(th, hi)));
      }
    }
    for (std::size_t r = 0; r < ROWS; ++r) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[r] + i), acc[r]);
  }
}

// Handles the full 32-byte steps and returns how many bytes that covers; the caller must do the
// rest. A length of 1000 gives 992, leaving 8.
std::size_t dot_avx2(const std::uint8_t* matrix, std::size_t cols, std::span<const std::uint8_t* const> in,
                     std::span<std::uint8_t* const> out, std::size_t length) {
  const std::size_t whole = length / 32 * 32;
  std::size_t r = 0;
  for (; r + 4 <= out.size(); r += 4) dot_rows_avx2<4>(matrix + r * cols, cols, in.data(), &out[r], whole);
  // `r` is not advanced after the loop, so at most one of these three remainders runs: 10 outputs
  // are done as 4 + 4 + 2.
  if (out.size() - r == 3) dot_rows_avx2<3>(matrix + r * cols, cols, in.data(), &out[r], whole);
  if (out.size() - r == 2) dot_rows_avx2<2>(matrix + r * cols, cols, in.data(), &out[r], whole);
  if (out.size() - r == 1) dot_rows_avx2<1>(matrix + r * cols, cols, in.data(), &out[r], whole);
  return whole;
}

// The 8 × 8 bit matrix of multiplying by c, for GF2P8AFFINEQB: byte 7 − i
// holds the row of output bit i, whose bit j is bit i of c · 2^j.
std::uint64_t affine_matrix(std::uint8_t c) {
  const auto powers = bit_products(c);
  std::uint64_t m = 0;
  for (int i = 0; i < 8; ++i) {
    std::uint64_t row = 0;
    for (int j = 0; j < 8; ++j) row |= std::uint64_t{(powers[j] >> i) & 1u} << j;
    // The instruction takes the row of output bit 0 from the top byte. For c = 1 row i is just bit
    // i, which gives the identity matrix 0x0102040810204080.
    m |= row << (8 * (7 - i));
  }
  return m;
}

// With GFNI: one affine instruction per coefficient and 64 bytes per step;
// the last partial step through masked loads and stores.
template <std::size_t ROWS>
__attribute__((target("avx512f,avx512bw,gfni"))) void dot_rows_gfni(const std::uint64_t* matrices, std::size_t cols,
                                                                    const std::uint8_t* const* in,
                                                                    std::uint8_t* const* out, std::size_t length) {
  for (std::size_t i = 0; i < length; i += 64) {
    const std::size_t n = std::min<std::size_t>(64, length - i);
    // A full step is handled apart because shifting a 64-bit mask by 64 is undefined. For a length
    // of 100 the second step has n = 36 and the low 36 bits set.
    const __mmask64 mask = n == 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
    __m512i acc[ROWS];
    for (std::size_t r = 0; r < ROWS; ++r) acc[r] = _mm512_setzero_si512();
    for (std::size_t c = 0; c < cols; ++c) {
      // Masked-out bytes read as zero and cannot fault, so a shard may end anywhere within the
      // step; the masked store likewise leaves the bytes past its end alone.
      const __m512i d = _mm512_maskz_loadu_epi8(mask, in[c] + i);
      for (std::size_t r = 0; r < ROWS; ++r)
        acc[r] = _mm512_xor_si512(
            acc[r], _mm512_gf2p8affine_epi64_epi8(d, _mm512_set1_epi64(static_cast<long long>(matrices[r * cols + c])), 0));
    }
    for (std::size_t r = 0; r < ROWS; ++r) _mm512_mask_storeu_epi8(out[r] + i, mask, acc[r]);
  }
}

std::size_t dot_gfni(std::span<const std::uint8_t> matrix, std::size_t cols, std::span<const std::uint8_t* const> in,
                     std::span<std::uint8_t* const> out, std::size_t length) {
  static const std::vector<std::uint64_t> by_value = [] {
    std::vector<std::uint64_t> v(256);
    for (unsigned c = 0; c < 256; ++c) v[c] = affine_matrix(static_cast<std::uint8_t>(c));
    return v;
  }();
  // Blocks of one shape follow each other: the matrices of the last
  // coefficient matrix are kept.
  thread_local std::vector<std::uint8_t> last;
  thread_local std::vector<std::uint64_t> m;
  // Contents are compared as well as size, since two matrices of equal size can differ, as when
  // `reconstruct` rebuilds other shards. The size test comes first because std::equal reads
  // last.size() bytes from `matrix`.
  if (last.size() != matrix.size() || !std::equal(last.begin(), last.end(), matrix.begin())) {
    last.assign(matrix.begin(), matrix.end());
    m.resize(matrix.size());
    for (std::size_t i = 0; i < matrix.size(); ++i) m[i] = by_value[matrix[i]];
  }
  std::size_t r = 0;
  for (; r + 4 <= out.size(); r += 4) dot_rows_gfni<4>(m.data() + r * cols, cols, in.data(), &out[r], length);
  if (out.size() - r == 3) dot_rows_gfni<3>(m.data() + r * cols, cols, in.data(), &out[r], length);
  if (out.size() - r == 2) dot_rows_gfni<2>(m.data() + r * cols, cols, in.data(), &out[r], length);
  if (out.size() - r == 1) dot_rows_gfni<1>(m.data() + r * cols, cols, in.data(), &out[r], length);
  return length;
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

bool have_gfni() {
  static const bool yes = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // The kernel needs 512-bit registers and byte masks besides GFNI itself, which is reported in
    // bit 8 of ecx for CPUID leaf 7, subleaf 0.
    if (!__builtin_cpu_supports("avx512bw") || !__builtin_cpu_supports("avx512f")) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (c >> 8 & 1) != 0;  // GFNI
  }();
  return yes;
}
#endif

void dot(std::span<const std::uint8_t> matrix, std::size_t cols, std::span<const std::uint8_t* const> in,
         std::span<std::uint8_t* const> out, std::size_t length, Kernel kernel) {
  // A request the processor cannot meet degrades instead of failing: gfni falls to avx2, and avx2
  // to scalar.
  if (kernel == Kernel::automatic) kernel = kernel_available(Kernel::gfni) ? Kernel::gfni : Kernel::avx2;
#if defined(__x86_64__)
  if (kernel == Kernel::gfni && have_gfni()) {
    // This kernel covers the tail through its masks, so no scalar pass follows.
    dot_gfni(matrix, cols, in, out, length);
    return;
  }
#endif
  const std::uint8_t* t = matrix.data();
  std::size_t done = 0;
#if defined(__x86_64__)
  if (kernel != Kernel::scalar && have_avx2()) done = dot_avx2(t, cols, in, out, length);
#endif
  // Starts where the vector kernel stopped, or at 0 when none ran.
  dot_scalar(t, cols, in, out, done, length);
}

// Shard pointers, reused per thread.
template <class T>
std::vector<T*>& pointers(int which) {
  // Each thread has two lists per pointer type, picked by `which` (0 or 1). A later call with the
  // same type and index empties the list, so the returned reference must not be kept across calls.
  thread_local std::vector<T*> p[2];
  p[which].clear();
  return p[which];
}

// Inverts the n × n matrix `a` (row-major) in place by Gauss-Jordan
// elimination; false when it is singular.
bool invert(std::vector<std::uint8_t>& a, std::size_t n) {
  // `inv` starts as the identity and gets the same row operations as `a`; once `a` is reduced to
  // the identity, `inv` holds the inverse.
  std::vector<std::uint8_t> inv(n * n, 0);
  for (std::size_t i = 0; i < n; ++i) inv[i * n + i] = 1;
  for (std::size_t col = 0; col < n; ++col) {
    // A zero cannot be a pivot, so a row further down with a nonzero entry is swapped in. If there
    // is none, the matrix is singular and `a` is left partly reduced.
    std::size_t pivot = col;
    while (pivot < n && a[pivot * n + col] == 0) ++pivot;
    if (pivot == n) return false;
    if (pivot != col) {
      std::swap_ranges(a.begin() + long(pivot * n), a.begin() + long(pivot * n + n), a.begin() + long(col * n));
      std::swap_ranges(inv.begin() + long(pivot * n), inv.begin() + long(pivot * n + n),
                       inv.begin() + long(col * n));
    }
    // Taken before the loop, which overwrites the pivot with 1.
    const std::uint8_t scale = inverse(a[col * n + col]);
    for (std::size_t j = 0; j < n; ++j) {
      a[col * n + j] = multiply(a[col * n + j], scale);
      inv[col * n + j] = multiply(inv[col * n + j], scale);
    }
    for (std::size_t row = 0; row < n; ++row) {
      // Copied by value, because the loop below turns this very entry to zero at j = col while the
      // remaining columns still need the factor.
      const std::uint8_t f = a[row * n + col];
      if (row == col || f == 0) continue;
      for (std::size_t j = 0; j < n; ++j) {
        a[row * n + j] ^= multiply(f, a[col * n + j]);
        inv[row * n + j] ^= multiply(f, inv[col * n + j]);
      }
    }
  }
  a = std::move(inv);
  return true;
}

}  // namespace

bool kernel_available(Kernel k) {
#if defined(__x86_64__)
  if (k == Kernel::gfni) return have_gfni();
  if (k == Kernel::avx2) return have_avx2();
#endif
  return k == Kernel::scalar || k == Kernel::automatic;
}

// Needs j < k and k + p ≤ 255. Then k + p differs from j, the XOR is nonzero and the inverse
// exists: k = 4, p = 0, j = 1 gives 1 / 5 = 0xA7.
std::uint8_t cauchy_coefficient(std::size_t k, std::size_t p, std::size_t j) {
  return inverse(static_cast<std::uint8_t>((k + p) ^ j));
}

Result<void> encode(std::span<const std::span<const std::uint8_t>> data,
                    std::span<const std::span<std::uint8_t>> parity, Kernel kernel) {
  const std::size_t k = data.size(), m = parity.size();
  QS_TRY(check_block(k, m));
  QS_TRY(check_lengths(data, parity));
  if (m == 0) return {};
  // The coefficients of the last block shape are kept.
  thread_local std::vector<std::uint8_t> matrix;
  // Both numbers form the cache key: k enters the coefficients and m sets the row count. The
  // initial 0 matches no accepted block, as k is at least 1.
  thread_local std::size_t matrix_k = 0, matrix_m = 0;
  if (matrix_k != k || matrix_m != m) {
    matrix.resize(m * k);
    for (std::size_t p = 0; p < m; ++p)
      for (std::size_t j = 0; j < k; ++j) matrix[p * k + j] = cauchy_coefficient(k, p, j);
    matrix_k = k;
    matrix_m = m;
  }
  auto& in = pointers<const std::uint8_t>(0);
  for (auto s : data) in.push_back(s.data());
  auto& out = pointers<std::uint8_t>(1);
  for (auto s : parity) out.push_back(s.data());
  dot(matrix, k, in, out, data[0].size(), kernel);
  return {};
}

// Multiplies by adding logarithms, without the nibble tables or vector kernels, so it shares just
// the coefficients and the checks with `encode`.
Result<void> encode_reference(std::span<const std::span<const std::uint8_t>> data,
                              std::span<const std::span<std::uint8_t>> parity) {
  const std::size_t k = data.size(), m = parity.size();
  QS_TRY(check_block(k, m));
  QS_TRY(check_lengths(data, parity));
  const Tables& t = tables();
  for (std::size_t p = 0; p < m; ++p) {
    std::fill(parity[p].begin(), parity[p].end(), 0);
    for (std::size_t j = 0; j < k; ++j) {
      const std::size_t log_c = log(t, cauchy_coefficient(k, p, j));
      // Zero has no logarithm and contributes nothing to the sum, so it is skipped.
      for (std::size_t i = 0; i < data[j].size(); ++i)
        if (data[j][i] != 0) parity[p][i] ^= exp(t, log_c + log(t, data[j][i]));
    }
  }
  return {};
}

Result<void> reconstruct(std::size_t k, std::span<const std::span<std::uint8_t>> shards,
                         std::span<const bool> present) {
  // Has to precede the subtraction below, which would wrap around for fewer than k shards.
  if (shards.size() < k) return fail(fmt::format("invalid Reed-Solomon block {}+0", k));
  const std::size_t m = shards.size() - k;
  QS_TRY(check_block(k, m));
  if (present.size() != shards.size()) return fail("Reed-Solomon presence list of the wrong size");
  QS_TRY(check_lengths(shards, std::span<const std::span<std::uint8_t>>()));
  std::vector<std::size_t> missing, chosen;
  // Data shards that arrived are preferred, as they give identity rows. With k = 4, data shard 1
  // lost and the first parity shard present, `missing` is {1} and `chosen` becomes {0, 2, 3, 4}.
  for (std::size_t j = 0; j < k; ++j) (present[j] ? chosen : missing).push_back(j);
  if (missing.empty()) return {};
  for (std::size_t p = k; p < shards.size() && chosen.size() < k; ++p)
    if (present[p]) chosen.push_back(p);
  if (chosen.size() < k)
    return fail(fmt::format("Reed-Solomon block {}+{} has only {} of the {} shards it needs", k, m,
                            chosen.size(), k));
  // Row r of the system: the identity row of data shard j, or the Cauchy row
  // of parity shard p.
  std::vector<std::uint8_t> a(k * k, 0);
  for (std::size_t r = 0; r < k; ++r) {
    const std::size_t s = chosen[r];
    if (s < k)
      a[r * k + s] = 1;
    else
      for (std::size_t j = 0; j < k; ++j) a[r * k + j] = cauchy_coefficient(k, s - k, j);
  }
  // The inverse turns the chosen shards back into the data shards: its row d holds the factors
  // that yield data shard d.
  if (!invert(a, k)) return fail("Reed-Solomon system is singular");
  std::vector<std::uint8_t> rows;
  rows.reserve(missing.size() * k);
  // Rows of data shards that arrived are left out, so the work grows with the number of losses.
  for (std::size_t d : missing) rows.insert(rows.end(), a.begin() + long(d * k), a.begin() + long(d * k + k));
  // The order of `chosen` must match the row order of the system inverted above. Inputs are
  // present shards and outputs missing ones, so no kernel overwrites a shard it still has to read.
  auto& in = pointers<const std::uint8_t>(0);
  for (std::size_t s : chosen) in.push_back(shards[s].data());
  auto& out = pointers<std::uint8_t>(1);
  for (std::size_t d : missing) out.push_back(shards[d].data());
  dot(rows, k, in, out, shards[0].size(), Kernel::automatic);
  return {};
}

}  // namespace qs::fec
