// The node's configuration file: any file reads (bad values keep the previous field), and reading
// what the writer produced from it, then writing again, gives the same file: the writer's form is a
// fixed point of the reader.
#include "fuzz_support.h"
#include "node/node_config.h"

using namespace zelmor;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_output();
    ::setenv("HOME", fuzz::scratch_dir().c_str(), 1);  // "~" expands into the scratch directory
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string dir = fuzz::scratch_dir();
    fuzz::write_file(dir + "/in.conf", data, size);
    NodeConfig config;
    FUZZ_CHECK(config.load_from_file(dir + "/in.conf"));
    FUZZ_CHECK(config.save_to_file(dir + "/once.conf"));
    NodeConfig back;
    FUZZ_CHECK(back.load_from_file(dir + "/once.conf"));
    FUZZ_CHECK(back.save_to_file(dir + "/twice.conf"));
    NodeConfig again;
    FUZZ_CHECK(again.load_from_file(dir + "/twice.conf"));
    FUZZ_CHECK(again.save_to_file(dir + "/thrice.conf"));
    FUZZ_CHECK(fuzz::read_file(dir + "/twice.conf") == fuzz::read_file(dir + "/thrice.conf"));
    return 0;
}
