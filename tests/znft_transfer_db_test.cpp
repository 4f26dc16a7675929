/*
 * Exercises TransferDB's on-disk record store both through its public calls and by reading and
 * patching the stored bytes directly. Each test builds a TransferDB on a fresh temporary directory
 * and saves records from full_record. It then checks several things: the byte layout around the
 * key_form byte found by key_form_offset, sealed and plain file keys, bitmap blobs, round trips
 * with, without and with the wrong 32-byte database key, refusal of malformed or oversized
 * records, whole-file replacement of record files, and the listing and removal rules. The last
 * suite checks the big-endian field writers and readers on their own.
 */
#include "core/serialize.h"
#include "znft/znft_transfer_db.h"

#include "support/temp_dir.h"
#include "znft/znft_chunker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <functional>
#include <optional>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

using namespace znft;
using zelmor::test::TempDir;

namespace {

// A file that cannot be opened yields an empty vector, because both stream iterators then start at
// end.
Bytes read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates before writing, so a shorter patched or cut record fully replaces the longer bytes
// already on disk; the truncation loop depends on this.
void write_all(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Uses lstat without following links, so an entry of any type counts as existing, directories
// included.
bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// Skips . and .. and keeps readdir order, which is unspecified. Comparisons against a one-element
// vector therefore only hold when a single entry remains. A directory that cannot be opened gives
// an empty list.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
    }
    return names;
}

// Gives every stored field a non-default value so that a round trip that drops or swaps a field
// shows up in expect_equal. The id and file key are drawn fresh on each call, so each record gets
// its own record path.
TransferRecord full_record() {
    TransferRecord r;
    r.id = TransferId::generate();
    r.direction = kDirectionIncoming;
    r.state = TransferState::INCOMING;
    r.file_name = "report.pdf";
    r.file_size = 200000;
    // Four chunks match the four flags in chunk_bitmap below; the loader returns a bitmap of
    // exactly total_chunks flags.
    r.total_chunks = 4;
    r.chunk_size = 65536;
    r.sender_address = "1Sender";
    r.recipient_address = "1Recipient";
    r.peer_ip = "10.0.0.7";
    r.port = 42080;
    r.file_key = crypto::generate_file_key();
    r.ciphertext_hash.fill(0xC1);
    r.merkle_root.fill(0x3E);
    r.chunks_done = 2;
    r.chunk_bitmap = {true, false, true, false};
    r.created_at = 1700000000;
    r.updated_at = 1700000100;
    r.expires_at = 1700604800;
    r.control_txid = std::string(64, 'a');
    r.chunks_dir = "znft_transfers/x";
    r.output_path = "znft_received/report.pdf";
    return r;
}

// Compares field by field rather than as a whole, so a failure names the field. flags and reserved
// keep their defaults from full_record and are checked as well.
void expect_equal(const TransferRecord& a, const TransferRecord& b) {
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.direction, b.direction);
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_EQ(a.file_name, b.file_name);
    EXPECT_EQ(a.file_size, b.file_size);
    EXPECT_EQ(a.total_chunks, b.total_chunks);
    EXPECT_EQ(a.chunk_size, b.chunk_size);
    EXPECT_EQ(a.sender_address, b.sender_address);
    EXPECT_EQ(a.recipient_address, b.recipient_address);
    EXPECT_EQ(a.peer_ip, b.peer_ip);
    EXPECT_EQ(a.port, b.port);
    EXPECT_EQ(a.file_key, b.file_key);
    EXPECT_EQ(a.ciphertext_hash, b.ciphertext_hash);
    EXPECT_EQ(a.merkle_root, b.merkle_root);
    EXPECT_EQ(a.chunks_done, b.chunks_done);
    EXPECT_EQ(a.chunk_bitmap, b.chunk_bitmap);
    EXPECT_EQ(a.created_at, b.created_at);
    EXPECT_EQ(a.updated_at, b.updated_at);
    EXPECT_EQ(a.expires_at, b.expires_at);
    EXPECT_EQ(a.control_txid, b.control_txid);
    EXPECT_EQ(a.chunks_dir, b.chunks_dir);
    EXPECT_EQ(a.output_path, b.output_path);
    EXPECT_EQ(a.reserved, b.reserved);
}

