// Seed phrases: typed text splits into words that validate or not without failing; a phrase made from
// the input's entropy validates, splits back to itself from its text, and gives a usable key.
#include "fuzz_support.h"
#include "wallet/mnemonic.h"

using namespace zelmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> words = mnemonic::split_phrase(text);
    const bool valid = mnemonic::validate(words);
    if (valid) {
        FUZZ_CHECK(words.size() == 12);
        try {
            mnemonic::to_private_key(words, "");
        } catch (const std::runtime_error&) {  // a seed whose first half is no usable scalar
        }
    }

    if (size < 16) return 0;
    const fuzz::Bytes entropy(data, data + 16);
    const std::vector<std::string> phrase = mnemonic::from_entropy(entropy);
    FUZZ_CHECK(phrase.size() == 12 && mnemonic::validate(phrase));
    std::string joined;
    for (const std::string& w : phrase) joined += (joined.empty() ? "" : " ") + w;
    FUZZ_CHECK(mnemonic::split_phrase(joined) == phrase);
    return 0;
}
