/*
 * Runs whole-file transfers for the wallet, in both directions, keeping each one's TransferRecord
 * in db. Sending checks the recipient and announced address, encrypts the file into chunk files
 * under a new file key, wraps that key for the recipient, binds a port, publishes through announce
 * and then serves the chunks through serve_chunks; resume_send serves an announced transfer again
 * on its recorded port. Receiving starts with scan_incoming_transfers, which reads ZNFT control
 * messages from the wallet's transactions, verifies them and stores a record with the unwrapped
 * file key. download_transfer needs that record: it fetches the chunks through ZnftP2PClient,
 * feeds in-order chunks to a ChunkAssembler and adds the rest from their files before finishing
 * the output. Records move through HANDSHAKE, IN_PROGRESS, COMPLETED and FAILED as these steps
 * succeed or fail.
 */
#include "znft/znft_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "core/amount.h"
#include "core/crypto.h"
#include "core/hex_pair.h"
#include "core/printable.h"
#include "core/serialize.h"
#include "core/transaction.h"
#include "core/utxo.h"
#include "platform/atomic_file.h"
#include "platform/socket.h"
#include "platform/terminal.h"
#include "rpc/rpc_client.h"
#include "wallet/wallet.h"
#include "znft/znft_chunker.h"
#include "znft/znft_manager_internal.h"
#include "znft/znft_p2p.h"

namespace znft {

using detail::h32_from_txid;
using detail::line_restart;
using detail::now_seconds;
using detail::ports_from;
using detail::send_progress_line;
using detail::WaitWatch;

namespace {

// Used when the announced name leaves nothing usable after cleaning.
constexpr char kFallbackName[] = "archivo";

// mkdir is only tried when stat fails, with mode 0700 and without creating parents; an existing
// path of any kind is left as it is, and a failing mkdir is not reported here.
void make_dir(const std::string& dir) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) ::mkdir(dir.c_str(), 0700);
}

// What the sender is told of a file beyond what a transfer can announce; nothing was published then.
std::string too_large_message(const FileTooLarge& e) {
    // A size of zero in the exception marks a file that grew past the limit during the read,
    // rather than one measured too large beforehand.
    const std::string limit = "el máximo es " + std::to_string(kMaxFileSize) + " bytes, 4 GiB menos uno";
    if (e.size == 0)
        return "El archivo creció por encima del máximo mientras se leía: " + e.path + " (" + limit +
               "); nada fue publicado.";
    return "El archivo es demasiado grande para enviarlo: " + e.path + " (" + std::to_string(e.size) + " bytes; " +
           limit + "); nada fue publicado.";
}

// Binds the first port from `first` on (kPortsTried of them) that is free.
std::optional<uint16_t> bind_first_free(ZnftP2PServer& server, uint16_t first, const std::string& address) {
    // Ports the server cannot bind are skipped; nullopt only when every candidate failed.
    for (uint16_t candidate : ports_from(first)) {
        if (!server.bind(candidate, address)) continue;
        // Said when it happens: from here on only the port bound is named.
        if (candidate != first)
            std::cout << "  [ZNFT] Puerto " << (candidate - 1) << " ocupado, usando " << candidate << "\n"
                      << std::flush;
        return candidate;
    }
    return std::nullopt;
}

