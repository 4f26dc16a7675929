// Encrypted-message records: a record that parses writes back exactly the bytes it was read from,
// and decryption of any record with any key refuses without failing.
#include "core/crypto.h"
#include "fuzz_support.h"

using namespace zelmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Bytes bytes(data, data + size);
    size_t offset = 0;
    crypto::EncryptedMessage message;
    try {
        message = crypto::EncryptedMessage::deserialize(bytes, offset);
    } catch (const std::runtime_error&) {
        return 0;
    }
    FUZZ_CHECK(offset <= size);
    FUZZ_CHECK(message.serialize() == fuzz::Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(offset)));
    static const fuzz::Bytes key(32, 0x11);
    try {
        crypto::decrypt_message(message, key);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
