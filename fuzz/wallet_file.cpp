// Wallet files, two ways. Byte 0 even: the rest is the file as it lies on disk (headers, parameters,
// the encrypted record). Byte 0 odd: the rest is the decrypted payload, sealed here into a format-3
// file under the test password, so that the payload reader (label, contacts, chats) is reached past
// the authentication tag. A load succeeds or refuses; a loaded wallet holds a consistent key, and a
// second load of the same file gives the same wallet.
#include "core/crypto.h"
#include "fuzz_support.h"
#include "wallet/wallet.h"

#include <cstring>

using namespace zelmor;

namespace {

const std::string kPassword = "fuzz password";
const fuzz::Bytes kSalt(32, 0x5A);
constexpr uint64_t kSmallN = 16;  // a cost the harness can afford millions of times

void put_le(fuzz::Bytes& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t get_le(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// Key derivation the loader accepts but the harness cannot afford millions of times (the loader's own
// bounds allow seconds per file); headers the loader refuses are passed on, so that its bounds are fuzzed.
bool too_costly(const uint8_t* file, size_t size) {
    if (size < 11 || std::memcmp(file, "ZELMOR", 6) != 0) return false;
    if (file[6] == 3 && size >= 23) {
        const unsigned __int128 n = get_le(file + 7, 8), r = get_le(file + 15, 4), p = get_le(file + 19, 4);
        const unsigned __int128 work = n * r * p;
        return work > 4096 && work <= (uint64_t{1} << 23) && p + 2 <= n;
    }
    if (file[6] == 2) {
        const uint64_t iterations = get_le(file + 7, 4);
        return iterations > 4096 && iterations <= 10'000'000;
    }
    return false;
}

fuzz::Bytes sealed_file(const uint8_t* payload, size_t size) {
    static const fuzz::Bytes public_key = crypto::derive_public_key(
        crypto::scrypt_kdf(fuzz::Bytes(kPassword.begin(), kPassword.end()), kSalt, kSmallN, 1, 1, 32));
    fuzz::Bytes file = {'Z', 'E', 'L', 'M', 'O', 'R', 3};
    put_le(file, kSmallN, 8);
    put_le(file, 1, 4);
    put_le(file, 1, 4);
    file.insert(file.end(), kSalt.begin(), kSalt.end());
    const fuzz::Bytes record =
        crypto::encrypt_message(std::string(payload, payload + size), public_key).serialize();
    file.insert(file.end(), record.begin(), record.end());
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    fuzz::Bytes file;
    if (data[0] % 2 == 0) {
        if (too_costly(data + 1, size - 1)) return 0;
        file.assign(data + 1, data + size);
    } else {
        file = sealed_file(data + 1, size - 1);
    }
    const std::string path = fuzz::scratch_dir() + "/wallet.dat";
    fuzz::write_file(path, file.data(), file.size());

    Wallet w;
    bool loaded = false;
    try {
        loaded = w.load_from_file(path, kPassword);
    } catch (const std::runtime_error&) {
        return 0;  // a decrypted payload whose 32 key bytes are no valid scalar
    }
    if (!loaded) return 0;
    FUZZ_CHECK(w.private_key.size() == 32);
    FUZZ_CHECK(w.public_key == crypto::derive_public_key(w.private_key));
    FUZZ_CHECK(w.address == crypto::pubkey_to_address(w.public_key, 0));

    Wallet again;
    FUZZ_CHECK(again.load_from_file(path, kPassword));
    FUZZ_CHECK(again.private_key == w.private_key && again.label == w.label);
    FUZZ_CHECK(again.address_book.size() == w.address_book.size());
    FUZZ_CHECK(again.chats.size() == w.chats.size());
    for (const auto& [address, entry] : w.address_book) {
        FUZZ_CHECK(again.address_book.at(address).label == entry.label);
        FUZZ_CHECK(again.address_book.at(address).notes == entry.notes);
    }
    return 0;
}
