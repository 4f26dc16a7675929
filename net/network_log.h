// Console lines of the network: progress on standard output, failures on
// standard error. Each line is written with one call so that lines from
// different threads do not interleave.
#pragma once

#include <iostream>
#include <string>

namespace zelmor::network {

inline void log_info(const std::string& line) { std::cout << line << std::flush; }
inline void log_error(const std::string& line) { std::cerr << line << std::flush; }

}  // namespace zelmor::network