// Offset of key_form in a record whose strings are those of `r`.
size_t key_form_offset(const TransferRecord& r) {
    return 24 + 4 + r.file_name.size() + 16 + 12 + r.sender_address.size() + r.recipient_address.size() +
           r.peer_ip.size() + 2;
}

// Each test gets its own temporary directory for the database, plus two distinct random 32-byte
// keys that serve as the right and the wrong database key.
class TransferDbTest : public ::testing::Test {
protected:
    TempDir dir{"znft-db"};
    std::string db_path = dir.file("znft_transfers");
    Bytes key_a = crypto::random_bytes(32);
    Bytes key_b = crypto::random_bytes(32);
};

}  // namespace

// Covers the three kinds of reader. The sealing key opens the record. A different key makes the
// record look absent, with load empty and the listing empty. No key yields the record with an
// empty file_key instead of a failure.
TEST_F(TransferDbTest, SaveLoadWithAndWithoutTheDatabaseKey) {
    TransferDB sealed_db(db_path);
    ASSERT_TRUE(exists(db_path));
    sealed_db.set_db_encryption_key(key_a);
    const TransferRecord r = full_record();
    sealed_db.save(r);
    const Bytes stored = read_all(sealed_db.record_path(r.id));
    // With a database key the key_form byte is kKeySealed, and the clear file key appears nowhere
    // in the file.
    EXPECT_EQ(stored[key_form_offset(r)], TransferDB::kKeySealed);
    EXPECT_EQ(std::search(stored.begin(), stored.end(), r.file_key.begin(), r.file_key.end()), stored.end());

    std::optional<TransferRecord> back = sealed_db.load(r.id);
    ASSERT_TRUE(back);
    expect_equal(*back, r);

    TransferDB other(db_path);
    other.set_db_encryption_key(key_b);
    EXPECT_FALSE(other.load(r.id));
    EXPECT_TRUE(other.list_all().empty());

    TransferDB keyless(db_path);
    std::optional<TransferRecord> no_key = keyless.load(r.id);
    ASSERT_TRUE(no_key);
    EXPECT_TRUE(no_key->file_key.empty());
    TransferRecord without_key = r;
    without_key.file_key.clear();
    expect_equal(*no_key, without_key);

    // Without a key the file key is stored in clear; an empty key as length 0.
    TransferRecord plain = full_record();
    keyless.save(plain);
    const Bytes plain_bytes = read_all(keyless.record_path(plain.id));
    const size_t at = key_form_offset(plain);
    // Plain form: a zero key_form byte, then a big-endian 4-byte length of 32, then the 32 key
    // bytes at offsets 98 to 129 for full_record.
    EXPECT_EQ(Bytes(plain_bytes.begin() + at, plain_bytes.begin() + at + 5), (Bytes{0, 0, 0, 0, 32}));
    EXPECT_EQ(Bytes(plain_bytes.begin() + at + 5, plain_bytes.begin() + at + 37), plain.file_key);
    plain.file_key.clear();
    // An empty file key is written in the plain form with length 0 even though sealed_db holds a
    // database key.
    sealed_db.save(plain);
    const Bytes empty_key = read_all(sealed_db.record_path(plain.id));
    EXPECT_EQ(Bytes(empty_key.begin() + at, empty_key.begin() + at + 5), (Bytes{0, 0, 0, 0, 0}));

    // Keys of 31 and 33 bytes are both refused; the 33-byte case also pins the exact message.
    EXPECT_THROW(sealed_db.set_db_encryption_key(Bytes(31, 1)), std::runtime_error);
    try {
        sealed_db.set_db_encryption_key(Bytes(33, 1));
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "TransferDB: DB encryption key must be exactly 32 bytes");
    }
    EXPECT_TRUE(sealed_db.load(r.id));  // the earlier key stays
}

