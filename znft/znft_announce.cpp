// Announcing a file: the signed control payload, paid for in a message transaction to the recipient,
// written down in the transfer record before it is published.
#include <algorithm>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/transaction.h"
#include "core/utxo.h"
#include "rpc/rpc_client.h"
#include "wallet/wallet.h"
#include "znft/znft_chunker.h"
#include "znft/znft_manager.h"
#include "znft/znft_manager_internal.h"

namespace znft {

namespace {

constexpr uint64_t kFeePerChunk = 1000000;
constexpr uint64_t kBaseFee = 10000;

}  // namespace

using detail::now_seconds;

int64_t ZnftManager::announcement_fee(uint32_t chunks, size_t name_bytes) {
    // A DER signature is at most 72 bytes; the one made is often a byte or two shorter, and
    // what the message then costs less is left to the miner with the rest, so the total is
    // known before the file is read.
    constexpr size_t kMaxSignatureBytes = 72;
    const size_t message = ZnftControlPayload::kSignedFixedSize + std::min(name_bytes, ZnftControlPayload::kMaxName) +
                           2 + kMaxSignatureBytes;
    return static_cast<int64_t>(chunks * kFeePerChunk + kBaseFee) + zelmor::Wallet::message_price(message);
}

bool ZnftManager::announce(const OutgoingFile& file, TransferRecord& record, SendResult& result) {
    auto fail = [&result](const std::string& text) {
        result.error = text;
        return false;
    };
    std::cout << "  [ZNFT 5/8] Construyendo control TX...\n" << std::flush;
    ZnftControlPayload payload;
    payload.transfer_id = file.id;
    if (wallet.public_key.size() == payload.sender_pubkey.size())
        std::copy(wallet.public_key.begin(), wallet.public_key.end(), payload.sender_pubkey.begin());
    payload.ciphertext_hash = file.set.ciphertext_hash;
    payload.merkle_root = file.set.merkle_root;
    payload.file_size = file.set.file_size;
    payload.total_chunks = file.set.total_chunks;
    payload.created_at = now_seconds();
    payload.expires_at = payload.created_at + kValiditySeconds;
    if (file.wrapped_key.size() == payload.enc_file_key.size())
        std::copy(file.wrapped_key.begin(), file.wrapped_key.end(), payload.enc_file_key.begin());
    payload.port = file.port;
    ip_string_to_bytes(file.own_ip, payload.sender_ip.data());
    payload.name_len = static_cast<uint8_t>(file.file_name.size());
    std::copy(file.file_name.begin(), file.file_name.end(), payload.file_name.begin());
    Bytes signature;
    {
        const Hash32 digest = crypto::sha256(payload.serialise_for_signing());
        Bytes key_copy = wallet.private_key;
        crypto::ScopedWipe wipe_key(key_copy);
        try {
            signature = zelmor::crypto::sign_message_deterministic(Bytes(digest.begin(), digest.end()), key_copy);
        } catch (const std::exception& e) {
            return fail(std::string("Error firmando metadata: ") + e.what());
        }
    }
    const std::string message = encode_control_payload_message(payload, signature);

    std::cout << "  [ZNFT 6/8] Publicando control TX en la blockchain...\n" << std::flush;
    const auto utxos = rpc.get_utxos_for_address(wallet.address);
    if (!utxos || utxos->empty()) return fail("No hay UTXOs disponibles para pagar los fees.");
    zelmor::UTXOSet utxo_set;
    for (const auto& [outpoint, output] : *utxos) utxo_set.add_utxo(outpoint, output);
    std::string reason;
    std::optional<zelmor::Transaction> tx;
    try {
        // The message's own price comes out of the fee: what is paid is what was shown.
        tx = wallet.create_message_transaction(file.recipient_address, message,
                                               file.fee - zelmor::Wallet::message_price(message.size()), utxo_set,
                                               file.recipient_key, reason);
    } catch (const std::exception& e) {
        // A recipient address the builder cannot decode is the user's input, not a crash.
        reason = e.what();
    }
    if (!tx) return fail("Error creando control TX: " + reason);
    result.control_txid = tx->get_txid().to_hex();
    result.transfer_id_hex = file.id.to_hex();

    // The transfer record is written before the announcement leaves: once the announcement is
    // (or may be) on the chain, the transfer must be listed and servable whatever happens next.
    // An interrupt before the announcement is written down leaves a record of nothing, which the
    // next start removes (forget_unannounced).
    record.id = file.id;
    record.direction = kDirectionOutgoing;
    record.state = TransferState::PENDING;
    record.file_name = file.file_name;
    record.file_size = file.set.file_size;
    record.total_chunks = file.set.total_chunks;
    record.chunk_size = kChunkSize;
    record.sender_address = wallet.address;
    record.recipient_address = file.recipient_address;
    record.port = file.port;
    record.file_key = file.file_key;
    record.ciphertext_hash = file.set.ciphertext_hash;
    record.merkle_root = file.set.merkle_root;
    record.chunk_bitmap.assign(file.set.total_chunks, false);
    record.created_at = payload.created_at;
    record.updated_at = payload.created_at;
    record.expires_at = payload.expires_at;
    record.control_txid = result.control_txid;
    record.chunks_dir = file.chunks_dir;
    std::cout << "  [ZNFT 7/8] Guardando chunks en disco...\n" << std::flush;
    try {
        db.save(record);
    } catch (const std::exception& e) {
        result.control_txid.clear();
        result.transfer_id_hex.clear();
        return fail(std::string("No se pudo guardar la transferencia (nada fue publicado): ") + e.what());
    }

    PublishAnswer answer = PublishAnswer::sent;
    if (publish) {
        int64_t inputs = 0;
        for (const zelmor::TxIn& in : tx->inputs) {
            if (const std::optional<zelmor::TxOut> spent = utxo_set.get_utxo(in.prevout)) inputs += spent->value;
        }
        answer = publish(*tx, inputs - tx->total_output_value(), record, reason);
    } else if (!rpc.send_raw_transaction(*tx, reason)) {
        answer = PublishAnswer::refused;
    }
    if (answer == PublishAnswer::refused) {
        db.remove(file.id);
        result.control_txid.clear();
        result.transfer_id_hex.clear();
        return fail("Error publicando control TX: " + reason);
    }
    if (answer == PublishAnswer::pending) {
        std::cout << "  [ZNFT] El nodo no dio una respuesta definitiva; la transferencia queda guardada y se "
                     "sirve igualmente.\n"
                  << std::flush;
    }
    return true;
}

}  // namespace znft
