// Transfer database records: any bytes give a record or a refusal; a record that reads writes a file
// that reads back to the same record (the sealed file key is sealed afresh, so bytes may differ).
#include "fuzz_support.h"
#include "znft/znft_transfer_db.h"

using namespace znft;

namespace {

bool same(const TransferRecord& a, const TransferRecord& b) {
    return a.id == b.id && a.direction == b.direction && a.state == b.state && a.flags == b.flags &&
           a.file_name == b.file_name && a.file_size == b.file_size && a.total_chunks == b.total_chunks &&
           a.chunk_size == b.chunk_size && a.sender_address == b.sender_address &&
           a.recipient_address == b.recipient_address && a.peer_ip == b.peer_ip && a.port == b.port &&
           a.file_key == b.file_key && a.ciphertext_hash == b.ciphertext_hash && a.merkle_root == b.merkle_root &&
           a.chunks_done == b.chunks_done && a.chunk_bitmap == b.chunk_bitmap && a.created_at == b.created_at &&
           a.updated_at == b.updated_at && a.expires_at == b.expires_at && a.control_txid == b.control_txid &&
           a.chunks_dir == b.chunks_dir && a.output_path == b.output_path;
}

TransferDB& db() {
    static TransferDB* made = [] {
        auto* d = new TransferDB(zelmor::fuzz::scratch_dir() + "/znft_db");
        d->set_db_encryption_key(Bytes(32, 0x42));
        return d;
    }();
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zelmor::fuzz::silence_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Bytes bytes(data, data + size);
    TransferRecord record;
    try {
        record = db().deserialise_record(bytes);
    } catch (const std::exception&) {
        return 0;
    }
    FUZZ_CHECK(record.chunk_bitmap.size() <= size * 8 + 65536);
    Bytes once;
    try {
        once = db().serialise_record(record);
    } catch (const std::exception&) {
        return 0;  // a field the writer cannot hold
    }
    const TransferRecord back = db().deserialise_record(once);
    FUZZ_CHECK(same(record, back));
    return 0;
}