// Saves the same record twice. Only the 60 bytes after key_form may differ, and their first 12
// bytes must differ, so every save seals with a fresh nonce while the rest of the layout stays
// byte-for-byte deterministic.
TEST_F(TransferDbTest, ResealingChangesOnlyNonceAndSealedKey) {
    TransferDB db(db_path);
    db.set_db_encryption_key(key_a);
    const TransferRecord r = full_record();
    db.save(r);
    const Bytes first = read_all(db.record_path(r.id));
    db.save(r);
    const Bytes second = read_all(db.record_path(r.id));
    ASSERT_EQ(first.size(), second.size());
    // begin skips the key_form byte itself, which stays kKeySealed in both copies.
    const size_t begin = key_form_offset(r) + 1, end = begin + 60;
    for (size_t i = 0; i < first.size(); ++i) {
        if (i >= begin && i < end) continue;
        EXPECT_EQ(first[i], second[i]) << i;
    }
    EXPECT_NE(Bytes(first.begin() + begin, first.begin() + begin + 12),
              Bytes(second.begin() + begin, second.begin() + begin + 12));
}

TEST_F(TransferDbTest, RecordSizesAndBitmapBlob) {
    TransferDB db(db_path);
    TransferRecord empty;
    // An empty record without a database key is 179 bytes; its empty key takes key_form plus a
    // zero length, 5 bytes. With a key and a 32-byte file key the sealed form takes key_form plus
    // 60 bytes, so 179 - 5 + 61 = 235.
    EXPECT_EQ(db.serialise_record(empty).size(), 179u);
    empty.file_key = crypto::generate_file_key();
    db.set_db_encryption_key(key_a);
    EXPECT_EQ(db.serialise_record(empty).size(), 235u);

    std::vector<bool> ten(10, false);
    ten[0] = ten[3] = ten[9] = true;
    // A big-endian flag count comes first, then the flags packed least significant bit first.
    // Flags 0 and 3 give 0x09, and flag 9 is bit 1 of the second byte, 0x02.
    EXPECT_EQ(TransferDB::encode_bitmap(ten), (Bytes{0, 0, 0, 10, 0x09, 0x02}));
    EXPECT_EQ(TransferDB::decode_bitmap({0, 0, 0, 10, 0x09, 0x02}, 10), ten);
    // A blob with fewer flags than requested is padded with false, and bits past the requested
    // count are dropped, so the result has the requested length.
    EXPECT_EQ(TransferDB::decode_bitmap({0, 0, 0, 0}, 3), std::vector<bool>(3, false));
    EXPECT_EQ(TransferDB::decode_bitmap({0, 0, 0, 10, 0xFF}, 3), std::vector<bool>(3, true));  // bits past the count

    TransferRecord r = full_record();
    r.total_chunks = 10;
    r.chunk_bitmap = ten;
    db.save(r);
    EXPECT_EQ(db.load(r.id)->chunk_bitmap, ten);
    // The bitmap read back always has total_chunks flags.
    r.chunk_bitmap.clear();
    db.save(r);
    EXPECT_EQ(db.load(r.id)->chunk_bitmap, std::vector<bool>(10, false));
}

