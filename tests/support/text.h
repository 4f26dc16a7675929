// Small text helpers shared by tests that read logs and screens.
#pragma once

#include <cstddef>
#include <string>

namespace zelmor::test {

// Number of times `needle` occurs in `haystack`, occurrences not overlapping.
inline size_t count_of(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

}  // namespace zelmor::test
