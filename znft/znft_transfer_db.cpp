/*
 * Keeps one record file per transfer under db_dir and converts each TransferRecord to and from a
 * versioned big-endian byte form; the signed control payload uses the same field writers and
 * readers. save encodes the record, parses the result again as load would, and only then replaces
 * the file atomically. load reads the file, parses it and accepts it only if the stored id matches
 * the file name. When a database key is installed, the file key is sealed with AES-256-GCM using
 * the id as additional data. update_state and update_progress load a record, change it, save it
 * and wipe the decrypted key.
 */
#include "znft/znft_transfer_db.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/hex_pair.h"
#include "core/serialize.h"
#include "platform/atomic_file.h"
#include "znft/znft_chunker.h"

namespace znft {

// ---- Transfer id text ---------------------------------------------------

std::string TransferId::to_hex() const {
    // Each byte becomes two digits, high nibble first, so a 16-byte id gives the 32 characters
    // reserved here.
    std::string out;
    out.reserve(32);
    for (uint8_t b : bytes) {
        out += zelmor::detail::kHexDigits[b >> 4];
        out += zelmor::detail::kHexDigits[b & 15];
    }
    return out;
}

TransferId TransferId::from_hex(const std::string& text) {
    TransferId id;
    // Text shorter than 32 characters gives a default id; any characters after the first 32 are
    // ignored.
    if (text.size() < 32) return id;
    for (size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = zelmor::detail::hex_pair_value(text.data() + 2 * i);
    return id;
}

// ---- Transfer database --------------------------------------------------

namespace {

// Every error in this file is reported as std::runtime_error carrying this text.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Wall-clock seconds since the epoch, stamped into updated_at on every update.
uint64_t now_seconds() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

void make_dir(const std::string& dir) {
    struct stat st{};
    // Only a missing path is created, one level deep and owner-only (0700); a mkdir failure is
    // ignored and shows up in later calls.
    if (::stat(dir.c_str(), &st) != 0) ::mkdir(dir.c_str(), 0700);
}

// Thrown by parse_record when a sealed key does not open under the installed key; load turns it
// into an empty result.
const char kSealFailed[] = "DB file_key decryption failed \xE2\x80\x94 wrong wallet password?";

}  // namespace

TransferDB::TransferDB(const std::string& dir) : db_dir(dir) {
    // The directory must exist before the stale-temp scan lists it.
    make_dir(db_dir);
    remove_stale_record_temps();
}

void TransferDB::remove_stale_record_temps() const {
    // A save interrupted by a crash leaves ".<hex>.znft.tmp-XXXXXX" beside the record.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(db_dir.c_str()), ::closedir);
    if (!dir) return;
    std::vector<std::string> records;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        // Example: ".ab.znft.tmp-1" has mark 3, so substr(1, 7) yields "ab.znft", the record file
        // the temp belonged to.
        const size_t mark = name.find(".znft.tmp-");
        if (name.size() > 1 && name[0] == '.' && mark != std::string::npos) records.push_back(name.substr(1, mark + 4));
    }
    // Names are collected first, so nothing is removed while readdir is still walking the
    // directory.
    for (const std::string& record : records) zelmor::platform::remove_stale_temps(db_dir + "/" + record);
}

TransferDB::~TransferDB() {
    // Runs only when a key was installed, so an empty key is never wiped.
    if (has_db_key) crypto::wipe_whole(db_key);
}

void TransferDB::set_db_encryption_key(const Bytes& key) {
    // The check comes before the wipe, so a rejected key leaves the installed one in place.
    if (key.size() != crypto::kAesKeySize) fail("TransferDB: DB encryption key must be exactly 32 bytes");
    // The old key bytes are cleared before the buffer is reused for the new copy.
    crypto::wipe_whole(db_key);
    db_key = key;
    has_db_key = true;
}

// Same one-level creation as the constructor, for callers that need the directory back later.
void TransferDB::ensure_db_dir() const { make_dir(db_dir); }

std::string TransferDB::record_path(const TransferId& id) const { return db_dir + "/" + id.to_hex() + ".znft"; }

// Creates the chunk directory on every call; a failure is not reported here.
std::string TransferDB::get_chunks_dir(const TransferId& id) const {
    const std::string dir = db_dir + "/" + id.to_hex();
    make_dir(dir);
    return dir;
}

void TransferDB::save(const TransferRecord& record) {
    const std::string path = record_path(record.id);
    // Without the database key a loaded record shows no file key; writing that
    // back must not destroy the sealed key still on disk.
    Bytes keep;
    // Without a key, parse_record skips decryption but still copies out the stored nonce and
    // sealed bytes. Those bytes are kept only if the file on disk parses and names the same id;
    // otherwise the record is saved with an empty plain key.
    if (!has_db_key && record.file_key.empty() && ::access(path.c_str(), F_OK) == 0) {
        try {
            if (parse_record(read_file(path), &keep).id != record.id) keep.clear();
        } catch (const std::exception&) {
            keep.clear();
        }
    }
    // encode_record writes the kept bytes as a sealed key only when it is not sealing a key
    // itself; sealing errors propagate unchanged.
    const Bytes bytes = encode_record(record, keep.empty() ? nullptr : &keep);
    // A record the loader would refuse must not replace a readable one (whose
    // sealed key would be lost with it): check it as load will, before writing.
    try {
        // Any refusal, whether too large, more than kMaxChunks chunks or a field that would not
        // read back, is reported as a write failure before the old file is touched.
        if (bytes.size() > kMaxRecordFile) fail("DB record too large");
        parse_record(bytes, nullptr);
    } catch (const std::exception&) {
        fail("Cannot write DB file: " + path);
    }
    // Reached only after the bytes have parsed, so the record on disk is never replaced by one
    // that load would refuse.
    write_file(path, bytes);
}

std::optional<TransferRecord> TransferDB::load(const TransferId& id) const {
    const std::string path = record_path(id);
    // A missing file is the ordinary "no such transfer" case and returns empty without throwing.
    if (::access(path.c_str(), F_OK) != 0) return std::nullopt;
    try {
        // A read error, malformed bytes or a sealed key that will not open all throw here and are
        // folded into an empty result below.
        TransferRecord record = deserialise_record(read_file(path));
        // A record is found only through its own name.
        if (!(record.id == id)) return std::nullopt;
        return record;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void TransferDB::update_state(const TransferId& id, TransferState state) {
    // Load, modify, save: the whole record is re-read, so other fields keep their stored values.
    std::optional<TransferRecord> record = load(id);
    if (!record) return;
    record->state = state;
    record->updated_at = now_seconds();
    save(*record);
    // The loaded record held the decrypted key in memory; it is wiped once the save is done.
    crypto::wipe_whole(record->file_key);
}

void TransferDB::update_progress(const TransferId& id, uint32_t chunks_done, const std::vector<bool>& bitmap) {
    std::optional<TransferRecord> record = load(id);
    if (!record) return;
    record->chunks_done = chunks_done;
    // The bitmap is stored as given; on reload decode_bitmap pads or cuts it to exactly
    // total_chunks flags.
    record->chunk_bitmap = bitmap;
    record->updated_at = now_seconds();
    save(*record);
    crypto::wipe_whole(record->file_key);
}

// Errors from unlink and rmdir are ignored; rmdir succeeds only on an empty directory, so chunk
// files survive.
void TransferDB::remove(const TransferId& id) {
    ::unlink(record_path(id).c_str());
    ::rmdir((db_dir + "/" + id.to_hex()).c_str());  // only an empty directory goes
}

std::vector<TransferRecord> TransferDB::list_all() const {
    std::vector<TransferRecord> records;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(db_dir.c_str()), ::closedir);
    if (!dir) return records;
    static const std::string kSuffix = ".znft";
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        // Only names ending in ".znft" with something before the suffix are taken; temp files like
        // ".<hex>.znft.tmp-XXXXXX" fail this test.
        if (name.size() <= kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
            continue;
        TransferId id;
        try {
            id = TransferId::from_hex(name.substr(0, name.size() - kSuffix.size()));
        } catch (const std::exception&) {
            continue;  // a stray file must not end the listing
        }
        // Going through load applies its id check and decryption, and it silently drops any record
        // it refuses.
        if (std::optional<TransferRecord> record = load(id)) records.push_back(std::move(*record));
    }
    return records;
}

std::vector<TransferRecord> TransferDB::list_outgoing() const {
    std::vector<TransferRecord> out;
    for (TransferRecord& r : list_all())
        if (r.direction == kDirectionOutgoing) out.push_back(std::move(r));
    return out;
}

std::vector<TransferRecord> TransferDB::list_incoming() const {
    std::vector<TransferRecord> out;
    for (TransferRecord& r : list_all())
        if (r.direction == kDirectionIncoming) out.push_back(std::move(r));
    return out;
}

// ---- Field codecs -------------------------------------------------------

void TransferDB::write_u8(Bytes& out, uint8_t v) { out.push_back(v); }

// The multi-byte integers are written big-endian through the zelmor helpers.
void TransferDB::write_u16(Bytes& out, uint16_t v) { zelmor::write_u16_be(out, v); }

void TransferDB::write_u32(Bytes& out, uint32_t v) { zelmor::write_u32_be(out, v); }

void TransferDB::write_u64(Bytes& out, uint64_t v) { zelmor::write_u64_be(out, v); }

void TransferDB::write_bytes(Bytes& out, const uint8_t* data, uint64_t count) {
    // The count of zero is skipped, so a null data pointer with no bytes is accepted.
    if (count > 0) out.insert(out.end(), data, data + count);
}

void TransferDB::write_string(Bytes& out, const std::string& s) {
    // The count must fit the 4-byte prefix. Example: "abc" is written as 00 00 00 03 61 62 63.
    if (s.size() > 0xFFFFFFFFull) fail("DB string too long");
    write_u32(out, static_cast<uint32_t>(s.size()));
    write_bytes(out, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

namespace {

constexpr char kReadOverflow[] = "DB read overflow";

// One field through the reader, which checks that its bytes are there.
template <typename T, bool (zelmor::ByteReader::*read)(T&)>
T field(zelmor::ByteReader& in) {
    // The reader member is picked at compile time; on a short read the zero value is never
    // returned because fail throws.
    T v{};
    if (!(in.*read)(v)) fail(kReadOverflow);
    return v;
}

}  // namespace

uint8_t TransferDB::read_u8(zelmor::ByteReader& in) { return field<uint8_t, &zelmor::ByteReader::u8>(in); }

uint16_t TransferDB::read_u16(zelmor::ByteReader& in) { return field<uint16_t, &zelmor::ByteReader::u16_be>(in); }

uint32_t TransferDB::read_u32(zelmor::ByteReader& in) { return field<uint32_t, &zelmor::ByteReader::u32_be>(in); }

uint64_t TransferDB::read_u64(zelmor::ByteReader& in) { return field<uint64_t, &zelmor::ByteReader::u64_be>(in); }

Bytes TransferDB::read_blob(zelmor::ByteReader& in, uint64_t count) {
    Bytes out;
    // Checked before anything is allocated for it.
    if (count > in.remaining() || !in.bytes(static_cast<size_t>(count), out)) fail(kReadOverflow);
    return out;
}

void TransferDB::read_bytes(zelmor::ByteReader& in, uint8_t* out, uint64_t count) {
    // The caller's buffer must hold count bytes; the copy writes exactly that many.
    const Bytes got = read_blob(in, count);
    std::copy(got.begin(), got.end(), out);
}

std::string TransferDB::read_string(zelmor::ByteReader& in) {
    const uint32_t count = read_u32(in);
    std::string s;
    // text() is given the 32-bit count read just before it.
    if (!in.text(count, s)) fail(kReadOverflow);  // checks before anything is allocated for it
    return s;
}

Bytes TransferDB::encode_bitmap(const std::vector<bool>& bitmap) {
    // The flag count must fit the 4-byte prefix.
    if (bitmap.size() > 0xFFFFFFFFull) fail("DB bitmap too long");
    Bytes blob;
    blob.reserve(4 + (bitmap.size() + 7) / 8);
    write_u32(blob, static_cast<uint32_t>(bitmap.size()));
    // Zero-fills the packed bytes after the count. Example: flags 1,0,1,1,0,0,0,0,1 give 00 00 00
    // 09 0D 01, where bits 0, 2 and 3 make 0x0D and flag 8 is bit 0 of the next byte.
    blob.resize(4 + (bitmap.size() + 7) / 8, 0);
    for (size_t i = 0; i < bitmap.size(); ++i)
        if (bitmap[i]) blob[4 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    return blob;
}

std::vector<bool> TransferDB::decode_bitmap(const Bytes& blob, uint64_t count) {
    // The stored bit count in the blob's first 4 bytes is ignored; the caller's count,
    // total_chunks, decides the length.
    std::vector<bool> bitmap(static_cast<size_t>(count), false);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = 4 + i / 8;
        // With count 9 and a 5-byte blob, only flags 0 to 7 are read and flag 8 stays false.
        if (at >= blob.size()) break;
        bitmap[static_cast<size_t>(i)] = (blob[static_cast<size_t>(at)] >> (i % 8)) & 1;
    }
    return bitmap;
}

// ---- Record codec -------------------------------------------------------

Bytes TransferDB::serialise_record(const TransferRecord& record) const { return encode_record(record, nullptr); }

Bytes TransferDB::encode_record(const TransferRecord& r, const Bytes* keep_sealed) const {
    Bytes out;
    out.reserve(512);
    // The field order must match parse_record exactly. sizeof kMagic is 4, because the char array
    // has no terminator.
    write_bytes(out, reinterpret_cast<const uint8_t*>(kMagic), sizeof kMagic);
    write_u8(out, kVersion);
    write_bytes(out, r.id.bytes.data(), r.id.bytes.size());
    write_u8(out, r.direction);
    write_u8(out, static_cast<uint8_t>(r.state));
    write_u8(out, r.flags);
    write_string(out, r.file_name);
    write_u64(out, r.file_size);
    write_u32(out, r.total_chunks);
    write_u32(out, r.chunk_size);
    write_string(out, r.sender_address);
    write_string(out, r.recipient_address);
    write_string(out, r.peer_ip);
    write_u16(out, r.port);
    if (has_db_key && !r.file_key.empty()) {
        // The reader takes exactly 48 sealed bytes: only a 32-byte key fits.
        if (r.file_key.size() != crypto::kFileKeySize) fail("TransferDB: file_key must be 32 bytes");
        // A fresh nonce is drawn on every save, so each rewrite seals the same key under a
        // different nonce.
        const Bytes nonce = crypto::random_bytes(crypto::kGcmNonceSize);
        // Using the id as additional data means sealed bytes moved into another id's record fail
        // to open.
        const Bytes aad(r.id.bytes.begin(), r.id.bytes.end());
        const Bytes sealed = crypto::aes256gcm_encrypt(db_key, nonce, r.file_key, aad);
        write_u8(out, kKeySealed);
        write_bytes(out, nonce.data(), nonce.size());
        write_bytes(out, sealed.data(), sealed.size());
    } else if (keep_sealed != nullptr) {
        // keep_sealed already holds the stored nonce followed by the sealed bytes, so it is
        // written back verbatim.
        write_u8(out, kKeySealed);
        write_bytes(out, keep_sealed->data(), keep_sealed->size());
    } else {
        // This branch is taken when no key is installed, or when the record has an empty key; the
        // empty case writes a zero length.
        if (r.file_key.size() > kMaxPlainKey) fail("TransferDB: file_key too long");
        write_u8(out, kKeyPlain);
        write_u32(out, static_cast<uint32_t>(r.file_key.size()));
        write_bytes(out, r.file_key.data(), r.file_key.size());
    }
    write_bytes(out, r.ciphertext_hash.data(), r.ciphertext_hash.size());
    write_bytes(out, r.merkle_root.data(), r.merkle_root.size());
    write_u32(out, r.chunks_done);
    const Bytes blob = encode_bitmap(r.chunk_bitmap);
    // The length covers the blob's own 4-byte count as well as the packed flags.
    write_u32(out, static_cast<uint32_t>(blob.size()));
    write_bytes(out, blob.data(), blob.size());
    write_u64(out, r.created_at);
    write_u64(out, r.updated_at);
    write_u64(out, r.expires_at);
    write_string(out, r.control_txid);
    write_string(out, r.chunks_dir);
    write_string(out, r.output_path);
    write_string(out, r.reserved);
    return out;
}

TransferRecord TransferDB::deserialise_record(const Bytes& data) const { return parse_record(data, nullptr); }

TransferRecord TransferDB::parse_record(const Bytes& data, Bytes* sealed_out) const {
    // Cleared first, so a record with a plain key leaves the output empty.
    if (sealed_out) sealed_out->clear();
    zelmor::ByteReader in(data);
    uint8_t magic[4];
    read_bytes(in, magic, sizeof magic);
    if (std::memcmp(magic, kMagic, sizeof magic) != 0) fail("Invalid DB record magic");
    const uint8_t version = read_u8(in);
    // Version 1 records are still read; they have no key_form byte and are treated as plain below.
    if (version != 1 && version != 2) fail("Unsupported DB record version");
    TransferRecord r;
    read_bytes(in, r.id.bytes.data(), r.id.bytes.size());
    r.direction = read_u8(in);
    r.state = static_cast<TransferState>(read_u8(in));
    r.flags = read_u8(in);
    r.file_name = read_string(in);
    r.file_size = read_u64(in);
    r.total_chunks = read_u32(in);
    // Every writer bounds the chunk count; a larger one would size the bitmap.
    if (r.total_chunks > kMaxChunks) fail("Implausible chunk count in DB record");
    r.chunk_size = read_u32(in);
    r.sender_address = read_string(in);
    r.recipient_address = read_string(in);
    r.peer_ip = read_string(in);
    r.port = read_u16(in);
    const uint8_t key_form = version == 2 ? read_u8(in) : kKeyPlain;
    if (key_form == kKeySealed) {
        Bytes nonce(crypto::kGcmNonceSize);
        Bytes sealed(kSealedKeySize);
        read_bytes(in, nonce.data(), nonce.size());
        read_bytes(in, sealed.data(), sealed.size());
        if (sealed_out) {
            sealed_out->assign(nonce.begin(), nonce.end());
            sealed_out->insert(sealed_out->end(), sealed.begin(), sealed.end());
        }
        // Without a key, the sealed bytes are consumed but file_key stays empty; save relies on
        // this to keep them.
        if (has_db_key) {
            try {
                r.file_key = crypto::aes256gcm_decrypt(db_key, nonce, sealed, Bytes(r.id.bytes.begin(), r.id.bytes.end()));
            } catch (const std::exception&) {
                fail(kSealFailed);
            }
        }
    } else {
        const uint32_t length = read_u32(in);
        // The length is bounded before read_blob allocates anything.
        if (length > kMaxPlainKey) fail("Suspiciously large file_key in DB record");
        r.file_key = read_blob(in, length);
    }
    read_bytes(in, r.ciphertext_hash.data(), r.ciphertext_hash.size());
    read_bytes(in, r.merkle_root.data(), r.merkle_root.size());
    r.chunks_done = read_u32(in);
    const uint32_t bitmap_length = read_u32(in);
    // read_blob checks bitmap_length against the remaining bytes; decode_bitmap then yields
    // exactly total_chunks flags.
    r.chunk_bitmap = decode_bitmap(read_blob(in, bitmap_length), r.total_chunks);
    r.created_at = read_u64(in);
    r.updated_at = read_u64(in);
    r.expires_at = read_u64(in);
    r.control_txid = read_string(in);
    r.chunks_dir = read_string(in);
    r.output_path = read_string(in);
    r.reserved = read_string(in);
    return r;
}

// ---- Files --------------------------------------------------------------

Bytes TransferDB::read_file(const std::string& path) {
    struct FileClose {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, FileClose> f(std::fopen(path.c_str(), "rb"));
    if (!f) fail("Cannot read DB file: " + path);
    struct stat st{};
    // Only a regular file of at most kMaxRecordFile (1 MiB) is read, so a device or a huge file is
    // refused before any allocation.
    if (::fstat(::fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kMaxRecordFile)
        fail("Cannot read DB file: " + path);
    Bytes data(static_cast<size_t>(st.st_size));
    // A single fread is made; a short read shrinks the result rather than failing, unless ferror
    // reports an error.
    const size_t n = data.empty() ? 0 : std::fread(data.data(), 1, data.size(), f.get());
    if (std::ferror(f.get())) fail("Cannot read DB file: " + path);
    data.resize(n);
    return data;
}

void TransferDB::write_file(const std::string& path, const Bytes& data) {
    // Owner-only: records may hold file keys. Capped at what read_file accepts.
    if (!zelmor::platform::write_file_atomically(path, std::span<const uint8_t>(data), 0600, kMaxRecordFile))
        fail("Cannot write DB file: " + path);
}

// ---- Control payload ----------------------------------------------------

Bytes ZnftControlPayload::serialise_for_signing() const {
    // name_len is clamped to kMaxName. Example: name_len 200 writes 128 name bytes and a length
    // byte of 128.
    const uint8_t length = std::min<uint8_t>(name_len, kMaxName);
    Bytes out;
    // Reserves room past the signed part for what serialise appends. With an empty name the fields
    // come to 268 bytes: 4+1+16+33+32+32+8+4+4+1+8+8+98+2+16+1.
    out.reserve(kSignedFixedSize + length + 2 + 72);
    TransferDB::write_bytes(out, reinterpret_cast<const uint8_t*>(magic.data()), magic.size());
    TransferDB::write_u8(out, version);
    TransferDB::write_bytes(out, transfer_id.bytes.data(), transfer_id.bytes.size());
    TransferDB::write_bytes(out, sender_pubkey.data(), sender_pubkey.size());
    TransferDB::write_bytes(out, ciphertext_hash.data(), ciphertext_hash.size());
    TransferDB::write_bytes(out, merkle_root.data(), merkle_root.size());
    TransferDB::write_u64(out, file_size);
    TransferDB::write_u32(out, total_chunks);
    TransferDB::write_u32(out, chunk_size);
    TransferDB::write_u8(out, flags);
    TransferDB::write_u64(out, created_at);
    TransferDB::write_u64(out, expires_at);
    TransferDB::write_bytes(out, enc_file_key.data(), enc_file_key.size());
    TransferDB::write_u16(out, port);
    TransferDB::write_bytes(out, sender_ip.data(), sender_ip.size());
    TransferDB::write_u8(out, length);
    TransferDB::write_bytes(out, reinterpret_cast<const uint8_t*>(file_name.data()), length);
    return out;
}

Bytes ZnftControlPayload::serialise(const Bytes& signature) const {
    // The signature follows the signed bytes, so a reader can split the data at 268 + L.
    Bytes out = serialise_for_signing();
    TransferDB::write_u16(out, static_cast<uint16_t>(signature.size()));
    TransferDB::write_bytes(out, signature.data(), signature.size());
    return out;
}

bool ZnftControlPayload::deserialise(const Bytes& data) {
    // Field by field, so that a cut anywhere refuses; the readers throw
    // "DB read overflow" when a field does not fit.
    try {
        // The magic is compared directly against the data, and the reader starts at offset 4, just
        // after it.
        if (data.size() < 5 || std::memcmp(data.data(), "ZNFT", 4) != 0) return false;
        zelmor::ByteReader in(data, 4);
        // Fields are assigned as they are read, so on a false return the ones read before the
        // failure are already overwritten. The version is stored without being checked.
        version = TransferDB::read_u8(in);
        TransferDB::read_bytes(in, transfer_id.bytes.data(), transfer_id.bytes.size());
        TransferDB::read_bytes(in, sender_pubkey.data(), sender_pubkey.size());
        TransferDB::read_bytes(in, ciphertext_hash.data(), ciphertext_hash.size());
        TransferDB::read_bytes(in, merkle_root.data(), merkle_root.size());
        file_size = TransferDB::read_u64(in);
        total_chunks = TransferDB::read_u32(in);
        chunk_size = TransferDB::read_u32(in);
        flags = TransferDB::read_u8(in);
        created_at = TransferDB::read_u64(in);
        expires_at = TransferDB::read_u64(in);
        TransferDB::read_bytes(in, enc_file_key.data(), enc_file_key.size());
        port = TransferDB::read_u16(in);
        TransferDB::read_bytes(in, sender_ip.data(), sender_ip.size());
        const uint8_t length = TransferDB::read_u8(in);
        // A length above the 128-byte name buffer is refused before anything is copied into it.
        if (length > kMaxName) return false;
        name_len = length;
        TransferDB::read_bytes(in, reinterpret_cast<uint8_t*>(file_name.data()), length);
        // Bytes after the name, such as the signature length and signature, are left unread.
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool ZnftControlPayload::verify_signature() const { return false; }

}  // namespace znft
