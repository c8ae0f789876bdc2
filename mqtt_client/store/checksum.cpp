#include "store/checksum.h"

#include <array>
#include <cstddef>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace mqtt::store {

namespace {

// Slicing by eight: eight tables, eight bytes a step. A payload is
// checksummed on every publish, and one byte a step cost more than the
// write of its record.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables crc_tables()
{
    CrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (size_t k = 1; k < 8; ++k)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr CrcTables kCrc = crc_tables();

}  // namespace

namespace {

#if defined(__x86_64__)
// Carry-less multiplication folds 64 bytes a step: every byte a message
// carries is checksummed when it is written and again when it is read
// back, and eight bytes a step took a third of a spool's work on long
// lines. The folding of Gopal, Ozturk et al. ("Fast CRC computation for
// generic polynomials using PCLMULQDQ", Intel, 2009) with the constants of
// this polynomial.
#define MQ_FOLDING __attribute__((target("pclmul,sse4.1")))

// A 128-bit lane goes d bytes forward by these two: x^(8d+32) and
// x^(8d-32) mod P, bit-reflected and shifted left one, the first for its
// low half, which holds the older bits.
alignas(16) constexpr uint64_t kFold16[] = {0x01751997d0, 0x00ccaa009e};
alignas(16) constexpr uint64_t kFold32[] = {0x00f1da05aa, 0x015a546366};
alignas(16) constexpr uint64_t kFold48[] = {0x003db1ecdc, 0x0174359406};
alignas(16) constexpr uint64_t kFold64[] = {0x0154442bd4, 0x01c6e41596};
alignas(16) constexpr uint64_t kFold128[] = {0x01e88ef372, 0x014a7fe880};
alignas(16) constexpr uint64_t kFold192[] = {0x01821d8bc0, 0x012e958ac4};
alignas(16) constexpr uint64_t kFold256[] = {0x011542778a, 0x01322d1430};

MQ_FOLDING __m128i load(const uint8_t* at)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

MQ_FOLDING __m128i constants(const uint64_t* k)
{
    return _mm_load_si128(reinterpret_cast<const __m128i*>(k));
}

// One 128-bit lane folded forward over the distance its constants say, and the next bytes added.
MQ_FOLDING __m128i fold(__m128i x, __m128i k, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)), next);
}

// The lane the folding left and the n bytes after it, the input's last
// (16 bytes at least before them), down to the register the table loop
// keeps. Inlined, so that the wide path below runs it in its own
// encoding: a call from there would leave the upper halves of the
// registers dirty to this one's SSE instructions, which then ran three
// times slower.
[[gnu::always_inline]] inline MQ_FOLDING uint32_t fold_down(__m128i x1, const uint8_t* p, size_t n)
{
    alignas(16) static const uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};  // x^64 mod P, as above
    alignas(16) static const uint64_t poly[] = {0x01db710641, 0x01f7011641};  // P and x^64 / P, reflected
    __m128i k = constants(kFold16);
    for (; n >= 16; p += 16, n -= 16)
        x1 = fold(x1, k, load(p));
    if (n > 0) {
        // Fewer than 16 left, not the tables' byte a step: the input's last
        // 16 bytes are the lane's last 16 - n and these n, and the lane's
        // first n go 16 bytes forward onto them. The shuffles move the
        // lane's bytes down by n or up by 16 - n (0x80 clears a byte).
        alignas(16) static const uint8_t shifts[48] = {
            0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
            0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
            0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
        const __m128i down = load(shifts + 16 + n);
        const __m128i last = _mm_blendv_epi8(_mm_shuffle_epi8(x1, down), load(p + n - 16), down);
        x1 = fold(_mm_shuffle_epi8(x1, load(shifts + n)), k, last);
    }
    // 128 bits to 64, then Barrett's reduction to 32.
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k, 0x10));
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x00), _mm_srli_si128(x1, 4));
    k = constants(poly);
    __m128i x = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x10);
    x = _mm_clmulepi64_si128(_mm_and_si128(x, low32), k, 0x00);
    return uint32_t(_mm_extract_epi32(_mm_xor_si128(x1, x), 1));
}

// n is at least 64; c the register as the table loop keeps it.
MQ_FOLDING uint32_t crc32_folded(const uint8_t* p, size_t n, uint32_t c)
{
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(int(c)));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    __m128i k = constants(kFold64);
    for (p += 64, n -= 64; n >= 64; p += 64, n -= 64) {
        x1 = fold(x1, k, load(p));
        x2 = fold(x2, k, load(p + 16));
        x3 = fold(x3, k, load(p + 32));
        x4 = fold(x4, k, load(p + 48));
    }
    k = constants(kFold16);
    return fold_down(fold(fold(fold(x1, k, x2), k, x3), k, x4), p, n);
}