// Adds to the assembler the chunks that did not arrive in order, read back from their files; false after
// an error line.
bool add_stored_chunks(ChunkAssembler& assembler, const TransferRecord& record, const std::string& chunks_dir) {
    // Starts at assembler.count(), past the chunks the download already handed over in order. body
    // is reused for every chunk, and read_chunk_body is given chunk_size plus the GCM tag as the
    // largest ciphertext it should accept.
    Bytes body;
    for (uint32_t i = assembler.count(); i < record.total_chunks; ++i) {
        size_t length = 0;
        try {
            length = FileChunker::read_chunk_body(chunks_dir, i, record.chunk_size + crypto::kGcmTagSize, body);
        } catch (const std::exception& e) {
            std::cerr << "  [ZNFT] Error cargando chunk " << i << ": " << zelmor::printable(e.what()) << "\n" << std::flush;
            return false;
        }
        Hash32 hash;
        // The chunk's hash is the last 32 bytes of the stored body; the ciphertext lies between
        // the kChunkHeaderSize header and the trailing overhead.
        std::memcpy(hash.data(), body.data() + length - hash.size(), hash.size());
        // The index passed on is the one stored in the file's first four bytes, not the loop
        // counter i.
        const uint32_t stored_index = zelmor::read_u32_be(body.data());
        assembler.add(body.data() + kChunkHeaderSize, length - kChunkFileOverhead, hash, stored_index, false);
    }
    return true;
}

// lstat does not follow links, so a dangling link still makes the path taken.
bool path_taken(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;  // a link counts, whatever it points at
}

// An empty output file for an empty transfer, created like any other.
void create_empty_file(const std::string& path) {
    // O_EXCL with O_NOFOLLOW fails on anything already at the path, a link included; a failing
    // close is reported like a failing open.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || ::close(fd) != 0) throw std::runtime_error("Cannot create output file: " + path);
}

// DownloadFailure::none breaks out of the switch and so yields the text for an unknown error.
const char* failure_text(DownloadFailure why) {
    switch (why) {
        case DownloadFailure::none: break;
        case DownloadFailure::bad_address: return "dirección del emisor no válida";
        case DownloadFailure::refused: return "el emisor rechazó la conexión";
        case DownloadFailure::no_answer: return "el emisor no responde";
        case DownloadFailure::closed: return "el emisor cerró la conexión";
        case DownloadFailure::wrong_key: return "la clave del emisor no es la del anuncio";
        case DownloadFailure::broken_chunk: return "chunk dañado";
        case DownloadFailure::protocol: return "mensaje inesperado del emisor";
        case DownloadFailure::local: return "no se pudo guardar un chunk";
        case DownloadFailure::stopped: return "interrumpida por el usuario";
    }
    return "error desconocido";
}

}  // namespace

// ---- Construction and small helpers ----------------------------------------

ZnftManager::ZnftManager(zelmor::Wallet& w, zelmor::rpc::RpcClient& r, const std::string& db_dir,
                         const std::string& out_dir, uint16_t port)
    : wallet(w), rpc(r), db(db_dir), output_dir(out_dir), default_port(port) {
    make_dir(output_dir);
    // What a killed download left behind: its hidden partial output goes, and
    // a record still "in progress" is failed, so the console offers it again.
    zelmor::platform::remove_stale_temps_with_stem(output_dir, ChunkAssembler::kTempStem);
    // Only incoming records are touched; outgoing records keep whatever state they were left in.
    for (const TransferRecord& r : db.list_incoming())
        if (r.state == TransferState::IN_PROGRESS) db.update_state(r.id, TransferState::FAILED);
}

void ZnftManager::ensure_output_dir() const { make_dir(output_dir); }

// The base name of the path, cut by utf8_prefix to at most kMaxName, the longest name the control
// payload carries.
std::string ZnftManager::announced_name(const std::string& file_path) {
    return std::string(zelmor::utf8_prefix(FileChunker::extract_filename(file_path), ZnftControlPayload::kMaxName));
}

// True for empty text or for an address whose first octet is 0, such as 0.0.0.0. Text that does
// not parse gives false, so callers test parse_ipv4 first, as send_file does.
bool ZnftManager::unspecified_ipv4(const std::string& text) {
    const std::optional<uint32_t> ip = zelmor::platform::parse_ipv4(text);
    return text.empty() || (ip && *ip >> 24 == 0);
}

void ZnftManager::ip_string_to_bytes(const std::string& ip, uint8_t* out16) {
    std::memset(out16, 0, 16);
    // A number above 255 must not wrap into another host's address.
    const std::optional<uint32_t> parsed = zelmor::platform::parse_ipv4(ip);
    if (!parsed || *parsed == 0) return;
    out16[10] = out16[11] = 0xFF;
    zelmor::store_u32_be(out16 + 12, *parsed);
}

