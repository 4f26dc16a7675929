// The peer address file: any file loads (lines that name no endpoint are skipped, the book stays
// within its bound), and the file the node writes from it is a fixed point of load-then-save.
#include "fuzz_support.h"
#include "net_access.h"

#include <filesystem>

using namespace zelmor;

namespace {

// Loads `dir`/peers.dat into a fresh manager and writes it back; the written bytes.
fuzz::Bytes load_and_save(const std::string& dir) {
    network::NetworkManager net(0, "127.0.0.1", dir, 8, 8, 60);
    net.load_peer_list();
    FUZZ_CHECK(network::NetworkTestAccess::known_count(net) <= 16384);
    net.save_peer_list();
    return fuzz::read_file(dir + "/peers.dat");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string dir = fuzz::scratch_dir() + "/peers";
    std::filesystem::create_directories(dir);
    fuzz::write_file(dir + "/peers.dat", data, size);
    load_and_save(dir);
    const fuzz::Bytes once = load_and_save(dir);
    const fuzz::Bytes twice = load_and_save(dir);
    FUZZ_CHECK(once == twice);
    return 0;
}
