// Base58 text and addresses.
//
// Address payload: version (1 byte), HASH160 of the public key (20 bytes),
// first 4 bytes of hash256 of the first 21 bytes (checksum).
#include <array>
#include <stdexcept>

#include "core/crypto.h"

namespace zelmor::crypto {

namespace {

constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr size_t kHashSize = 20;
constexpr size_t kChecksumSize = 4;
constexpr size_t kPayloadSize = 1 + kHashSize + kChecksumSize;
// Any text this long decodes to more than kPayloadSize bytes: even with no
// leading '1', 36 characters carry a value of at least 58^35 > 256^25.
constexpr size_t kLongestPayloadText = 35;

constexpr std::array<int8_t, 256> make_digit_table() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 58; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr std::array<int8_t, 256> kDigitValue = make_digit_table();

int digit_value(char c) { return kDigitValue[static_cast<uint8_t>(c)]; }

[[noreturn]] void invalid_character() { throw std::runtime_error("base58_decode: invalid character"); }

std::vector<uint8_t> checksummed(std::vector<uint8_t> payload) {
    const uint256 check = hash256(payload);
    payload.insert(payload.end(), check.data.begin(), check.data.begin() + kChecksumSize);
    return payload;
}

}  // namespace

std::string base58_encode(const std::vector<uint8_t>& data) {
    // Base-58 digits, least significant first; one zero digit to start with,
    // which a zero value keeps and prints.
    std::vector<uint8_t> digits;
    digits.reserve(data.size() * 138 / 100 + 1);
    digits.push_back(0);
    for (uint8_t byte : data) {
        unsigned carry = byte;
        for (auto& d : digits) {
            carry += static_cast<unsigned>(d) << 8;
            d = static_cast<uint8_t>(carry % 58);
            carry /= 58;
        }
        while (carry > 0) {
            digits.push_back(static_cast<uint8_t>(carry % 58));
            carry /= 58;
        }
    }
    size_t zeros = 0;
    while (zeros < data.size() && data[zeros] == 0) ++zeros;
    std::string out(zeros, '1');
    out.reserve(zeros + digits.size());
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
    return out;
}

std::vector<uint8_t> base58_decode(const std::string& text) {
    // Value bytes, least significant first; one zero byte to start with.
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() * 733 / 1000 + 1);
    bytes.push_back(0);
    for (char c : text) {
        const int value = digit_value(c);
        if (value < 0) invalid_character();
        unsigned carry = static_cast<unsigned>(value);
        for (auto& b : bytes) {
            carry += static_cast<unsigned>(b) * 58;
            b = static_cast<uint8_t>(carry);
            carry >>= 8;
        }
        while (carry > 0) {
            bytes.push_back(static_cast<uint8_t>(carry));
            carry >>= 8;
        }
    }
    size_t ones = 0;
    while (ones < text.size() && text[ones] == '1') ++ones;
    std::vector<uint8_t> out(ones, 0);
    out.insert(out.end(), bytes.rbegin(), bytes.rend());
    return out;
}

std::string hash160_to_address(const std::vector<uint8_t>& hash160, uint8_t version) {
    if (hash160.size() != kHashSize) return {};
    std::vector<uint8_t> payload;
    payload.reserve(kPayloadSize);
    payload.push_back(version);
    payload.insert(payload.end(), hash160.begin(), hash160.end());
    return base58_encode(checksummed(std::move(payload)));
}

std::string pubkey_to_address(const std::vector<uint8_t>& public_key, uint8_t version) {
    return hash160_to_address(hash160(public_key), version);
}

std::vector<uint8_t> address_to_hash160(const std::string& address) {
    // Decoding is quadratic in the text's length; a text too long to be an
    // address gets the same verdict without it.
    if (address.size() > kLongestPayloadText) {
        for (char c : address)
            if (digit_value(c) < 0) invalid_character();
        throw std::runtime_error("address_to_hash160: invalid address length");
    }
    const std::vector<uint8_t> payload = base58_decode(address);
    if (payload.size() != kPayloadSize) throw std::runtime_error("address_to_hash160: invalid address length");
    const std::vector<uint8_t> expected = checksummed({payload.begin(), payload.begin() + 1 + kHashSize});
    if (!std::equal(expected.begin() + 1 + kHashSize, expected.end(), payload.begin() + 1 + kHashSize))
        throw std::runtime_error("address_to_hash160: invalid checksum");
    return {payload.begin() + 1, payload.begin() + 1 + kHashSize};
}

bool validate_address(const std::string& address) {
    try {
        address_to_hash160(address);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace zelmor::crypto