std::string ZnftManager::ip_bytes_to_string(const uint8_t* in16) {
    for (int i = 0; i < 10; ++i)
        if (in16[i] != 0) return "0.0.0.0";
    if (in16[10] != 0xFF || in16[11] != 0xFF) return "0.0.0.0";
    return std::to_string(in16[12]) + "." + std::to_string(in16[13]) + "." + std::to_string(in16[14]) + "." +
           std::to_string(in16[15]);
}

// Only the text after the last slash or backslash is kept, so "a/b\\c.txt" gives "c.txt" and no
// announced name can reach outside output_dir.
std::string ZnftManager::plain_file_name(const std::string& announced) {
    const size_t sep = announced.find_last_of("/\\");
    // Control characters, and those that would show the name in another order than it
    // has ("report" U+202E "fdp.exe"), are dropped.
    const std::string name =
        zelmor::without_hidden_characters(sep == std::string::npos ? announced : announced.substr(sep + 1));
    if (name.empty() || name == "." || name == "..") return kFallbackName;
    return name;
}

// ---- Control payload as message text --------------------------------------

std::string ZnftManager::encode_control_payload_message(const ZnftControlPayload& payload, const Bytes& signature) {
    // The serialised bytes travel unchanged as the characters of the message text.
    const Bytes bytes = payload.serialise(signature);
    return std::string(bytes.begin(), bytes.end());
}

// After the "ZNFT" prefix and deserialise, the signature follows the signed part: a two-byte
// big-endian length at kSignedFixedSize + name_len, then that many bytes. Length bytes 0x00 0x47
// give a 71-byte signature. Bytes after the signature are ignored, and a short message returns
// false without touching signature.
bool ZnftManager::decode_control_payload_message(const std::string& message, ZnftControlPayload& payload,
                                                 Bytes& signature) {
    if (message.size() <= 3 || message.compare(0, 4, "ZNFT") != 0) return false;
    const Bytes bytes(message.begin(), message.end());
    if (!payload.deserialise(bytes)) return false;
    const size_t signed_size = ZnftControlPayload::kSignedFixedSize + payload.name_len;
    if (bytes.size() < signed_size + 2) return false;
    const size_t length = static_cast<size_t>(bytes[signed_size]) << 8 | bytes[signed_size + 1];
    if (bytes.size() < signed_size + 2 + length) return false;
    signature.assign(bytes.begin() + static_cast<long>(signed_size + 2),
                     bytes.begin() + static_cast<long>(signed_size + 2 + length));
    return true;
}

bool ZnftManager::verify_control_payload_signature(const ZnftControlPayload& payload, const Bytes& signature,
                                                   const Bytes& public_key) {
    // The signature covers the SHA-256 of the signed serialisation, not the serialised bytes
    // themselves.
    const Hash32 digest = crypto::sha256(payload.serialise_for_signing());
    return zelmor::crypto::verify_signature(Bytes(digest.begin(), digest.end()), signature, public_key);
}

// ---- Sending ----------------------------------------------------------------

