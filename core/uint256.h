// 256-bit unsigned value: hashes, targets and chain work.
//
// A plain value type: 32 bytes, least significant first (data[0] is the low
// byte), no heap storage. Its 32-byte form is the one every wire and disk
// format uses; its hex text prints the most significant byte first, so the hex
// of a hash shows the digest bytes in reverse order. Arithmetic wraps modulo
// 2^256. Copies may be used on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zelmor {

class uint256 {
public:
    std::array<uint8_t, 32> data{};

    uint256() = default;
    // Hex text, most significant digit first: an optional "0x" (lower-case x
    // only), right-aligned to 64 digits; digits past the 64th are ignored.
    // Throws std::invalid_argument ("stoul") on a pair that holds no digit.
    uint256(const std::string& hex);
    // Copies the first min(size, 32) bytes into data[0] onward, unreversed.
    uint256(const std::vector<uint8_t>& bytes);
    uint256(uint64_t v);

    bool operator==(const uint256& o) const { return data == o.data; }
    bool operator!=(const uint256& o) const { return data != o.data; }
    bool operator<(const uint256& o) const { return compare(o) < 0; }
    bool operator<=(const uint256& o) const { return compare(o) <= 0; }
    bool operator>(const uint256& o) const { return !(*this <= o); }
    bool operator>=(const uint256& o) const { return compare(o) >= 0; }

    // Logical shifts; a shift of 256 or more gives zero.
    uint256 operator<<(unsigned int n) const;
    uint256 operator>>(unsigned int n) const;

    uint256 operator+(const uint256& o) const;
    uint256 operator-(const uint256& o) const;
    // Byte-wise product with a 64-bit running carry: exact only while
    // m <= 2^56, wraps silently above that.
    uint256 operator*(uint64_t m) const;
    // Truncating quotient; exact only while d <= 2^56. Throws
    // std::runtime_error("Division by zero") on d = 0.
    uint256 operator/(uint64_t d) const;
    // Truncating quotient by long division. Throws
    // std::runtime_error("Division by zero") on a zero divisor.
    uint256 operator/(const uint256& d) const;
    uint256 operator~() const;

    uint64_t low64() const;
    // Position of the most significant set bit, -1 for zero.
    int highest_bit() const;
    bool is_zero() const;
    double to_double() const;

    std::vector<uint8_t> to_bytes() const;
    std::vector<uint8_t> serialize() const { return to_bytes(); }
    // Reads 32 bytes at offset and advances it by 32. Throws
    // std::runtime_error("Not enough bytes to deserialize uint256") and leaves
    // offset alone when fewer than 32 bytes remain.
    static uint256 deserialize(const std::vector<uint8_t>& in, size_t& offset);

    static uint256 from_hex(const std::string& hex) { return uint256(hex); }
    // 64 lower-case digits, data[31] first.
    std::string to_hex() const;

private:
    // Negative, zero or positive as *this is below, equal to or above o. Inline: every map keyed by a hash
    // or an outpoint compares through it.
    int compare(const uint256& o) const {
        for (size_t i = data.size(); i-- > 0;) {
            if (data[i] != o.data[i]) return data[i] < o.data[i] ? -1 : 1;
        }
        return 0;
    }
};

}  // namespace zelmor

namespace zelmor {
// Bucket key for unordered containers, keyed with a per-process random secret
// so that a peer cannot grind ids that all land in one bucket.
size_t uint256_bucket_hash(const uint256& v) noexcept;
}  // namespace zelmor

template <>
struct std::hash<zelmor::uint256> {
    size_t operator()(const zelmor::uint256& v) const noexcept { return zelmor::uint256_bucket_hash(v); }
};
