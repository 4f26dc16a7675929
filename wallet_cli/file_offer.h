// A file offer as the History and Chats screens show it: the signed announcement of a file
// transfer travels as an encrypted message, and its bytes are no text to print.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace wallet_cli {

// Below 1 KiB in bytes, from 1 MiB in whole MiB, otherwise in whole KiB.
std::string size_text(uint64_t bytes);

// "File offer: <name> (<size>) from <address>" (or "to <address>" for one this wallet sent)
// when the message is a file announcement; nothing for any other message. The name is the
// one a download would save, made printable.
std::optional<std::string> file_offer_text(const std::string& message, bool outgoing, const std::string& address);

}  // namespace wallet_cli