SendResult ZnftManager::send_file(const std::string& recipient_address, const std::string& file_path,
                                  const std::string& own_ip, uint16_t port,
                                  std::function<void(uint32_t, uint32_t)> progress) {
    SendResult result;
    // Each failure path returns a copy of result carrying only its error text.
    auto fail = [&result](const std::string& text) {
        result.error = text;
        return result;
    };
    // Port 0 twice over (the console passes its prompt's answer as both)
    // would bind a random port that no payload can announce.
    const uint16_t effective_port = port ? port : default_port ? default_port : ZnftControlPayload::kDefaultPort;

    // The announced address is checked before anything is paid for: the
    // recipient could never reach a wrong one.
    if (!own_ip.empty() && !zelmor::platform::parse_ipv4(own_ip))
        return fail("Dirección IP inválida: " + own_ip + " (se esperan cuatro números de 0 a 255, como 192.168.1.20).");
    // Reached only with empty text or an address that parsed, so this rejects an empty address and
    // 0.x.x.x ones.
    if (unspecified_ipv4(own_ip))
        return fail("Dirección IP sin especificar: " + (own_ip.empty() ? std::string("ninguna") : own_ip) +
                    " no es una dirección a la que el receptor pueda conectarse; indique la de este equipo tal como "
                    "la alcanza el receptor (nada fue publicado).");

    std::cout << "  [ZNFT 1/8] Verificando destinatario...\n" << std::flush;
    // Without a key known to the node the file key could not be wrapped, so the send stops before
    // any file is read.
    const std::optional<Bytes> recipient_key = rpc.get_public_key_for_address(recipient_address);
    if (!recipient_key)
        return fail("No se encontró clave pública para el destinatario (" + recipient_address +
                    "). Debe haber enviado al menos una tx.");

    std::cout << "  [ZNFT 2/8] Leyendo archivo y preparando cifrado...\n" << std::flush;
    uint64_t file_size = 0;
    try {
        file_size = FileChunker::get_file_size(file_path);
    } catch (const FileTooLarge& e) {
        return fail(too_large_message(e));
    } catch (const std::exception& e) {
        return fail(std::string("No se pudo acceder al archivo: ") + e.what());
    }
    const std::string file_name = announced_name(file_path);

    // Rejected before any key, id or chunk file exists. The count rounds up: a size of 2 *
    // kChunkSize + 1 gives 3 chunks.
    if (file_size == 0) return fail("El archivo está vacío.");
    const uint32_t announced_chunks = static_cast<uint32_t>((file_size + kChunkSize - 1) / kChunkSize);
    std::cout << "  [ZNFT 3/8] Cifrando archivo en " << announced_chunks << " chunks...\n" << std::flush;
    Bytes file_key = crypto::generate_file_key();
    // The file key is wiped on every return, the early failures included.
    crypto::ScopedWipe wipe_file_key(file_key);
    // The chunks go straight to their files, one at a time; until the control
    // transaction is published they are removed again on every failure.
    const TransferId id = TransferId::generate();
    const std::string chunks_dir = db.get_chunks_dir(id);
    ChunkSetSummary set;
    bool published = false;
    // Cleanup holds references, so at scope exit it reads the set that chunk_file_to_dir assigned
    // and whether the announcement went out; chunk files stay only once published is true.
    struct Cleanup {
        const std::string& dir;
        const ChunkSetSummary& set;
        const bool& published;
        ~Cleanup() {
            if (!published) FileChunker::remove_chunk_files(dir, set.total_chunks);
        }
    } cleanup{chunks_dir, set, published};
    try {
        set = FileChunker::chunk_file_to_dir(file_path, file_key, kChunkSize, chunks_dir);
    } catch (const FileTooLarge& e) {
        return fail(too_large_message(e));
    } catch (const std::exception& e) {
        return fail(std::string("Error cifrando archivo: ") + e.what());
    }
    // What is announced is what was read (set), should the file have changed since it was measured.
    const uint32_t total_chunks = set.total_chunks;
    // Checked again because the file may have been emptied between measuring and reading.
    if (total_chunks == 0) return fail("El archivo está vacío.");
    const int64_t fee = announcement_fee(total_chunks, file_name.size());
    // When a fee was agreed beforehand, a file whose chunk count changed since then gives another
    // fee and stops the send.
    if (agreed_fee && *agreed_fee != fee)
        return fail("El archivo cambió de tamaño desde que se mostró su tarifa (" + zelmor::format_amount(*agreed_fee) +
                    " ZMR; ahora " + zelmor::format_amount(fee) + " ZMR); nada fue publicado.");

    std::cout << "  [ZNFT 4/8] Cifrando clave de archivo para el destinatario...\n" << std::flush;
    Bytes wrapped_key;
    try {
        wrapped_key = crypto::ecies_encrypt_key(file_key, *recipient_key);
    } catch (const std::exception& e) {
        return fail(std::string("Error cifrando clave: ") + e.what());
    }

    // The port is bound before anything is published, so that the payload
    // announces the port the recipient will find open.
    ZnftP2PServer server;
    // Bound before announce so the payload names a port already held; a busy port moves to the
    // next free one.
    const std::optional<uint16_t> bound = bind_first_free(server, effective_port, listen_address);
    if (!bound) return fail("No se pudo abrir el puerto P2P.");

    TransferRecord record;
    // record.file_key is wiped on every return as well as right after serving.
    crypto::ScopedWipe wipe_record_key(record.file_key);
    const OutgoingFile file{id,        recipient_address, *recipient_key, own_ip, file_name, chunks_dir,
                            set,       file_key,          wrapped_key,    fee,    *bound};
    // announce fills result with its own error when it fails.
    if (!announce(file, record, result)) return result;
    // From here the chunk files stay, so resume_send can serve them again.
    published = true;

    std::cout << "  [ZNFT 8/8] Iniciando servidor P2P en puerto " << *bound << "...\n";
    std::cout << "  El receptor debe conectarse a " << zelmor::printable(own_ip) << ":" << *bound << "\n"
              << "  Esperando conexión del receptor (timeout: " << serve_wait_seconds / 60 << " min)...\n"
              << std::flush;
    db.update_state(id, TransferState::HANDSHAKE);
    bool left = false;
    // left reports a wait interrupted from the console; it decides between the two failure
    // messages.
    const bool served = serve_chunks(record, server, progress, true, left);
    crypto::wipe_whole(record.file_key);

    if (served) {
        db.update_state(id, TransferState::COMPLETED);
        result.success = true;
    } else if (left) {
        db.update_state(id, TransferState::FAILED);
        result.left = true;
        result.error = "Espera interrumpida: la transferencia puede reanudarse.";
    } else {
        db.update_state(id, TransferState::FAILED);
        result.error = "La transferencia falló o el receptor no se conectó a tiempo.";
    }
    return result;
}

