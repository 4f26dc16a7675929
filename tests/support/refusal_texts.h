// The node's refusals as sendrawtransaction words them, for fake nodes: taken from the node's own
// table, so a test cannot pass on a text the node no longer sends.
#pragma once

#include <string>

#include "core/node_refusals.h"

namespace zelmor::test {

inline std::string refused_by_chain(const char* text) { return std::string(refusal::kByChain) + text; }
inline std::string refused_by_pool(const char* text) { return std::string(refusal::kByPool) + text; }

}  // namespace zelmor::test
