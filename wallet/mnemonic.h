#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Twelve-word seed phrases: BIP39 with 128 bits of entropy and the BIP39 seed, without
// Unicode normalisation (words and passphrase are taken as raw bytes) and without any
// hierarchical derivation: the wallet key is the first 32 bytes of the 64-byte seed.
// Every function is stateless and may run on any thread. Failures throw
// std::runtime_error with the texts given below.
namespace zelmor::mnemonic {

// Twelve words from 16 fresh random bytes. Throws "mnemonic: RAND_bytes failed".
std::vector<std::string> generate();

// Twelve words for exactly 16 bytes of entropy (11 bits a word, the last word carrying
// the 4-bit SHA-256 checksum). Throws on any other size.
std::vector<std::string> from_entropy(const std::vector<uint8_t>& entropy);

// True when the words are twelve list words (exact bytes, no case folding) whose
// checksum matches the entropy they encode.
bool validate(const std::vector<std::string>& words);

// The 64-byte BIP39 seed: PBKDF2-HMAC-SHA512 of the words joined by single spaces,
// salted with "mnemonic" + passphrase, 2048 iterations. The words are not checked here.
std::vector<uint8_t> to_seed(const std::vector<std::string>& words, const std::string& passphrase);

// The 32-byte wallet key of a valid phrase. Throws the "frase inválida" text for an
// invalid phrase, and the key-derivation error when the key is not a usable scalar.
std::vector<uint8_t> to_private_key(const std::vector<std::string>& words, const std::string& passphrase);

// Cuts typed text into lower-case words at white space; blank text gives no words.
std::vector<std::string> split_phrase(const std::string& text);

}  // namespace zelmor::mnemonic