bool folds()
{
    // Asked once, and after the features are known even before main.
    static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1"));
    return yes;
}

// The same on 512-bit registers where the processor has it: four of them
// fold 256 bytes a step.
#define MQ_FOLDING_WIDE __attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1")))

MQ_FOLDING_WIDE __m512i load_wide(const uint8_t* at)
{
    return _mm512_loadu_si512(at);
}

// The two constants in each of the four lanes.
MQ_FOLDING_WIDE __m512i spread(const uint64_t* k)
{
    return _mm512_setr_epi64(k[0], k[1], k[0], k[1], k[0], k[1], k[0], k[1]);
}

MQ_FOLDING_WIDE __m512i fold_wide(__m512i x, __m512i k, __m512i next)
{
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x11), _mm512_clmulepi64_epi128(x, k, 0x00), next,
                                     0x96);
}

// Four registers of consecutive bytes, the oldest first, folded into the
// last: the products all at once, then their sum.
MQ_FOLDING_WIDE __m128i join(__m512i a, __m512i b, __m512i c, __m512i d)
{
    __m512i x = fold_wide(a, spread(kFold192), fold_wide(b, spread(kFold128), fold_wide(c, spread(kFold64), d)));
    // Its four lanes likewise into the last one; the zero constants leave
    // that lane out of the products, and it goes in as it is.
    const __m512i k = _mm512_setr_epi64(kFold48[0], kFold48[1], kFold32[0], kFold32[1], kFold16[0], kFold16[1], 0, 0);
    x = fold_wide(x, k, _mm512_maskz_mov_epi64(0xC0, x));
    // (Masked extracts: gcc 12 takes the plain ones' undefined lanes for uninitialised.)
    __m256i h = _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(0xF, x, 0),
                                 _mm512_maskz_extracti64x4_epi64(0xF, x, 1));
    return _mm_xor_si128(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
}

// n is at least 256; c as above.
MQ_FOLDING_WIDE uint32_t crc32_folded_wide(const uint8_t* p, size_t n, uint32_t c)
{
    const __m512i k = spread(kFold256);
    __m512i x0 = _mm512_xor_si512(load_wide(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(int(c))));
    __m512i x1 = load_wide(p + 64), x2 = load_wide(p + 128), x3 = load_wide(p + 192);
    for (p += 256, n -= 256; n >= 256; p += 256, n -= 256) {
        x0 = fold_wide(x0, k, load_wide(p));
        x1 = fold_wide(x1, k, load_wide(p + 64));
        x2 = fold_wide(x2, k, load_wide(p + 128));
        x3 = fold_wide(x3, k, load_wide(p + 192));
    }
    // Each whole 64 bytes left takes the register 256 bytes before it, so
    // that the last four registers are joined in one step, not one fold a
    // block after it.
    __m128i x;
    switch (n / 64) {
    case 0: x = join(x0, x1, x2, x3); break;
    case 1: x = join(x1, x2, x3, fold_wide(x0, k, load_wide(p))); break;
    case 2: x = join(x2, x3, fold_wide(x0, k, load_wide(p)), fold_wide(x1, k, load_wide(p + 64))); break;
    default:
        x = join(x3, fold_wide(x0, k, load_wide(p)), fold_wide(x1, k, load_wide(p + 64)),
                 fold_wide(x2, k, load_wide(p + 128)));
    }
    return fold_down(x, p + (n & ~size_t(63)), n & 63);
}

bool folds_wide()
{
    static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx512f") &&
                                                       __builtin_cpu_supports("vpclmulqdq") && folds());
    return yes;
}
#endif

}  // namespace

uint32_t crc32_within(std::span<const uint8_t> bytes, CrcPath widest)
{
    uint32_t c = 0xFFFFFFFFu;
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
#if defined(__x86_64__)
    if (n >= 64 && widest != CrcPath::Table && folds())
        return ~(n >= 256 && widest == CrcPath::Fold512 && folds_wide() ? crc32_folded_wide(p, n, c)
                                                                       : crc32_folded(p, n, c));
#endif
    for (; n >= 8; p += 8, n -= 8) {
        uint32_t lo = c ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
        c = kCrc[7][lo & 0xFF] ^ kCrc[6][(lo >> 8) & 0xFF] ^ kCrc[5][(lo >> 16) & 0xFF] ^ kCrc[4][lo >> 24] ^
            kCrc[3][p[4]] ^ kCrc[2][p[5]] ^ kCrc[1][p[6]] ^ kCrc[0][p[7]];
    }
    for (; n > 0; ++p, --n)
        c = kCrc[0][(c ^ *p) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

uint32_t crc32(std::span<const uint8_t> bytes)
{
    return crc32_within(bytes, CrcPath::Fold512);
}

}  // namespace mqtt::store
