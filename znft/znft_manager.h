// The transfer manager: sending, scanning, downloading, serving again and
// deleting file transfers, and the control payload as message text.
#pragma once

#include <string>

#include "znft/znft_crypto.h"
#include "znft/znft_transfer_db.h"

namespace znft {

class ZnftManager {
public:
    // ---- Control payload as message text ----

    // The bytes of payload.serialise(signature) as a string (binary; it may
    // hold zero bytes).
    static std::string encode_control_payload_message(const ZnftControlPayload& payload, const Bytes& signature);
    // False unless the text starts with "ZNFT", the signed part parses and
    // the announced signature is all there; bytes after it are ignored.
    static bool decode_control_payload_message(const std::string& message, ZnftControlPayload& payload,
                                               Bytes& signature);
    // The signature over SHA-256 of the signed part, under public_key.
    static bool verify_control_payload_signature(const ZnftControlPayload& payload, const Bytes& signature,
                                                 const Bytes& public_key);
};

}  // namespace znft