// last_wait_left is reset first and then set by serve_chunks, so the caller reads it after the
// call. A completed transfer returns true without serving anything.
bool ZnftManager::resume_send(const TransferId& id, std::function<void(uint32_t, uint32_t)> progress) {
    last_wait_left = false;
    std::optional<TransferRecord> record = db.load(id);
    if (!record) {
        std::cerr << "  [ZNFT] Transferencia no encontrada.\n" << std::flush;
        return false;
    }
    crypto::ScopedWipe wipe_record_key(record->file_key);
    if (record->direction != kDirectionOutgoing) {
        std::cerr << "  [ZNFT] Solo se pueden reanudar transferencias salientes.\n" << std::flush;
        return false;
    }
    if (record->state == TransferState::COMPLETED) {
        std::cout << "  [ZNFT] La transferencia ya está completada.\n" << std::flush;
        return true;
    }
    if (record->file_key.empty()) {
        std::cerr << "  [ZNFT] Clave de archivo no disponible para reanudar.\n" << std::flush;
        return false;
    }
    // Only the announced port: the recipient knows no other.
    ZnftP2PServer server;
    // A record with port 0 falls back to kDefaultPort, as send_file does. A failing bind returns
    // false without a message and without changing the record's state.
    if (!server.bind(record->port ? record->port : ZnftControlPayload::kDefaultPort, listen_address)) return false;

    db.update_state(id, TransferState::HANDSHAKE);
    std::cout << "  [ZNFT] Esperando al receptor en el puerto " << server.bound_port() << " (timeout: "
              << serve_wait_seconds / 60 << " min)...\n"
              << std::flush;
    const bool served = serve_chunks(*record, server, progress, false, last_wait_left);
    db.update_state(id, served ? TransferState::COMPLETED : TransferState::FAILED);
    return served;
}

// ---- Receiving --------------------------------------------------------------

