/*
 * Implements uint256's arithmetic, shifts, conversions and a keyed bucket hash. Addition,
 * subtraction and the hash read the 32 little-endian bytes as four 64-bit limbs through limb and
 * set_limb, so results do not depend on host byte order. Multiplication and division by a 64-bit
 * number work byte by byte, carrying a 64-bit value between bytes. Wide division is
 * shift-and-subtract, built from highest_bit, the shifts, comparison and subtraction. The hash key
 * is drawn from std::random_device once per process, on first use, and SipHash-1-3 runs over the
 * four limbs.
 */
#include "core/uint256.h"

#include "core/serialize.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

#include "core/hex_pair.h"

namespace zelmor {

namespace {

constexpr size_t kBytes = 32;
constexpr size_t kHexDigitsLen = 64;

// Little-endian 64-bit limb i (0 = least significant), independent of host order.
uint64_t limb(const uint256& v, size_t i) {
    uint64_t x = 0;
    // Byte i*8+7 is read first, so it ends up in the top 8 bits; bytes 01 00 00 00 00 00 00 00
    // give 1.
    for (size_t b = 8; b-- > 0;) x = x << 8 | v.data[i * 8 + b];
    return x;
}

void set_limb(uint256& v, size_t i, uint64_t x) {
    for (size_t b = 0; b < 8; ++b) v.data[i * 8 + b] = static_cast<uint8_t>(x >> (8 * b));
}

}  // namespace

uint256::uint256(const std::string& hex) {
    std::string text = hex;
    // Only a lower-case "0x" is stripped; "0X" stays and reaches the digit parser.
    if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') text.erase(0, 2);
    // Left padding makes "ff" into 62 zeros then "ff", so data[0] becomes 0xff and every other
    // byte 0.
    if (text.size() < kHexDigitsLen) text.insert(0, kHexDigitsLen - text.size(), '0');
    // Group k is the k-th most significant byte; digits past the 64th are ignored.
    for (size_t k = 0; k < kBytes; ++k) data[kBytes - 1 - k] = detail::hex_pair_value(text.data() + 2 * k);
}

uint256::uint256(const std::vector<uint8_t>& bytes) {
    // A shorter vector leaves the remaining high bytes at their zero default.
    std::copy_n(bytes.begin(), std::min(bytes.size(), kBytes), data.begin());
}

uint256::uint256(uint64_t v) { set_limb(*this, 0, v); }

uint256 uint256::operator<<(unsigned int n) const {
    uint256 r;
    // A shift of 256 or more would move every byte out of range, so it returns zero early.
    if (n >= 256) return r;
    const size_t byte_shift = n / 8;
    const unsigned bit_shift = n % 8;
    for (size_t k = byte_shift; k < kBytes; ++k) {
        unsigned v = static_cast<unsigned>(data[k - byte_shift]) << bit_shift;
        // Brings in the high bits of the next lower source byte; the lowest written byte has none
        // below it. For n = 12: r[1] = data[0] << 4 and r[2] = data[1] << 4 | data[0] >> 4.
        if (bit_shift != 0 && k > byte_shift) v |= data[k - byte_shift - 1] >> (8 - bit_shift);
        r.data[k] = static_cast<uint8_t>(v);
    }
    return r;
}

uint256 uint256::operator>>(unsigned int n) const {
    uint256 r;
    if (n >= 256) return r;
    const size_t byte_shift = n / 8;
    const unsigned bit_shift = n % 8;
    for (size_t k = 0; k + byte_shift < kBytes; ++k) {
        unsigned v = data[k + byte_shift] >> bit_shift;
        // Brings down the low bits of the next higher source byte; the top source byte has none
        // above it.
        if (bit_shift != 0 && k + byte_shift + 1 < kBytes) v |= static_cast<unsigned>(data[k + byte_shift + 1]) << (8 - bit_shift);
        r.data[k] = static_cast<uint8_t>(v);
    }
    return r;
}

uint256 uint256::operator+(const uint256& o) const {
    uint256 r;
    uint64_t carry = 0;
    for (size_t i = 0; i < 4; ++i) {
        const uint64_t a = limb(*this, i);
        const uint64_t s = a + limb(o, i);
        const uint64_t t = s + carry;
        // At most one of the two additions can wrap, so carry stays 0 or 1.
        carry = (s < a) | (t < s);
        set_limb(r, i, t);
    }
    return r;
}

uint256 uint256::operator-(const uint256& o) const {
    uint256 r;
    uint64_t borrow = 0;
    for (size_t i = 0; i < 4; ++i) {
        const uint64_t a = limb(*this, i);
        const uint64_t b = limb(o, i);
        const uint64_t d = a - b;
        const uint64_t t = d - borrow;
        // Borrows when b exceeds a, or when taking the previous borrow from a zero difference
        // wraps.
        borrow = (a < b) | (d < borrow);
        set_limb(r, i, t);
    }
    return r;
}

uint256 uint256::operator*(uint64_t m) const {
    // The 64-bit intermediate is part of the result's definition: a factor
    // above 2^56 wraps, and callers rely on the exact bytes.
    uint256 r;
    uint64_t carry = 0;
    for (size_t i = 0; i < kBytes; ++i) {
        const uint64_t t = carry + m * data[i];
        r.data[i] = static_cast<uint8_t>(t);
        carry = t >> 8;
    }
    return r;
}

uint256 uint256::operator/(uint64_t d) const {
    if (d == 0) throw std::runtime_error("Division by zero");
    uint256 q;
    uint64_t rem = 0;
    for (size_t i = kBytes; i-- > 0;) {
        const uint64_t t = rem << 8 | data[i];
        q.data[i] = static_cast<uint8_t>(t / d);
        rem = t % d;
    }
    return q;
}

uint256 uint256::operator/(const uint256& d) const {
    if (d.is_zero()) throw std::runtime_error("Division by zero");
    uint256 q;
    // n is how far the divisor must be shifted to line up its top bit with the dividend's. A
    // negative n means the divisor is larger, so the quotient is zero. Example, 100 / 7: bits 6
    // and 2 give n = 4. Then 112 does not fit, and 56, 28 and 14 do, leaving bits 3, 2 and 1 set:
    // q = 14, remainder 2.
    const int n = highest_bit() - d.highest_bit();
    if (n < 0) return q;
    uint256 rem = *this;
    uint256 s = d << static_cast<unsigned>(n);
    for (int bit = n; bit >= 0; --bit) {
        if (s <= rem) {
            rem = rem - s;
            q.data[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
        }
        s = s >> 1;
    }
    return q;
}

uint256 uint256::operator~() const {
    uint256 r;
    for (size_t i = 0; i < kBytes; ++i) r.data[i] = static_cast<uint8_t>(~data[i]);
    return r;
}

uint64_t uint256::low64() const { return limb(*this, 0); }

int uint256::highest_bit() const {
    for (size_t i = kBytes; i-- > 0;) {
        if (data[i] == 0) continue;
        int bit = 7;
        while (!(data[i] >> bit & 1)) --bit;
        return static_cast<int>(i) * 8 + bit;
    }
    return -1;
}

bool uint256::is_zero() const {
    return std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; });
}

