#include "znft/znft_manager.h"

#include "core/crypto.h"

namespace znft {

// ---- Control payload as message text ------------------------------------

std::string ZnftManager::encode_control_payload_message(const ZnftControlPayload& payload, const Bytes& signature) {
    const Bytes bytes = payload.serialise(signature);
    return std::string(bytes.begin(), bytes.end());
}

bool ZnftManager::decode_control_payload_message(const std::string& message, ZnftControlPayload& payload,
                                                 Bytes& signature) {
    if (message.size() <= 3 || message.compare(0, 4, "ZNFT") != 0) return false;
    const Bytes bytes(message.begin(), message.end());
    if (!payload.deserialise(bytes)) return false;
    const size_t signed_size = ZnftControlPayload::kSignedFixedSize + payload.name_len;
    if (bytes.size() < signed_size + 2) return false;
    const size_t length = static_cast<size_t>(bytes[signed_size]) << 8 | bytes[signed_size + 1];
    if (bytes.size() < signed_size + 2 + length) return false;
    signature.assign(bytes.begin() + static_cast<long>(signed_size + 2),
                     bytes.begin() + static_cast<long>(signed_size + 2 + length));
    return true;
}

bool ZnftManager::verify_control_payload_signature(const ZnftControlPayload& payload, const Bytes& signature,
                                                   const Bytes& public_key) {
    const Hash32 digest = crypto::sha256(payload.serialise_for_signing());
    return zelmor::crypto::verify_signature(Bytes(digest.begin(), digest.end()), signature, public_key);
}

}  // namespace znft