std::vector<TransferRecord> ZnftManager::scan_incoming_transfers() {
    std::vector<TransferRecord> found;
    // When the node gives no array, the result is empty, without even the stored incoming records
    // added at the end.
    const std::optional<zelmor::rpc::JsonValue> list = rpc.list_transactions(wallet.address, kScanCount);
    if (!list || !list->is_array()) return found;

    // A copy of the wallet key, wiped at scope exit as well as explicitly after the loop.
    Bytes private_key = wallet.private_key;
    crypto::ScopedWipe wipe_private(private_key);
    for (const zelmor::rpc::JsonValue& entry : list->array_items) {
        // An exception anywhere in an entry skips the rest of that entry, its remaining messages
        // included.
        try {
            const zelmor::rpc::JsonValue& has_message = entry.get("has_message");
            if (has_message.type != zelmor::rpc::JsonValue::kBool || !has_message.bool_value) continue;
            const zelmor::Transaction tx =
                zelmor::Transaction::deserialize(zelmor::crypto::hex_to_bytes(entry.get("hex").string_value));
            const std::string txid = tx.get_txid().to_hex();
            for (const std::string& text : wallet.decrypt_transaction_messages(tx)) {
                if (text.size() < 4 || text.compare(0, 4, "ZNFT") != 0) continue;
                ZnftControlPayload payload;
                Bytes signature;
                if (!decode_control_payload_message(text, payload, signature)) continue;
                // An expiry of zero means the announcement never expires.
                if (payload.expires_at != 0 && payload.expires_at < now_seconds()) continue;

                // An id already in db is returned as stored, so a rescan keeps its state, bitmap
                // and key instead of deriving them again.
                if (std::optional<TransferRecord> stored = db.load(payload.transfer_id)) {
                    found.push_back(std::move(*stored));
                    continue;
                }
                const Bytes sender_key(payload.sender_pubkey.begin(), payload.sender_pubkey.end());
                // The announcement must come from the wallet that paid for the
                // control transaction: its first input was signed with this key.
                if (!verify_control_payload_signature(payload, signature, sender_key) || tx.inputs.empty() ||
                    tx.inputs[0].pubkey != sender_key) {
                    std::cerr << "  [ZNFT] Firma inválida en control TX, ignorando.\n" << std::flush;
                    continue;
                }
                // Sizes are checked before the key is unwrapped, so nothing is decrypted for a
                // malformed announcement.
                if (!announced_sizes_valid(payload.file_size, payload.total_chunks, payload.chunk_size)) {
                    std::cerr << "  [ZNFT] Tamaños anunciados inválidos en control TX, ignorando.\n" << std::flush;
                    continue;
                }
                Bytes file_key;
                try {
                    file_key = crypto::ecies_decrypt_key(Bytes(payload.enc_file_key.begin(), payload.enc_file_key.end()),
                                                         private_key);
                } catch (const std::exception& e) {
                    std::cerr << "  [ZNFT] Error descifrando clave: " << zelmor::printable(e.what()) << "\n" << std::flush;
                    continue;
                }
                crypto::ScopedWipe wipe_file_key(file_key);

                TransferRecord record;
                record.id = payload.transfer_id;
                record.direction = kDirectionIncoming;
                record.state = TransferState::INCOMING;
                record.flags = payload.flags;
                record.file_name = plain_file_name(std::string(payload.file_name.data(), payload.name_len));
                record.file_size = payload.file_size;
                record.total_chunks = payload.total_chunks;
                record.chunk_size = payload.chunk_size;
                // The key the download's handshake expects from the sender.
                record.sender_address = zelmor::crypto::pubkey_to_address(sender_key, 0);
                record.recipient_address = wallet.address;
                record.peer_ip = ip_bytes_to_string(payload.sender_ip.data());
                record.port = payload.port;
                // The record keeps its own copy of the key, which db.save stores; the local
                // file_key is wiped at scope exit.
                record.file_key = file_key;
                record.ciphertext_hash = payload.ciphertext_hash;
                record.merkle_root = payload.merkle_root;
                record.chunk_bitmap.assign(record.total_chunks, false);
                record.created_at = payload.created_at;
                record.updated_at = now_seconds();
                record.expires_at = payload.expires_at;
                record.control_txid = txid;
                record.chunks_dir = db.get_chunks_dir(record.id);
                // Provisional: download_transfer recomputes the output path from the cleaned name
                // when it finishes.
                record.output_path = output_dir + "/" + record.file_name;
                db.save(record);
                found.push_back(std::move(record));
            }
        } catch (const std::exception&) {
            continue;  // an entry that cannot be read is skipped
        }
    }
    crypto::wipe_whole(private_key);

    // Stored incoming records this scan did not see, such as expired ones or ones older than
    // kScanCount entries, are appended once each.
    for (TransferRecord& stored : db.list_incoming()) {
        const bool listed =
            std::any_of(found.begin(), found.end(), [&](const TransferRecord& r) { return r.id == stored.id; });
        if (!listed) found.push_back(std::move(stored));
    }
    return found;
}