// Patches a good keyless record one field at a time and expects load to report absence rather than
// throw. The 64-byte key is the one case accepted, because it is still within the allowed key
// length.
TEST_F(TransferDbTest, MalformedRecordsLoadAsAbsent) {
    TransferDB db(db_path);
    const TransferRecord r = full_record();
    db.save(r);
    const std::string path = db.record_path(r.id);
    const Bytes good = read_all(path);
    const size_t key_at = key_form_offset(r);

    struct Case {
        const char* what;
        size_t offset;
        std::vector<uint8_t> bytes;
        bool loads;
    };
    // Offsets follow the layout used throughout: a 4-byte magic at 0, a version byte at 4, the
    // name length at 24, the key length right after key_form, and the 4-byte chunk count 8 bytes
    // past the name. 0x00010001 is 65,537, one over the chunk limit.
    for (const Case& c : std::vector<Case>{{"magic", 0, {'Z', 'D', 'B', '2'}, false},
                                           {"version 0", 4, {0}, false},
                                           {"version 3", 4, {3}, false},
                                           {"key length 65", key_at + 1, {0, 0, 0, 65}, false},
                                           {"key length 64", key_at + 1, {0, 0, 0, 64}, true},
                                           {"huge name", 24, {0xFF, 0xFF, 0xFF, 0xFF}, false},
                                           {"chunk count", 24 + 4 + r.file_name.size() + 8, {0x00, 0x01, 0x00, 0x01}, false}}) {
        Bytes changed = good;
        // Overwrites in place without resizing; only the 64-byte key case below changes the
        // length.
        std::copy(c.bytes.begin(), c.bytes.end(), changed.begin() + static_cast<long>(c.offset));
        if (std::string(c.what) == "key length 64") {
            // 64 key bytes where 32 were: insert 32 more.
            changed.insert(changed.begin() + static_cast<long>(key_at + 5), 32, 0xAB);
        }
        write_all(path, changed);
        EXPECT_EQ(db.load(r.id).has_value(), c.loads) << c.what;
    }
    // Every proper prefix of the record, the empty file included, must load as absent, so each
    // field read has to check the bytes that remain.
    for (size_t cut = 0; cut < good.size(); ++cut) {
        write_all(path, Bytes(good.begin(), good.begin() + static_cast<long>(cut)));
        EXPECT_FALSE(db.load(r.id)) << cut;
    }
    // Bytes after the record are ignored.
    Bytes longer = good;
    longer.push_back(1);
    write_all(path, longer);
    // Shows that load stops after the last field and does not require the file to end there.
    EXPECT_TRUE(db.load(r.id));
    // A record stored under another id's name is not that id's record.
    TransferRecord moved = full_record();
    // The id inside the record must match the id in the file name for load to accept it.
    write_all(db.record_path(moved.id), good);
    EXPECT_FALSE(db.load(moved.id));

    // A sealed key that was altered, or moved into another record, does not open.
    TransferDB keyed(dir.file("keyed"));
    keyed.set_db_encryption_key(key_a);
    TransferRecord a = full_record(), b = full_record();
    keyed.save(a);
    keyed.save(b);
    Bytes a_bytes = read_all(keyed.record_path(a.id));
    Bytes b_bytes = read_all(keyed.record_path(b.id));
    const size_t sealed_at = key_form_offset(a) + 1;
    // Copying a's whole sealed key into b still fails to open, so a sealed key is bound to its own
    // record and not only to the database key.
    std::copy(a_bytes.begin() + sealed_at, a_bytes.begin() + sealed_at + 60, b_bytes.begin() + sealed_at);
    write_all(keyed.record_path(b.id), b_bytes);
    EXPECT_FALSE(keyed.load(b.id));
    // Flipping one bit inside the sealed bytes makes unsealing fail.
    a_bytes[sealed_at + 20] ^= 1;
    write_all(keyed.record_path(a.id), a_bytes);
    EXPECT_FALSE(keyed.load(a.id));
    // deserialise_record throws on the failed unsealing, while load turns the same failure into an
    // empty result.
    EXPECT_THROW(keyed.deserialise_record(a_bytes), std::runtime_error);
    try {
        keyed.deserialise_record(a_bytes);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "DB file_key decryption failed \xE2\x80\x94 wrong wallet password?");
    }
}

// A version 1 record is a version 2 record with version byte 1 and no key_form byte. It loads to
// the same fields, and a keyless save writes the exact version 2 bytes, so the upgrade happens on
// the next save with nothing else changed.
TEST_F(TransferDbTest, VersionOneRecordLoadsAndIsRewrittenAsVersionTwo) {
    TransferDB db(db_path);
    TransferRecord r = full_record();
    const Bytes v2 = db.serialise_record(r);
    const size_t at = key_form_offset(r);
    Bytes v1 = v2;
    v1[4] = 1;
    v1.erase(v1.begin() + static_cast<long>(at));  // no key_form byte
    write_all(db.record_path(r.id), v1);
    std::optional<TransferRecord> back = db.load(r.id);
    ASSERT_TRUE(back);
    expect_equal(*back, r);
    db.save(*back);
    EXPECT_EQ(read_all(db.record_path(r.id)), v2);
}

