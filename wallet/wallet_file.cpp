// The wallet file: its three formats and the payload; saved through the atomic writer.
// Reader and writer share the constants below; a change to one shows in the other.

#include "wallet/wallet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include <openssl/rand.h>

#include "core/crypto.h"
#include "core/serialize.h"
#include "platform/atomic_file.h"

namespace zelmor {
namespace {

// ---- File layout -------------------------------------------------------------------------

constexpr char kMagic[6] = {'Z', 'E', 'L', 'M', 'O', 'R'};  // first six bytes of formats 3 and 2
constexpr size_t kMagicSize = sizeof(kMagic);
constexpr size_t kVersionOffset = 6;              // format version byte
constexpr uint8_t kFormatScrypt = 3;              // written and read
constexpr uint8_t kFormatPbkdf2 = 2;              // read only
constexpr size_t kScryptHeaderSize = 55;          // magic, version, N (u64), r (u32), p (u32), salt
constexpr size_t kScryptNOffset = 7;
constexpr size_t kScryptROffset = 15;
constexpr size_t kScryptPOffset = 19;
constexpr size_t kScryptSaltOffset = 23;
constexpr size_t kPbkdf2HeaderSize = 43;          // magic, version, iterations (u32), salt
constexpr size_t kPbkdf2IterOffset = 7;
constexpr size_t kPbkdf2SaltOffset = 11;
constexpr size_t kSaltSize = 32;
constexpr size_t kKeySize = 32;                   // K, used as a secp256k1 private key

constexpr uint64_t kWriteScryptN = 65536;         // cost written by every save
constexpr uint32_t kWriteScryptR = 8;
constexpr uint32_t kWriteScryptP = 1;
constexpr uint64_t kMaxScryptN = uint64_t{1} << 20;  // largest N a file may ask for
// Bound on the working memory a file may make scrypt allocate (128 * r * N bytes for its
// table, 128 * r * p for its blocks): a header field must not be able to exhaust memory.
// Every file this wallet writes needs 64 MiB; 2^20 with r = 8 needs the whole 1 GiB.
constexpr uint64_t kMaxScryptBytes = uint64_t{1} << 30;
// Bound on scrypt's time: it mixes N * r blocks p times over. Every save writes 2^19 (well under a
// second); 2^23 is the largest table the memory bound allows, run once.
constexpr uint64_t kMaxScryptWork = uint64_t{1} << 23;
// Bound on PBKDF2's time for format-2 files, about a second or two: a count near 2^31 would keep
// the wallet busy for minutes before the password could even be refused.
constexpr uint32_t kMaxPbkdf2Iterations = 10'000'000;

// The body is one encrypted-message record; its reader refuses a ciphertext above this
// (ciphertext = payload + 16-byte tag), so a save must never write a larger one.
constexpr uint64_t kMaxCiphertextSize = 4194304;
constexpr uint64_t kGcmTagSize = 16;
constexpr uint64_t kMaxPayloadSize = kMaxCiphertextSize - kGcmTagSize;
// Largest record: version, length, ciphertext, 24-byte version-0 nonce, ephemeral key.
// Bytes after the record are ignored, so nothing past this prefix is ever read.
constexpr uint64_t kMaxFileRead = kScryptHeaderSize + 1 + 4 + kMaxCiphertextSize + 24 + 33;

// Payload strings: u32 length, then the bytes. The reader refuses longer ones.
constexpr uint32_t kMaxPayloadString = 10485760;

// Optional sections after the chats, each a u32 tag first; readers that stop after the chats
// never see them. Written only when there is something to write.
// A list of 32-byte ids of sends of unknown outcome (a u32 count, then the ids), written by
// earlier versions: read into the journal as entries without bytes, never written again.
constexpr uint32_t kUnknownOutcomesTag = 0x4E4B4E55;  // "UNKN" read as little-endian bytes
// The journal: a u32 count, then per entry a u32 length and that many bytes, so that a reader
// skips fields added after the ones it knows. An entry, in order: purpose u8, state u8,
// created_at u64, changed_at u64, wire string, counterparty string, amount u64, fee u64,
// text string, confirmations u32, refusal string, gives_up 32 bytes, input value count u32 and
// the values (u64 each), detail count u32 and (key string, value string) pairs, the id (32
// bytes; inputs and id of an entry with bytes come from the wire bytes), then, absent from files
// of earlier versions: the ancestry count u32 and per item the outpoint (id 32 bytes, index u32)
// and the ancestor spending it (32 bytes), and a flags byte (bit 0: given up with no input left;
// bit 1: the ancestry was recorded; bit 2: once held by a node).
constexpr uint32_t kJournalTag = 0x4C4E524A;  // "JRNL"
constexpr uint32_t kMaxJournalEntries = 100000;
constexpr size_t kAncestorItemSize = 32 + 4 + 32;
constexpr uint8_t kJournalAbandoned = 0x01;
constexpr uint8_t kJournalAncestryRecorded = 0x02;
constexpr uint8_t kJournalHeld = 0x04;

// ---- Secret handling ---------------------------------------------------------------------

std::vector<uint8_t> password_bytes(const std::string& password) {
    return std::vector<uint8_t>(password.begin(), password.end());
}

// ---- Payload -----------------------------------------------------------------------------

void put_string(std::vector<uint8_t>& out, const std::string& s) {
    write_u32_le(out, static_cast<uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

// One journal entry's bytes (without its length); false when a field would not fit.
bool build_journal_entry(const JournalEntry& entry, std::vector<uint8_t>& out) {
    auto fits = [](size_t n) { return n <= kMaxPayloadString; };
    out.clear();
    if (!fits(entry.wire.size()) || !fits(entry.counterparty.size()) || !fits(entry.text.size()) ||
        !fits(entry.refusal.size())) {
        return false;
    }
    out.push_back(static_cast<uint8_t>(entry.purpose));
    out.push_back(static_cast<uint8_t>(entry.state));
    write_u64_le(out, static_cast<uint64_t>(entry.created_at));
    write_u64_le(out, static_cast<uint64_t>(entry.changed_at));
    write_u32_le(out, static_cast<uint32_t>(entry.wire.size()));
    out.insert(out.end(), entry.wire.begin(), entry.wire.end());
    put_string(out, entry.counterparty);
    write_u64_le(out, static_cast<uint64_t>(entry.amount));
    write_u64_le(out, static_cast<uint64_t>(entry.fee));
    put_string(out, entry.text);
    write_u32_le(out, static_cast<uint32_t>(entry.confirmations));
    put_string(out, entry.refusal);
    const std::vector<uint8_t> gives_up = entry.gives_up.to_bytes();
    out.insert(out.end(), gives_up.begin(), gives_up.end());
    write_u32_le(out, static_cast<uint32_t>(entry.input_values.size()));
    for (int64_t v : entry.input_values) write_u64_le(out, static_cast<uint64_t>(v));
    write_u32_le(out, static_cast<uint32_t>(entry.details.size()));
    for (const auto& [key, value] : entry.details) {
        if (!fits(key.size()) || !fits(value.size())) return false;
        put_string(out, key);
        put_string(out, value);
    }
    // The id last: an entry without bytes (carried over from an older file) has no other.
    const std::vector<uint8_t> id = entry.txid.to_bytes();
    out.insert(out.end(), id.begin(), id.end());
    write_u32_le(out, static_cast<uint32_t>(entry.ancestry.size()));
    for (const JournalAncestorInput& a : entry.ancestry) {
        const std::vector<uint8_t> parent = a.outpoint.txid.to_bytes();
        out.insert(out.end(), parent.begin(), parent.end());
        write_u32_le(out, a.outpoint.index);
        const std::vector<uint8_t> spender = a.spender.to_bytes();
        out.insert(out.end(), spender.begin(), spender.end());
    }
    out.push_back(static_cast<uint8_t>((entry.abandoned ? kJournalAbandoned : 0) |
                                       (entry.ancestry_recorded ? kJournalAncestryRecorded : 0) |
                                       (entry.held ? kJournalHeld : 0)));
    return true;
}

// Builds the plaintext in out (replacing what it held): key, label, contacts by address, chats by counterparty.
// Returns false when a length would not fit its u32 field.
bool build_payload(const Wallet& w, std::vector<uint8_t>& out) {
    auto fits = [](size_t n) { return n <= std::numeric_limits<uint32_t>::max(); };
    out.assign(w.private_key.begin(), w.private_key.end());
    if (!fits(w.label.size())) return false;
    put_string(out, w.label);
    write_u32_le(out, static_cast<uint32_t>(w.address_book.size()));
    for (const auto& [addr, entry] : w.address_book) {
        if (!fits(addr.size()) || !fits(entry.label.size()) || !fits(entry.notes.size())) return false;
        put_string(out, addr);
        put_string(out, entry.label);
        put_string(out, entry.notes);
    }
    write_u32_le(out, static_cast<uint32_t>(w.chats.size()));
    for (const auto& [counterparty, messages] : w.chats) {
        if (!fits(counterparty.size()) || !fits(messages.size())) return false;
        put_string(out, counterparty);
        write_u32_le(out, static_cast<uint32_t>(messages.size()));
        for (const ChatMessage& m : messages) {
            if (!fits(m.from_address.size()) || !fits(m.to_address.size()) || !fits(m.text.size())) {
                return false;
            }
            put_string(out, m.from_address);
            put_string(out, m.to_address);
            put_string(out, m.text);
            write_u64_le(out, m.timestamp);
            const std::vector<uint8_t> id = m.txid.to_bytes();
            out.insert(out.end(), id.begin(), id.end());
            out.push_back(m.is_outgoing ? 1 : 0);
            write_u64_le(out, static_cast<uint64_t>(m.amount));
        }
    }
    if (!w.journal.empty()) {
        if (w.journal.size() > kMaxJournalEntries) return false;
        write_u32_le(out, kJournalTag);
        write_u32_le(out, static_cast<uint32_t>(w.journal.size()));
        std::vector<uint8_t> e;
        for (const JournalEntry& entry : w.journal) {
            if (!build_journal_entry(entry, e)) return false;
            write_u32_le(out, static_cast<uint32_t>(e.size()));
            out.insert(out.end(), e.begin(), e.end());
        }
    }
    return true;
}

// Sequential reader of the decrypted payload: the shared checked reads, plus the payload's strings and the
// search for what follows a damaged chat.
class PayloadReader : public ByteReader {
public:
    explicit PayloadReader(const std::vector<uint8_t>& data) : ByteReader(data) {}

    bool at_end() const { return remaining() == 0; }

    // A failed length check leaves the position just after the length field.
    bool read_string(std::string& out) {
        uint32_t len = 0;
        if (!u32(len)) return false;
        if (len > kMaxPayloadString) return false;
        return text(len, out);
    }

    // Where the optional sections (unknown outcomes, journal) start: the first position at or
    // after `from` from which a run of them ends the payload exactly; the payload's size when
    // there is none. The journal must survive a damaged chat before it: it holds what has been
    // signed and sent.
    size_t find_sections(size_t from) const {
        for (size_t at = from; at + 8 <= data().size(); ++at) {
            const uint32_t tag = read_u32_le(&data()[at]);
            if (tag != kUnknownOutcomesTag && tag != kJournalTag) continue;
            if (sections_end_payload(at)) return at;
        }
        return data().size();
    }

    // Moves to the first position at or after `from` where a chat can start: a string that is
    // a valid address sorting above `floor`, then room for a message count. False (the position
    // unchanged) when there is none. Addresses carry a checksum, so message bytes pass for one
    // only by a chance of about 2^-32.
    // Only positions before `end` are looked at (the sections' own addresses are no chats).
    bool seek_next_chat(size_t from, const std::string& floor, size_t end) {
        constexpr uint32_t kMinAddress = 26;
        constexpr uint32_t kMaxAddress = 35;
        for (size_t at = from; at + 4 + kMinAddress + 4 <= end; ++at) {
            if (data()[at + 4] != '1') continue;  // every version-0 address starts with '1'
            const uint32_t len = read_u32_le(&data()[at]);
            if (len < kMinAddress || len > kMaxAddress || at + 4 + len + 4 > end) continue;
            const std::string candidate(reinterpret_cast<const char*>(data().data() + at + 4), len);
            if (candidate <= floor || !Wallet::is_valid_address(candidate)) continue;
            set_pos(at);
            return true;
        }
        return false;
    }

private:
    // Whether known sections, read from `at`, end exactly at the end of the payload.
    bool sections_end_payload(size_t at) const {
        const uint64_t size = data().size();
        uint64_t cursor = at;
        while (cursor < size) {
            if (size - cursor < 8) return false;
            const uint32_t tag = read_u32_le(&data()[static_cast<size_t>(cursor)]);
            const uint64_t count = read_u32_le(&data()[static_cast<size_t>(cursor) + 4]);
            cursor += 8;
            if (tag == kUnknownOutcomesTag) {
                if (count * 32 > size - cursor) return false;
                cursor += count * 32;
            } else if (tag == kJournalTag) {
                for (uint64_t i = 0; i < count; ++i) {
                    if (size - cursor < 4) return false;
                    const uint64_t len = read_u32_le(&data()[static_cast<size_t>(cursor)]);
                    if (len > size - cursor - 4) return false;
                    cursor += 4 + len;
                }
            } else {
                return false;
            }
        }
        return cursor == size;
    }

};

bool read_message(PayloadReader& in, ChatMessage& m) {
    std::vector<uint8_t> id;
    uint64_t timestamp = 0;
    uint64_t amount = 0;
    uint8_t outgoing = 0;
    if (!in.read_string(m.from_address) || !in.read_string(m.to_address) || !in.read_string(m.text) ||
        !in.u64(timestamp) || !in.bytes(32, id) || !in.u8(outgoing) || !in.u64(amount)) {
        return false;
    }
    m.timestamp = timestamp;
    m.txid = uint256(id);
    m.is_outgoing = outgoing != 0;
    m.amount = static_cast<int64_t>(amount);
    return true;
}

// One journal entry from its bytes; false when they do not hold a whole entry whose wire
// bytes parse as a transaction. Bytes after the known fields are a later version's and skipped.
bool read_journal_entry(const std::vector<uint8_t>& bytes, JournalEntry& e) {
    PayloadReader in(bytes);
    uint8_t purpose = 0;
    uint8_t state = 0;
    uint64_t created = 0;
    uint64_t changed = 0;
    std::string wire;
    uint64_t amount = 0;
    uint64_t fee = 0;
    uint32_t confirmations = 0;
    std::vector<uint8_t> gives_up;
    uint32_t values = 0;
    if (!in.u8(purpose) || !in.u8(state) || !in.u64(created) || !in.u64(changed) ||
        !in.read_string(wire) || !in.read_string(e.counterparty) || !in.u64(amount) || !in.u64(fee) ||
        !in.read_string(e.text) || !in.u32(confirmations) || !in.read_string(e.refusal) ||
        !in.bytes(32, gives_up) || !in.u32(values) || values > in.remaining() / 8) {
        return false;
    }
    if (purpose > static_cast<uint8_t>(JournalPurpose::give_up) || state > static_cast<uint8_t>(JournalState::failed)) {
        return false;
    }
    for (uint32_t i = 0; i < values; ++i) {
        uint64_t v = 0;
        in.u64(v);
        e.input_values.push_back(static_cast<int64_t>(v));
    }
    uint32_t details = 0;
    if (!in.u32(details)) return false;
    for (uint32_t i = 0; i < details; ++i) {
        std::string key;
        std::string value;
        if (!in.read_string(key) || !in.read_string(value)) return false;
        e.details[key] = std::move(value);
    }
    e.purpose = static_cast<JournalPurpose>(purpose);
    e.state = static_cast<JournalState>(state);
    e.created_at = static_cast<int64_t>(created);
    e.changed_at = static_cast<int64_t>(changed);
    e.wire.assign(wire.begin(), wire.end());
    e.amount = static_cast<int64_t>(amount);
    e.fee = static_cast<int64_t>(fee);
    e.confirmations = static_cast<int32_t>(confirmations);
    e.gives_up = uint256(gives_up);
    // The id after the details; an entry with bytes takes its id from them (files of the first
    // journal version end before it).
    std::vector<uint8_t> id;
    const bool has_id = in.bytes(32, id);
    if (e.wire.empty()) {
        // Carried over from an older file by id only.
        if (!has_id) return false;
        e.txid = uint256(id);
        if (e.state == JournalState::saved) return false;
    } else {
        try {
            const Transaction tx = Transaction::deserialize(e.wire);
            e.txid = tx.get_txid();
            for (const TxIn& input : tx.inputs) e.inputs.push_back(input.prevout);
        } catch (const std::exception&) {
            return false;
        }
    }
    // Ancestry and flags: absent from earlier files, whose entries have their ancestry recorded at the
    // next look at the node.
    uint32_t ancestors = 0;
    if (!has_id || !in.u32(ancestors)) return true;
    if (ancestors > in.remaining() / kAncestorItemSize) return false;
    for (uint32_t i = 0; i < ancestors; ++i) {
        std::vector<uint8_t> parent;
        uint32_t index = 0;
        std::vector<uint8_t> spender;
        in.bytes(32, parent);
        in.u32(index);
        in.bytes(32, spender);
        e.ancestry.push_back({OutPoint(uint256(parent), index), uint256(spender)});
    }
    uint8_t flags = 0;
    if (in.u8(flags)) {
        e.abandoned = (flags & kJournalAbandoned) != 0;
        e.ancestry_recorded = (flags & kJournalAncestryRecorded) != 0;
        e.held = (flags & kJournalHeld) != 0;
    }
    return true;
}

// The optional sections after the chats, as far as they are readable.
void read_sections(PayloadReader& in, Wallet& w, std::vector<uint256>& older_unknown) {
    uint32_t tag = 0;
    uint32_t count = 0;
    while (in.u32(tag) && in.u32(count)) {
        if (tag == kUnknownOutcomesTag) {
            if (count > in.remaining() / 32) return;
            std::vector<uint8_t> id;
            for (uint32_t i = 0; i < count && in.bytes(32, id); ++i) older_unknown.emplace_back(id);
        } else if (tag == kJournalTag) {
            std::vector<uint8_t> bytes;
            for (uint32_t i = 0; i < count; ++i) {
                uint32_t len = 0;
                if (!in.u32(len) || !in.bytes(len, bytes)) return;
                JournalEntry e;
                // An entry that does not read is kept out; the others are still resolved.
                if (read_journal_entry(bytes, e)) w.journal.push_back(std::move(e));
            }
        } else {
            return;  // a section of a later version, with a layout this one does not know
        }
    }
}

// Contacts and chats after the label: taken as far as they are readable. A damaged list
// keeps what was read before the damage; it never makes the load fail.
void read_contacts_and_chats(PayloadReader& in, Wallet& w) {
    w.journal.clear();
    uint32_t contacts = 0;
    if (!in.u32(contacts)) return;
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    for (uint32_t i = 0; i < contacts && !in.at_end(); ++i) {
        AddressBookEntry e;
        if (!in.read_string(e.address) || !in.read_string(e.label) || !in.read_string(e.notes)) break;
        e.created_at = now;
        w.address_book[e.address] = std::move(e);
    }

    uint32_t chat_count = 0;
    if (!in.u32(chat_count)) return;
    std::string last_counterparty;
    for (uint32_t c = 0; c < chat_count && !in.at_end(); ++c) {
        const size_t chat_start = in.pos();
        std::string counterparty;
        uint32_t count = 0;
        const bool header = in.read_string(counterparty) && in.u32(count);
        bool whole = header;
        std::vector<ChatMessage> messages;
        while (whole && messages.size() < count && !in.at_end()) {
            ChatMessage m;
            if (!read_message(in, m)) {
                whole = false;
                break;
            }
            messages.push_back(std::move(m));
        }
        if (header) w.chats[counterparty] = std::move(messages);
        if (whole) {
            last_counterparty = std::move(counterparty);
            continue;
        }
        // Damaged: the chat keeps what was read before the damage, and loading goes on with the
        // next chat, whose start the damage hides. Chats are written in counterparty order and
        // each starts with its counterparty's address, so the next one is the first place past
        // this chat's start that holds a valid address above this one's, and its count.
        const std::string floor = header ? counterparty : last_counterparty;
        const size_t sections = in.find_sections(chat_start + 1);
        if (!in.seek_next_chat(chat_start + 1, floor, sections)) {
            in.set_pos(sections);
            break;
        }
        last_counterparty = floor;
    }
    std::vector<uint256> older_unknown;
    read_sections(in, w, older_unknown);
    // Sends an older version recorded with an unknown outcome (by id only): unresolved entries
    // without bytes, looked up on the chain until it shows them or the user dismisses them. An
    // outgoing chat message with the same id tells where it went.
    for (const uint256& id : older_unknown) {
        if (std::any_of(w.journal.begin(), w.journal.end(), [&](const JournalEntry& e) { return e.txid == id; })) {
            continue;
        }
        JournalEntry e;
        e.purpose = JournalPurpose::payment;
        e.state = JournalState::unknown;
        e.txid = id;
        e.created_at = now;
        e.changed_at = now;
        e.refusal = "recorded by an earlier version of the wallet with an unknown outcome";
        for (const auto& [counterparty, messages] : w.chats) {
            for (const ChatMessage& m : messages) {
                if (m.txid != id || !m.is_outgoing) continue;
                e.counterparty = m.to_address;
                e.amount = m.amount;
                e.text = m.text;
                if (m.timestamp != 0) e.created_at = static_cast<int64_t>(m.timestamp);
            }
        }
        w.journal.push_back(std::move(e));
    }
}

// ---- Whole-file I/O ----------------------------------------------------------------------

bool read_file_prefix(const std::string& path, uint64_t limit, std::vector<uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.clear();
    char buf[65536];
    while (out.size() < limit) {
        const uint64_t want = std::min<uint64_t>(sizeof(buf), limit - out.size());
        in.read(buf, static_cast<std::streamsize>(want));
        const std::streamsize got = in.gcount();
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
    }
    return !in.bad();
}

bool valid_scrypt_header(uint64_t n, uint32_t r, uint32_t p) {
    if (n < 2 || n > kMaxScryptN || (n & (n - 1)) != 0) return false;
    if (r == 0 || p == 0) return false;
    const unsigned __int128 table = static_cast<unsigned __int128>(128) * r * n;
    const unsigned __int128 blocks = static_cast<unsigned __int128>(128) * r * p;
    return table <= kMaxScryptBytes && blocks <= kMaxScryptBytes;
}

// Why scrypt with these (otherwise well-formed) numbers must not be run; empty when it may.
std::string scrypt_cost_error(uint64_t n, uint32_t r, uint32_t p) {
    const std::string numbers =
        " (N=" + std::to_string(n) + ", r=" + std::to_string(r) + ", p=" + std::to_string(p) + ")";
    // The memory limit handed to the library is 256 * N * r bytes while it needs 128 * r * (N + 2 + p),
    // so p > N - 2 (any p when N = 2) fails every time, whatever the password.
    if (p > n - 2) return "Wallet file key derivation can never succeed" + numbers;
    if (static_cast<unsigned __int128>(n) * r * p > kMaxScryptWork) {
        return "Wallet file key derivation is too costly" + numbers;
    }
    return {};
}

// What a file's header says before any password: empty when its format and key-derivation
// settings can be tried with one; otherwise why no password opens it, as a sentence without the
// path. Whether the body after the header is whole is body_problem's to say.
std::string header_problem(const std::vector<uint8_t>& file) {
    const auto damaged = [](const char* why) { return std::string("The wallet file is damaged (") + why + ")"; };
    const bool magic = file.size() > kMagicSize && std::memcmp(file.data(), kMagic, kMagicSize) == 0;
    const uint8_t version = magic ? file[kVersionOffset] : 0;
    const bool scrypt_format = magic && version == kFormatScrypt && file.size() >= kScryptHeaderSize;
    const bool pbkdf2_format = magic && version == kFormatPbkdf2 && file.size() >= kPbkdf2HeaderSize;
    // A legacy file starts with its record's version byte (0 or 1), never with the magic.
    if (magic && !scrypt_format && !pbkdf2_format) {
        return damaged(version == kFormatScrypt || version == kFormatPbkdf2 ? "its header is cut short"
                                                                             : "unknown format version");
    }
    if (scrypt_format) {
        const uint64_t n = read_u64_le(&file[kScryptNOffset]);
        const uint32_t r = read_u32_le(&file[kScryptROffset]);
        const uint32_t p = read_u32_le(&file[kScryptPOffset]);
        if (!valid_scrypt_header(n, r, p)) return damaged("invalid key-derivation settings");
        return scrypt_cost_error(n, r, p);
    }
    if (pbkdf2_format) {
        const uint32_t iterations = read_u32_le(&file[kPbkdf2IterOffset]);
        if (iterations == 0) return damaged("invalid key-derivation settings");
        if (iterations > kMaxPbkdf2Iterations) {
            return "Wallet file key derivation is too costly (" + std::to_string(iterations) + " PBKDF2 iterations)";
        }
        return {};
    }
    // Neither the magic (or the start of it) nor a record's version byte: a text, a picture, a
    // node's file. An empty file or a cut magic is what is left of a wallet file.
    if (!file.empty() && file[0] > crypto::EncryptedMessage::kVersion &&
        !(file.size() <= kMagicSize && std::memcmp(file.data(), kMagic, file.size()) == 0)) {
        return "It is not a wallet file";
    }
    return {};
}

// Why the encrypted body of a file whose header passed cannot be read, whatever the password;
// empty when it is framed whole.
std::string body_problem(const std::vector<uint8_t>& file) {
    const bool magic = file.size() > kMagicSize && std::memcmp(file.data(), kMagic, kMagicSize) == 0;
    const size_t offset = !magic ? 0 : file[kVersionOffset] == kFormatScrypt ? kScryptHeaderSize : kPbkdf2HeaderSize;
    if (magic && file.size() == offset) return "The wallet file is damaged (no encrypted body)";
    try {
        size_t at = offset;
        crypto::EncryptedMessage::deserialize(file, at);
    } catch (const std::exception&) {
        return "The wallet file is damaged (its encrypted body is cut short or malformed)";
    }
    return {};
}

}  // namespace

std::string Wallet::file_problem(const std::string& path) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (std::filesystem::is_directory(status))
        return path + " is a folder, not a wallet file: give --wallet the wallet file in it, or a new file name";
    if (!ec && !std::filesystem::is_regular_file(status))
        return path + " is not a regular file, so it is not a wallet file: give --wallet another path";
    errno = 0;
    std::ifstream probe(path, std::ios::binary);
    if (!probe) {
        const int why = errno;
        return "The wallet file " + path + " cannot be read" +
               (why != 0 ? std::string(": ") + std::strerror(why) : std::string());
    }
    probe.close();
    std::vector<uint8_t> file;
    if (!read_file_prefix(path, kMaxFileRead, file)) return "The wallet file " + path + " cannot be read";
    std::string why = header_problem(file);
    if (why.rfind("It is not", 0) == 0) return path + " is not" + why.substr(std::string("It is not").size());
    return why.empty() ? body_problem(file) : why;
}

bool Wallet::save_to_file(const std::string& path, const std::string& password) {
    std::lock_guard<std::mutex> lock(mutex);

    // A file the loader would refuse or misread must never replace a readable wallet file:
    // the payload starts with exactly 32 key bytes, and its record has a bounded length.
    if (private_key.size() != kKeySize) return false;
    std::vector<uint8_t> payload;
    crypto::ScopedWipe wipe_payload(payload);
    if (!build_payload(*this, payload) || payload.size() > kMaxPayloadSize) return false;

    if (kdf_salt.size() != kSaltSize) {
        std::vector<uint8_t> salt(kSaltSize);
        if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return false;
        kdf_salt = std::move(salt);
    }

    scrypt_n = kWriteScryptN;
    scrypt_r = kWriteScryptR;
    scrypt_p = kWriteScryptP;

    std::vector<uint8_t> key;
    crypto::ScopedWipe wipe_key(key);
    crypto::EncryptedMessage body;
    try {
        std::vector<uint8_t> pw = password_bytes(password);
        crypto::ScopedWipe wipe_pw(pw);
        key = crypto::scrypt_kdf(pw, kdf_salt, scrypt_n, scrypt_r, scrypt_p, kKeySize);
    } catch (const std::exception&) {
        return false;
    }
    try {
        const std::vector<uint8_t> file_pubkey = crypto::derive_public_key(key);
        std::string plaintext(payload.begin(), payload.end());
        crypto::ScopedWipe wipe_plaintext(plaintext);
        body = crypto::encrypt_message(plaintext, file_pubkey);
    } catch (const std::exception&) {
        return false;
    }

    std::vector<uint8_t> file(kMagic, kMagic + kMagicSize);
    file.push_back(kFormatScrypt);
    write_u64_le(file, scrypt_n);
    write_u32_le(file, scrypt_r);
    write_u32_le(file, scrypt_p);
    file.insert(file.end(), kdf_salt.begin(), kdf_salt.end());
    const std::vector<uint8_t> record = body.serialize();
    file.insert(file.end(), record.begin(), record.end());

    // Bounded by what the loader reads, so a saved file is always one it accepts.
    if (!platform::write_file_atomically(path, std::span<const uint8_t>(file), 0600, kMaxFileRead)) return false;
    wallet_path = path;
    return true;
}

bool Wallet::load_from_file(const std::string& path, const std::string& password) {
    std::lock_guard<std::mutex> lock(mutex);
    load_error.clear();

    platform::remove_stale_temps(path);  // left by a save that was interrupted
    std::vector<uint8_t> file;
    if (!read_file_prefix(path, kMaxFileRead, file)) {
        load_error = "The wallet file cannot be read";
        return false;
    }
    // A file that no password can open is named as such: calling it a wrong password sends the
    // user into the lock-out for nothing.
    if (std::string why = header_problem(file); !why.empty()) {
        load_error = why.rfind("It is not", 0) == 0 ? "The file is not" + why.substr(9) : why;
        return false;
    }
    const auto damaged = [this](const char* why) {
        load_error = std::string("The wallet file is damaged (") + why + ")";
        return false;
    };
    const bool magic = file.size() > kMagicSize && std::memcmp(file.data(), kMagic, kMagicSize) == 0;
    const uint8_t version = magic ? file[kVersionOffset] : 0;
    const bool scrypt_format = magic && version == kFormatScrypt;
    const bool pbkdf2_format = magic && version == kFormatPbkdf2;

    std::vector<uint8_t> key;
    crypto::ScopedWipe wipe_key(key);
    size_t body_offset = 0;

    if (scrypt_format) {
        const uint64_t n = read_u64_le(&file[kScryptNOffset]);
        const uint32_t r = read_u32_le(&file[kScryptROffset]);
        const uint32_t p = read_u32_le(&file[kScryptPOffset]);
        std::vector<uint8_t> salt(file.begin() + kScryptSaltOffset, file.begin() + kScryptSaltOffset + kSaltSize);
        try {
            std::vector<uint8_t> pw = password_bytes(password);
            crypto::ScopedWipe wipe_pw(pw);
            key = crypto::scrypt_kdf(pw, salt, n, r, p, kKeySize);
        } catch (const std::exception&) {
            return false;
        }
        kdf_salt = std::move(salt);
        scrypt_n = n;
        scrypt_r = r;
        scrypt_p = p;
        if (file.size() == kScryptHeaderSize) return damaged("no encrypted body");
        body_offset = kScryptHeaderSize;
    } else if (pbkdf2_format) {
        const uint32_t iterations = read_u32_le(&file[kPbkdf2IterOffset]);
        std::vector<uint8_t> salt(file.begin() + kPbkdf2SaltOffset, file.begin() + kPbkdf2SaltOffset + kSaltSize);
        try {
            std::vector<uint8_t> pw = password_bytes(password);
            crypto::ScopedWipe wipe_pw(pw);
            key = crypto::pbkdf2_hmac_sha256(pw, salt, iterations, kKeySize);
        } catch (const std::exception&) {
            return false;
        }
        kdf_salt = std::move(salt);
        pbkdf2_iterations = iterations;
        if (file.size() == kPbkdf2HeaderSize) return damaged("no encrypted body");
        body_offset = kPbkdf2HeaderSize;
    } else {
        std::vector<uint8_t> pw = password_bytes(password);
        crypto::ScopedWipe wipe_pw(pw);
        key = crypto::sha256(pw).to_bytes();
    }

    std::vector<uint8_t> payload;
    crypto::ScopedWipe wipe_payload(payload);
    crypto::EncryptedMessage body;
    try {
        size_t offset = body_offset;
        body = crypto::EncryptedMessage::deserialize(file, offset);
    } catch (const std::exception&) {
        return damaged("its encrypted body is cut short or malformed");
    }
    try {
        if (scrypt_format || pbkdf2_format) crypto::derive_public_key(key);
        std::string plaintext = crypto::decrypt_message(body, key);
        crypto::ScopedWipe wipe_plaintext(plaintext);
        payload.assign(plaintext.begin(), plaintext.end());
    } catch (const std::exception&) {
        return false;
    }
    // An empty text is what a wrong password (a failed tag) gives; a shorter payload that
    // decrypted was written damaged.
    if (payload.empty()) return false;
    if (payload.size() < kKeySize) return damaged("its contents are cut short");

    PayloadReader in(payload);
    std::vector<uint8_t> new_key(payload.begin(), payload.begin() + kKeySize);
    crypto::ScopedWipe wipe_new_key(new_key);
    in.set_pos(kKeySize);
    // Derive before assigning, so that a key that is not a valid scalar (the one exception
    // this function lets out) leaves the previous key and address together.
    std::vector<uint8_t> new_public = crypto::derive_public_key(new_key);
    private_key = new_key;
    public_key = std::move(new_public);
    address = crypto::pubkey_to_address(public_key, 0);

    if (!scrypt_format && !pbkdf2_format) {
        // The legacy payload: key, then optionally the label, nothing else.
        uint32_t len = 0;
        if (in.u32(len) && len <= in.remaining()) {
            std::vector<uint8_t> bytes;
            in.bytes(len, bytes);
            label.assign(bytes.begin(), bytes.end());
        }
    } else {
        std::string new_label;
        if (!in.read_string(new_label)) return damaged("its contents are cut short");
        label = std::move(new_label);
        read_contacts_and_chats(in, *this);
    }

    wallet_path = path;
    return true;
}

}  // namespace zelmor
