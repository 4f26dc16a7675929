#include "wallet/node_refusal.h"

namespace zelmor {

RefusalKind classify_refusal(std::string_view node_error) {
    for (const refusal::Meaning& m : refusal::kMeanings) {
        if (node_error.find(m.text) != std::string_view::npos) return m.kind;
    }
    return RefusalKind::not_a_verdict;
}

}  // namespace zelmor