double uint256::to_double() const {
    double d = 0.0;
    // Horner's rule from the top byte; values beyond 2^53 lose their low bits.
    for (size_t i = kBytes; i-- > 0;) d = d * 256.0 + data[i];
    return d;
}

std::vector<uint8_t> uint256::to_bytes() const { return std::vector<uint8_t>(data.begin(), data.end()); }

uint256 uint256::deserialize(const std::vector<uint8_t>& in, size_t& offset) {
    need(in, offset, kBytes, "Not enough bytes to deserialize uint256");
    uint256 v;
    std::memcpy(v.data.data(), in.data() + offset, kBytes);
    offset += kBytes;
    return v;
}

std::string uint256::to_hex() const {
    std::string out(kHexDigitsLen, '0');
    for (size_t k = 0; k < kBytes; ++k) {
        const uint8_t b = data[kBytes - 1 - k];
        out[2 * k] = detail::kHexDigits[b >> 4];
        out[2 * k + 1] = detail::kHexDigits[b & 0x0f];
    }
    return out;
}

namespace {

uint64_t rotl(uint64_t x, int b) { return x << b | x >> (64 - b); }

struct SipKey {
    uint64_t k0, k1;
};

const SipKey& bucket_key() {
    static const SipKey key = [] {
        std::random_device rd;
        // Each 64-bit key word is built from two draws.
        auto word = [&rd] { return static_cast<uint64_t>(rd()) << 32 | rd(); };
        return SipKey{word(), word()};
    }();
    return key;
}

}  // namespace

// SipHash-1-3 over the four limbs.
size_t uint256_bucket_hash(const uint256& value) noexcept {
    const SipKey& key = bucket_key();
    uint64_t v0 = 0x736f6d6570736575ULL ^ key.k0;
    uint64_t v1 = 0x646f72616e646f6dULL ^ key.k1;
    uint64_t v2 = 0x6c7967656e657261ULL ^ key.k0;
    uint64_t v3 = 0x7465646279746573ULL ^ key.k1;
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    // Each limb is one 8-byte message block with one compression round, the "1" of SipHash-1-3.
    for (size_t i = 0; i < 4; ++i) {
        const uint64_t m = limb(value, i);
        v3 ^= m;
        round();
        v0 ^= m;
    }
    // The final block holds only the message length, 32, in its top byte, since the message is a
    // whole number of blocks.
    const uint64_t last = static_cast<uint64_t>(kBytes) << 56;
    v3 ^= last;
    round();
    v0 ^= last;
    // Finalization flag, then the three rounds that make up the "3" of SipHash-1-3.
    v2 ^= 0xff;
    round();
    round();
    round();
    return static_cast<size_t>(v0 ^ v1 ^ v2 ^ v3);
}

}  // namespace zelmor
