// Base58 and addresses: any bytes encode to a text that decodes back to them (behind the encoder's
// extra leading zero); any text decodes or is refused; an address that validates names a 20-byte hash
// whose version-0 address validates too, and validate_address agrees with address_to_hash160.
#include "core/crypto.h"
#include "fuzz_support.h"

using namespace zelmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Text as text: decodes or is refused. (No fixed point: each encoding adds a leading '1'.)
    try {
        crypto::base58_decode(text);
    } catch (const std::runtime_error&) {
    }
    // Bytes as bytes: every input encodes.
    const fuzz::Bytes raw(data, data + size);
    const std::string encoded = crypto::base58_encode(raw);
    const fuzz::Bytes back = crypto::base58_decode(encoded);
    // The encoder's extra leading digit decodes to one extra zero byte in front.
    FUZZ_CHECK(back.size() >= raw.size() && std::equal(raw.rbegin(), raw.rend(), back.rbegin()));

    const bool valid = crypto::validate_address(text);
    try {
        const fuzz::Bytes hash = crypto::address_to_hash160(text);
        FUZZ_CHECK(valid && hash.size() == 20);
        FUZZ_CHECK(crypto::validate_address(crypto::hash160_to_address(hash, 0)));
    } catch (const std::runtime_error&) {
        FUZZ_CHECK(!valid);
    }
    return 0;
}