TEST_F(TransferDbTest, UpdatesRewriteOnlyExistingRecords) {
    TransferDB db(db_path);
    db.set_db_encryption_key(key_a);
    const TransferRecord r = full_record();
    // Updates to an id with no record do nothing and create no file.
    db.update_state(r.id, TransferState::FAILED);
    db.update_progress(r.id, 3, {true, true, true, false});
    EXPECT_FALSE(exists(db.record_path(r.id)));

    db.save(r);
    db.update_state(r.id, TransferState::COMPLETED);
    std::optional<TransferRecord> back = db.load(r.id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->state, TransferState::COMPLETED);
    // update_state refreshes updated_at and re-saves the record with the file key still sealed and
    // readable.
    EXPECT_GT(back->updated_at, r.updated_at);
    EXPECT_EQ(back->file_key, r.file_key);
    db.update_progress(r.id, 4, {true, true, true, true});
    back = db.load(r.id);
    EXPECT_EQ(back->chunks_done, 4u);
    EXPECT_EQ(back->chunk_bitmap, std::vector<bool>(4, true));
    // update_progress changes only the count and the bitmap; the state set earlier survives.
    EXPECT_EQ(back->state, TransferState::COMPLETED);
}

// A keyless reader sees an empty file_key. Saving that record must keep the sealed key already on
// disk, while the other edited fields, state and peer_ip, still take effect.
TEST_F(TransferDbTest, SavingWithoutTheKeyKeepsASealedKey) {
    const TransferRecord r = full_record();
    {
        TransferDB keyed(db_path);
        keyed.set_db_encryption_key(key_a);
        keyed.save(r);
    }
    {
        TransferDB keyless(db_path);
        keyless.update_state(r.id, TransferState::FAILED);
        std::optional<TransferRecord> seen = keyless.load(r.id);
        ASSERT_TRUE(seen);
        seen->peer_ip = "192.168.1.20";
        keyless.save(*seen);
    }
    TransferDB keyed(db_path);
    keyed.set_db_encryption_key(key_a);
    std::optional<TransferRecord> back = keyed.load(r.id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->file_key, r.file_key);
    EXPECT_EQ(back->state, TransferState::FAILED);
    EXPECT_EQ(back->peer_ip, "192.168.1.20");
}

TEST_F(TransferDbTest, WritesReplaceTheFileWhole) {
    TransferDB db(db_path);
    TransferRecord r = full_record();
    db.save(r);
    struct stat st{};
    ASSERT_EQ(::stat(db.record_path(r.id).c_str(), &st), 0);
    // Record files are created readable and writable by the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Repeated rewrites leave only the record behind, so each write's temporary file is gone once
    // the write completes.
    for (int i = 0; i < 5; ++i) db.update_state(r.id, TransferState::HANDSHAKE);
    EXPECT_EQ(entries(db_path), std::vector<std::string>{r.id.to_hex() + ".znft"});  // no temporary files left

    // A write interrupted before its rename leaves a stray temporary file: the
    // record is unchanged and the listing ignores the stray.
    write_all(db_path + "/." + r.id.to_hex() + ".znft.tmp-abcdef", Bytes{'Z', 'D'});
    EXPECT_TRUE(db.load(r.id));
    EXPECT_EQ(db.list_all().size(), 1u);

    // A write that cannot complete leaves the old record and no temporary file.
    TransferRecord blocked = full_record();
    // A non-empty directory at the record path makes the write fail.
    ASSERT_EQ(::mkdir(db.record_path(blocked.id).c_str(), 0700), 0);
    write_all(db.record_path(blocked.id) + "/occupant", Bytes{1});
    try {
        db.save(blocked);
        ADD_FAILURE() << "save over a directory succeeded";
    } catch (const std::runtime_error& e) {
        // The message names the target record path.
        EXPECT_EQ(std::string(e.what()), "Cannot write DB file: " + db.record_path(blocked.id));
    }
    EXPECT_EQ(entries(db_path).size(), 3u);  // the record, the stray, the directory

    // Opening the database again removes the stray.
    TransferDB reopened(db_path);
    // Construction deletes the stray temporary file but leaves the record and the blocking
    // directory.
    EXPECT_EQ(entries(db_path).size(), 2u);

    TransferDB missing(dir.file("gone/deeper"));  // one level only: not created
    // With the directory absent, save throws, while load and list_all report nothing instead of
    // throwing.
    EXPECT_THROW(missing.save(r), std::runtime_error);
    EXPECT_FALSE(missing.load(r.id));
    EXPECT_TRUE(missing.list_all().empty());
}

