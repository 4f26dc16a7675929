// Test-only seams that exist only in the fuzzing build (ZELMOR_FUZZ_HOOKS, set by ZELMOR_FUZZ): no
// production or test program compiles them, and nothing but a fuzz target calls them.
#pragma once

#ifdef ZELMOR_FUZZ_HOOKS
namespace zelmor::fuzz_hooks {

// When on, every block header meets its proof of work (BlockHeader::check_proof_of_work), so that a fuzz
// target can drive mutated blocks through the rules behind that check. Off by default.
void accept_any_proof_of_work(bool on);

}  // namespace zelmor::fuzz_hooks
#endif
