// The unspent-output file: any file loads, is refused, or throws a parse error; a set that loads
// saves to a file that loads back to the same entries and saves to the same bytes.
#include "core/utxo.h"
#include "fuzz_support.h"

using namespace zelmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string dir = fuzz::scratch_dir();
    fuzz::write_file(dir + "/utxo.dat", data, size);
    UTXOSet set;
    try {
        if (!set.load_from_file(dir + "/utxo.dat")) {
            FUZZ_CHECK(set.size() == 0);
            return 0;
        }
    } catch (const std::runtime_error&) {
        return 0;
    }
    FUZZ_CHECK(set.save_to_file(dir + "/once.dat"));
    UTXOSet back;
    FUZZ_CHECK(back.load_from_file(dir + "/once.dat"));
    FUZZ_CHECK(back.size() == set.size());
    const auto a = set.get_all();
    const auto b = back.get_all();
    for (size_t i = 0; i < a.size(); ++i) {
        FUZZ_CHECK(a[i].first == b[i].first);
        FUZZ_CHECK(a[i].second.serialize() == b[i].second.serialize());
    }
    FUZZ_CHECK(back.save_to_file(dir + "/twice.dat"));
    FUZZ_CHECK(fuzz::read_file(dir + "/once.dat") == fuzz::read_file(dir + "/twice.dat"));
    return 0;
}
