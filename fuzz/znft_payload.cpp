// The signed control payload a transfer announcement carries: whatever reads writes back the bytes it
// was read from (up to the signature), and reading those gives the same fields.
#include "fuzz_support.h"
#include "znft/znft_transfer_db.h"

#include <cstring>

using namespace znft;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Bytes bytes(data, data + size);
    ZnftControlPayload payload;
    if (!payload.deserialise(bytes)) return 0;
    FUZZ_CHECK(payload.name_len <= ZnftControlPayload::kMaxName);
    const Bytes signed_part = payload.serialise_for_signing();
    FUZZ_CHECK(signed_part.size() == ZnftControlPayload::kSignedFixedSize + payload.name_len);
    FUZZ_CHECK(signed_part.size() <= size && std::equal(signed_part.begin(), signed_part.end(), bytes.begin()));
    ZnftControlPayload back;
    FUZZ_CHECK(back.deserialise(payload.serialise(Bytes(70, 0x30))));
    FUZZ_CHECK(back.serialise_for_signing() == signed_part);
    FUZZ_CHECK(!payload.verify_signature());
    return 0;
}