bool ZnftManager::download_transfer(const TransferId& id, std::function<void(uint32_t, uint32_t)> progress) {
    // Both results are reset so that every early return leaves values belonging to this call.
    last_download_failure = DownloadFailure::none;
    last_wait_left = false;
    std::optional<TransferRecord> loaded = db.load(id);
    if (!loaded) {
        std::cerr << "  [ZNFT] Transferencia no encontrada: " << id.to_hex() << "\n" << std::flush;
        return false;
    }
    TransferRecord& record = *loaded;
    crypto::ScopedWipe wipe_record_key(record.file_key);
    if (record.direction != kDirectionIncoming) {
        std::cerr << "  [ZNFT] La transferencia no es entrante.\n" << std::flush;
        return false;
    }
    if (record.state == TransferState::COMPLETED) {
        std::cout << "  [ZNFT] La transferencia ya está completada.\n" << std::flush;
        return true;
    }
    if (record.peer_ip.empty() || record.peer_ip == "0.0.0.0") {
        std::cerr << "  [ZNFT] Dirección del emisor desconocida.\n" << std::flush;
        last_download_failure = DownloadFailure::bad_address;
        return false;
    }
    const Bytes h32 = h32_from_txid(record.control_txid);
    // Without a key the record was not stored by a scan; the state stays unchanged and
    // last_download_failure stays none.
    if (record.file_key.empty()) {
        std::cerr << "  [ZNFT] Clave de archivo no disponible. Ejecuta scan primero.\n" << std::flush;
        return false;
    }

    Bytes private_key = wallet.private_key;
    crypto::ScopedWipe wipe_private(private_key);
    const Bytes public_key = wallet.public_key;
    // A process killed from here on leaves IN_PROGRESS, which the constructor turns into FAILED.
    db.update_state(id, TransferState::IN_PROGRESS);
    const std::string chunks_dir = db.get_chunks_dir(id);
    record.chunks_dir = chunks_dir;

    // The file is verified and decrypted while it arrives: each chunk, once
    // saved, goes on to the assembler in order, which writes a hidden file in
    // output_dir that takes its final name only when the whole set verified.
    const std::string name = plain_file_name(record.file_name);
    ChunkAssembler assembler(record.file_key, record.ciphertext_hash, record.merkle_root);
    // With no chunks no partial file is opened; create_empty_file writes the output later.
    if (record.total_chunks > 0) {
        try {
            assembler.open(output_dir + "/" + name);
        } catch (const std::exception& e) {
            std::cerr << "  [ZNFT] Error ensamblando archivo: " << zelmor::printable(e.what()) << "\n" << std::flush;
            db.update_state(id, TransferState::FAILED);
            return false;
        }
    }
    // Only the chunk equal to assembler.count(), the next one in order, is added here; chunks that
    // arrive early stay on disk until add_stored_chunks.
    const ChunkObserver assemble = [&assembler](uint32_t index, const uint8_t* ciphertext, size_t size,
                                                const Hash32& hash) {
        if (index == assembler.count()) assembler.add(ciphertext, size, hash, index, true);
    };

    std::cout << "  [ZNFT] Conectando a " << zelmor::printable(record.peer_ip) << ":" << record.port << "...\n" << std::flush;
    // Shared by the watch and the progress lines so their output does not interleave.
    std::mutex console;
    DownloadCancel cancel;
    // The watch's interruption cancels the download through cancel; left() afterwards tells
    // whether that happened.
    WaitWatch watch("Recibiendo", [&cancel] { cancel.cancel(); }, wait_watch, 0, record.total_chunks, console);
    const ProgressFn download_progress = [&](uint32_t index, uint32_t total) {
        if (progress) progress(index, total);
        watch.chunks_done(index + 1);
        std::lock_guard lock(console);
        std::cout << send_progress_line(index, total, "Recibiendo") << std::flush;
    };
    DownloadFailure why = DownloadFailure::none;
    // why is filled in by the client only when it returns false.
    const bool received = ZnftP2PClient::download_transfer(record, private_key, public_key, h32.data(), chunks_dir,
                                                           download_progress, assemble, &why, &cancel);
    watch.finish();
    last_wait_left = watch.left();
    std::cout << "\n" << std::flush;
    crypto::wipe_whole(private_key);
    if (!received) {
        last_download_failure = why;
        std::cerr << "  [ZNFT] Descarga fallida: " << failure_text(why) << ".\n" << std::flush;
        db.update_state(id, TransferState::FAILED);
        return false;
    }

    std::cout << "  [ZNFT] Ensamblando y descifrando archivo...\n" << std::flush;
    // Completes the assembler with every chunk it did not get in order, read back from chunks_dir.
    if (!add_stored_chunks(assembler, record, chunks_dir)) {
        db.update_state(id, TransferState::FAILED);
        return false;
    }

    // The announced name only ever names a plain file directly inside output_dir.
    std::string output_path = output_dir + "/" + name;
    // A taken name gets the first eight hex digits of the id in front: id 0123abcd... and "a.txt"
    // give "0123abcd_a.txt".
    if (path_taken(output_path)) output_path = output_dir + "/" + id.to_hex().substr(0, 8) + "_" + name;
    record.output_path = output_path;
    try {
        if (record.total_chunks == 0) {
            // An empty file was announced, signed and acknowledged: write it empty.
            create_empty_file(output_path);
        } else {
            assembler.finish(output_path);
        }
    } catch (const std::exception& e) {
        std::cerr << "  [ZNFT] Error ensamblando archivo: " << zelmor::printable(e.what()) << "\n" << std::flush;
        db.update_state(id, TransferState::FAILED);
        return false;
    }

    // The key is wiped before the completed record is saved.
    crypto::wipe_whole(record.file_key);
    record.state = TransferState::COMPLETED;
    // chunks_done equals total_chunks here, so the saved record shows every chunk done.
    record.chunks_done = record.total_chunks;
    record.output_path = output_path;
    record.updated_at = now_seconds();
    db.save(record);
    return true;
}

std::vector<TransferRecord> ZnftManager::list_all_transfers() const { return db.list_all(); }

std::optional<TransferRecord> ZnftManager::get_transfer(const TransferId& id) const { return db.load(id); }

void ZnftManager::delete_transfer(const TransferId& id) { db.remove(id); }

// Only PENDING outgoing records whose control txid the callback does not recognise lose their
// chunk files and their record; records in any other state stay.
void ZnftManager::forget_unannounced(const std::function<bool(const std::string& control_txid)>& announced) {
    for (const TransferRecord& r : db.list_outgoing()) {
        if (r.state != TransferState::PENDING || announced(r.control_txid)) continue;
        FileChunker::remove_chunk_files(db.get_chunks_dir(r.id), r.total_chunks);
        db.remove(r.id);
    }
}

}  // namespace znft