// Records the loader would refuse are refused by save before anything is
// written: the stored record, its sealed key included, stays readable.
TEST_F(TransferDbTest, RefusedSavesKeepTheOldRecord) {
    TransferDB db(db_path);
    db.set_db_encryption_key(key_a);
    const TransferRecord good = full_record();
    db.save(good);
    const Bytes before = read_all(db.record_path(good.id));
    struct Case {
        const char* what;
        std::function<void(TransferRecord&)> change;
    };
    // Each case pushes the record past a limit the loader enforces. The two long strings make the
    // serialised record larger than kMaxRecordFile, and kMaxChunks + 1 exceeds the chunk limit.
    const std::vector<Case> cases = {
        {"2 MiB peer address", [](TransferRecord& r) { r.peer_ip = std::string(2 << 20, '1'); }},
        {"just over 1 MiB", [](TransferRecord& r) { r.output_path = std::string(TransferDB::kMaxRecordFile, 'o'); }},
        {"65,537 chunks",
         [](TransferRecord& r) {
             r.total_chunks = kMaxChunks + 1;
             r.chunk_bitmap.assign(r.total_chunks, true);
         }},
    };
    for (const Case& c : cases) {
        TransferRecord bad = good;
        c.change(bad);
        try {
            db.save(bad);
            ADD_FAILURE() << c.what << ": saved";
        } catch (const std::runtime_error& e) {
            // The error names the record path even though nothing was written, and no temporary
            // file remains afterwards.
            EXPECT_EQ(std::string(e.what()), "Cannot write DB file: " + db.record_path(good.id)) << c.what;
        }
        EXPECT_EQ(read_all(db.record_path(good.id)), before) << c.what;
        EXPECT_EQ(entries(db_path), std::vector<std::string>{good.id.to_hex() + ".znft"}) << c.what;
    }
    const std::optional<TransferRecord> kept = db.load(good.id);
    ASSERT_TRUE(kept);
    expect_equal(*kept, good);

    // The largest record the loader takes is still saved.
    TransferRecord largest = good;
    largest.total_chunks = kMaxChunks;
    largest.chunk_bitmap.assign(kMaxChunks, true);
    // The peer address is sized so that the whole record, with its full kMaxChunks bitmap, still
    // fits under kMaxRecordFile.
    largest.peer_ip = std::string(TransferDB::kMaxRecordFile - 8192 - 1024, '2');
    db.save(largest);
    const std::optional<TransferRecord> loaded = db.load(good.id);
    ASSERT_TRUE(loaded);
    expect_equal(*loaded, largest);
}

// get_chunks_dir creates a directory named by the hex id inside the database directory, and
// returns the same path on later calls.
TEST_F(TransferDbTest, RemoveAndChunkDirectories) {
    TransferDB db(db_path);
    TransferRecord r = full_record();
    db.save(r);
    const std::string chunks = db.get_chunks_dir(r.id);
    EXPECT_EQ(chunks, db_path + "/" + r.id.to_hex());
    EXPECT_TRUE(exists(chunks));
    EXPECT_EQ(db.get_chunks_dir(r.id), chunks);
    db.remove(r.id);
    EXPECT_FALSE(exists(db.record_path(r.id)));
    EXPECT_FALSE(exists(chunks));

    TransferRecord kept = full_record();
    db.save(kept);
    const std::string kept_chunks = db.get_chunks_dir(kept.id);
    // remove deletes the record file and an empty chunk directory, but leaves in place a chunk
    // directory that still holds files.
    write_all(kept_chunks + "/chunk_00000000.bin", Bytes{1, 2, 3});
    db.remove(kept.id);
    EXPECT_FALSE(exists(db.record_path(kept.id)));
    EXPECT_TRUE(exists(kept_chunks + "/chunk_00000000.bin"));
}

