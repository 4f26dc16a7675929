// SHA-256 over bytes given in pieces, for data too large to hold at once (a file written as it is made).
#pragma once

#include "core/uint256.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zelmor::crypto {

class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void add(const uint8_t* data, size_t size);
    // The digest of every byte added, in digest order as crypto::sha256 gives it; the stream starts again.
    uint256 finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace zelmor::crypto
