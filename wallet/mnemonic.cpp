/*
 * Converts between 16 bytes of entropy and twelve BIP39 words, checks typed phrases, and stretches
 * a phrase into a 64-byte seed whose first 32 bytes become the wallet key. generate and
 * from_entropy push bits through WordPacker to emit words. validate maps words back to indexes and
 * repacks them into bytes to recompute the 4-bit checksum. to_private_key runs validate, then
 * to_seed, then a public-key derivation that refuses unusable keys. Buffers holding entropy, the
 * phrase, the salt or the seed are cleared with crypto::wipe_whole.
 */
#include "wallet/mnemonic.h"

#include <cctype>
#include <stdexcept>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/crypto.h"
#include "wallet/bip39_wordlist.h"

namespace zelmor::mnemonic {
namespace {

constexpr size_t kEntropyBytes = 16;   // 128 bits of entropy
// 12 words x 11 bits = 132 bits: the 128 entropy bits plus a 4-bit checksum.
constexpr size_t kWordCount = 12;      // (128 + 4) / 11
constexpr int kSeedIterations = 2048;  // BIP39 seed stretching
constexpr size_t kSeedBytes = 64;      // PBKDF2-HMAC-SHA512 output
constexpr size_t kKeyBytes = 32;       // wallet key: the head of the seed

// Emits an 11-bit word each time at least 11 bits are waiting, most significant first.
class WordPacker {
public:
    explicit WordPacker(std::vector<std::string>& out) : out_(out) {}

    // Example: the first byte leaves 8 bits waiting; the second brings the count to 16, so the top
    // 11 become a word and 5 remain. Adds of 8 or 4 bits never hold more than 18 bits, so the
    // 32-bit accumulator may lose old high bits; only the low count_ bits matter, and the 0x7FF
    // mask drops the rest. After 16 bytes and 4 checksum bits, the 132 bits give exactly 12 words
    // with none left over.
    void add(uint32_t value, unsigned bits) {
        acc_ = (acc_ << bits) | (value & ((1u << bits) - 1));
        count_ += bits;
        while (count_ >= 11) {
            out_.emplace_back(bip39::WORDLIST[(acc_ >> (count_ - 11)) & 0x7FF]);
            count_ -= 11;
        }
    }

private:
    std::vector<std::string>& out_;
    uint32_t acc_ = 0;
    unsigned count_ = 0;
};

// Upper four bits of the first byte of SHA-256(entropy).
uint8_t checksum_bits(const std::vector<uint8_t>& entropy) {
    // Four bits because 128 entropy bits carry 128 / 32 checksum bits.
    return crypto::sha256(entropy).to_bytes()[0] >> 4;
}

// Position of the word in the list, or -1. Exact byte comparison over the sorted list.
int find_word(std::string_view word) {
    int lower = 0;
    int upper = static_cast<int>(bip39::WORDLIST_SIZE) - 1;
    while (lower <= upper) {
        const int middle = (lower + upper) / 2;
        const int cmp = word.compare(bip39::WORDLIST[middle]);
        if (cmp == 0) return middle;
        if (cmp < 0) {
            upper = middle - 1;
        } else {
            lower = middle + 1;
        }
    }
    return -1;
}

}  // namespace

std::vector<std::string> generate() {
    std::vector<uint8_t> entropy(kEntropyBytes);
    // RAND_bytes returns 1 only on success; the buffer is wiped before throwing as well.
    if (RAND_bytes(entropy.data(), static_cast<int>(entropy.size())) != 1) {
        crypto::wipe_whole(entropy);
        throw std::runtime_error("mnemonic: RAND_bytes failed");
    }
    std::vector<std::string> words = from_entropy(entropy);
    crypto::wipe_whole(entropy);
    return words;
}

std::vector<std::string> from_entropy(const std::vector<uint8_t>& entropy) {
    if (entropy.size() != kEntropyBytes) {
        // Only 16 bytes are accepted, since only 128 + 4 bits pack into exactly twelve words.
        throw std::runtime_error("mnemonic: se requieren 16 bytes de entropía (12 palabras)");
    }
    std::vector<std::string> words;
    words.reserve(kWordCount);
    WordPacker packer(words);
    for (uint8_t b : entropy) packer.add(b, 8);
    packer.add(checksum_bits(entropy), 4);
    return words;
}

bool validate(const std::vector<std::string>& words) {
    if (words.size() != kWordCount) return false;

    // 12 x 11 bits = 16 entropy bytes followed by 4 checksum bits in the high half of byte 17.
    std::vector<uint8_t> packed(kEntropyBytes + 1, 0);
    size_t bit = 0;
    for (const std::string& word : words) {
        const int index = find_word(word);
        if (index < 0) return false;
        for (int i = 10; i >= 0; --i, ++bit) {
            // Index bits go in most significant first at position bit, so the last word's final 4
            // bits land in the high nibble of packed[16].
            if ((index >> i) & 1) packed[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
        }
    }
    const uint8_t stored = packed[kEntropyBytes] >> 4;
    packed.resize(kEntropyBytes);
    // Hashes only the first 16 bytes, as from_entropy did, so any wrong word or order mismatches
    // the stored nibble.
    const bool ok = checksum_bits(packed) == stored;
    crypto::wipe_whole(packed);
    return ok;
}

// The words are joined exactly as given, so any difference in case or spelling produces a
// different seed.
std::vector<uint8_t> to_seed(const std::vector<std::string>& words, const std::string& passphrase) {
    std::string phrase;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i) phrase.push_back(' ');
        phrase += words[i];
    }
    std::string salt = "mnemonic";
    salt += passphrase;

    std::vector<uint8_t> seed(kSeedBytes);
    const int rc = PKCS5_PBKDF2_HMAC(phrase.data(), static_cast<int>(phrase.size()),
                                     reinterpret_cast<const unsigned char*>(salt.data()),
                                     static_cast<int>(salt.size()), kSeedIterations, EVP_sha512(),
                                     static_cast<int>(seed.size()), seed.data());
    // Cleared before rc is checked, so the failure path clears them as well.
    crypto::wipe_whole(phrase);
    crypto::wipe_whole(salt);
    if (rc != 1) {
        crypto::wipe_whole(seed);
        throw std::runtime_error("mnemonic: PBKDF2-HMAC-SHA512 failed");
    }
    return seed;
}

std::vector<uint8_t> to_private_key(const std::vector<std::string>& words, const std::string& passphrase) {
    if (!validate(words)) {
        throw std::runtime_error("mnemonic: frase inválida (palabra desconocida o checksum incorrecto)");
    }
    std::vector<uint8_t> seed = to_seed(words, passphrase);
    // The wallet key is the first 32 of the 64 seed bytes; the other 32 are wiped with the seed.
    std::vector<uint8_t> key(seed.begin(), seed.begin() + kKeyBytes);
    crypto::wipe_whole(seed);
    try {
        // Refuses a key outside [1, n): such a key would not make a usable wallet.
        crypto::derive_public_key(key);
    } catch (...) {
        crypto::wipe_whole(key);
        throw;
    }
    return key;
}

std::vector<std::string> split_phrase(const std::string& text) {
    std::vector<std::string> words;
    std::string current;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Each char is cast to unsigned char first, so bytes above 0x7F stay valid for isspace and
        // tolower. Multibyte characters pass through byte by byte, and tolower follows the current
        // C locale.
        if (std::isspace(byte)) {
            if (!current.empty()) words.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(static_cast<char>(std::tolower(byte)));
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

}  // namespace zelmor::mnemonic
