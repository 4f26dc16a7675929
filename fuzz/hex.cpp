// Hex text: any bytes written as hex read back unchanged; any text reads as bytes or is refused
// (the reader is lenient by design), and 256-bit values read from hex print back in canonical form.
#include "core/crypto.h"
#include "core/uint256.h"
#include "fuzz_support.h"

#include <stdexcept>

using namespace zelmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Bytes raw(data, data + size);
    const std::string hex = crypto::bytes_to_hex(raw);
    FUZZ_CHECK(hex.size() == 2 * size);
    FUZZ_CHECK(crypto::hex_to_bytes(hex) == raw);

    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const fuzz::Bytes bytes = crypto::hex_to_bytes(text);
        FUZZ_CHECK(bytes.size() <= size / 2 + 1);
        FUZZ_CHECK(crypto::hex_to_bytes(crypto::bytes_to_hex(bytes)) == bytes);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    try {
        const uint256 v = uint256::from_hex(text);
        FUZZ_CHECK(uint256::from_hex(v.to_hex()) == v);
    } catch (const std::exception&) {
    }
    return 0;
}
