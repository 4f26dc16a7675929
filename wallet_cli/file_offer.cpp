/*
 * Turns a decoded file announcement into one display line. The control payload is decoded from the
 * message, and its name field is cut to its stated length and passed through the download-name
 * rule. Its size is then rendered by size_text, so 1536 bytes shows as "1 KB".
 */
#include "wallet_cli/file_offer.h"

#include "core/printable.h"
#include "znft/znft_manager.h"

#include <algorithm>

namespace wallet_cli {

std::string size_text(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    if (bytes >= 1048576) return std::to_string(bytes / 1048576) + " MB";
    return std::to_string(bytes / 1024) + " KB";
}

std::optional<std::string> file_offer_text(const std::string& message, bool outgoing, const std::string& address) {
    znft::ZnftControlPayload payload;
    znft::Bytes signature;
    if (!znft::ZnftManager::decode_control_payload_message(message, payload, signature)) return std::nullopt;
    // A name length larger than the name buffer is cut to the buffer, so the string never reads
    // past it.
    const size_t name_len = std::min<size_t>(payload.name_len, payload.file_name.size());
    const std::string name = znft::ZnftManager::plain_file_name(std::string(payload.file_name.data(), name_len));
    std::string text = "File offer: " + zelmor::printable(name) + " (" + size_text(payload.file_size) + ")";
    if (!address.empty()) text += (outgoing ? " to " : " from ") + zelmor::printable(address);
    return text;
}

}  // namespace wallet_cli