// Only files whose name is a hex id followed by exactly .znft are read. The chunk directory and
// the other names written here are skipped, and the non-hex name is skipped without failing the
// listing.
TEST_F(TransferDbTest, ListingSkipsWhatIsNotARecord) {
    TransferDB db(db_path);
    TransferRecord in = full_record(), out = full_record(), odd = full_record();
    out.direction = kDirectionOutgoing;
    // A direction that is neither incoming nor outgoing still counts in list_all but appears in
    // neither filtered list.
    odd.direction = 7;
    db.save(in);
    db.save(out);
    db.save(odd);
    db.get_chunks_dir(in.id);
    write_all(db_path + "/.znft", Bytes{1});
    write_all(db_path + "/" + in.id.to_hex() + ".ZNFT", Bytes{1});
    write_all(db_path + "/" + in.id.to_hex() + ".znft.bak", Bytes{1});
    write_all(db_path + "/short.znft", Bytes{1});
    write_all(db_path + "/zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz.znft", Bytes{1});  // not hex: skipped, not fatal
    EXPECT_EQ(db.list_all().size(), 3u);
    ASSERT_EQ(db.list_incoming().size(), 1u);
    EXPECT_EQ(db.list_incoming()[0].id, in.id);
    ASSERT_EQ(db.list_outgoing().size(), 1u);
    EXPECT_EQ(db.list_outgoing()[0].id, out.id);
}

// Integers are written big-endian, and a string is a 4-byte length followed by its bytes, so "ab"
// takes 6 bytes.
TEST(TransferDbCodec, FieldReadersRefuseOverflow) {
    Bytes out;
    TransferDB::write_u16(out, 0xA460);
    TransferDB::write_u32(out, 0x01020304);
    TransferDB::write_u64(out, 0x0102030405060708ull);
    TransferDB::write_string(out, "ab");
    EXPECT_EQ(out, (Bytes{0xA4, 0x60, 1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 2, 'a', 'b'}));
    zelmor::ByteReader in(out);
    EXPECT_EQ(TransferDB::read_u16(in), 0xA460);
    EXPECT_EQ(TransferDB::read_u32(in), 0x01020304u);
    EXPECT_EQ(TransferDB::read_u64(in), 0x0102030405060708ull);
    EXPECT_EQ(TransferDB::read_string(in), "ab");
    EXPECT_EQ(in.remaining(), 0u);
    // One byte short of each field: refused (a fixed-width field reads nothing then).
    struct Field {
        const char* name;
        size_t bytes;
        std::function<void(zelmor::ByteReader&)> read;
    };
    const Field fields[] = {
        {"u8", 1, [](zelmor::ByteReader& r) { TransferDB::read_u8(r); }},
        {"u16", 2, [](zelmor::ByteReader& r) { TransferDB::read_u16(r); }},
        {"u32", 4, [](zelmor::ByteReader& r) { TransferDB::read_u32(r); }},
        {"u64", 8, [](zelmor::ByteReader& r) { TransferDB::read_u64(r); }},
        {"bytes", 3, [](zelmor::ByteReader& r) { uint8_t b[3]; TransferDB::read_bytes(r, b, 3); }},
    };
    for (const Field& f : fields) {
        // Starts each reader one byte short of the field, at the end of the buffer. The failed
        // read must throw and leave the position where it started.
        const size_t start = out.size() - (f.bytes - 1);
        zelmor::ByteReader r(out, start);
        try {
            f.read(r);
            ADD_FAILURE() << f.name;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "DB read overflow") << f.name;
        }
        EXPECT_EQ(r.pos(), start) << f.name;
    }
    // A string one byte short of its length, and one whose length no file holds.
    for (const Bytes& cut : {Bytes{0, 0, 0, 2, 'a'}, Bytes{0xFF, 0xFF, 0xFF, 0xF0, 'x'}}) {
        zelmor::ByteReader r(cut);
        EXPECT_THROW(TransferDB::read_string(r), std::runtime_error);
    }
}
