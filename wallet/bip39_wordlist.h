#pragma once

#include <cstddef>

namespace zelmor::bip39 {

// Number of words; a word's position in the list is its 11-bit value.
inline constexpr std::size_t WORDLIST_SIZE = 2048;

// The BIP39 English word list in its published order, which is ascending byte order
// ("abandon" first, "zoo" last): phrase checking looks words up by binary search.
// Only the seed-phrase module and its tests use it.
extern const char* const WORDLIST[WORDLIST_SIZE];

}  // namespace zelmor::bip39
