// The RPC client's reading of a reply, as its socket loop drives it: the bytes arrive in reads of
// varying sizes until the reader says the reply is complete or the node closes; the whole reply then
// goes through the envelope reading of call(). The reader's verdict (complete after which read, an
// error, or waiting for the close) is compared with a small model of the framing, and nothing may
// fail other than by the exceptions the client documents.
//
// Input: bytes 0..3 are the read sizes (used in turn), byte 4 says whether the node closes at the
// end; the rest is what the node sends.
#include "fuzz_support.h"
#include "rpc/rpc_client.h"

#include <climits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

using namespace zelmor;
using rpc::ReplyReader;
using rpc::RpcClient;

namespace {

constexpr size_t kSettings = 5;

enum class Outcome { complete, closed_whole, cut_short, waiting, bad_length, too_large };

struct Result {
    Outcome outcome = Outcome::waiting;
    std::string text;
    bool operator==(const Result&) const = default;
};

// As the client reads the Content-Length value: blanks, an optional sign, then digits (what follows
// them is ignored); no digits, or a value beyond 32 bits, makes the reply unreadable.
Outcome length_model(std::string_view v, long long& value) {
    size_t i = 0;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    bool negative = false;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
    const size_t first = i;
    unsigned __int128 n = 0;
    bool big = false;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
        n = n * 10 + static_cast<unsigned>(v[i] - '0');
        if (n > static_cast<unsigned __int128>(1) << 40) big = true;
    }
    if (i == first) return Outcome::bad_length;
    if (big || (!negative && n > INT_MAX) || (negative && n > static_cast<unsigned __int128>(INT_MAX) + 1))
        return Outcome::bad_length;
    value = negative ? -static_cast<long long>(n) : static_cast<long long>(n);
    return Outcome::complete;
}

Result model(std::string_view stream, bool closes, const std::vector<size_t>& read_ends) {
    const size_t h = stream.find("\r\n\r\n");
    std::optional<size_t> total;
    if (h != std::string_view::npos) {
        const size_t p = stream.substr(0, h + 2).find("Content-Length:");
        if (p != std::string_view::npos) {
            const size_t value = p + 15;
            const size_t eol = stream.find("\r\n", value);
            long long length = 0;
            const Outcome o = length_model(stream.substr(value, eol - value), length);
            if (o != Outcome::complete) return {o, ""};
            if (length >= 0) total = h + 4 + static_cast<size_t>(length);
            if (total && *total > RpcClient::kMaxReplyBytes) return {Outcome::too_large, ""};
        }
    }
    if (total && *total <= stream.size()) {
        for (size_t end : read_ends)
            if (end >= *total) return {Outcome::complete, std::string(stream.substr(0, end))};
    }
    if (!closes) return {Outcome::waiting, ""};
    if (total) return {Outcome::cut_short, ""};
    return {Outcome::closed_whole, std::string(stream)};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kSettings) return 0;
    const bool closes = (data[4] & 1) != 0;
    const std::string_view stream(reinterpret_cast<const char*>(data) + kSettings, size - kSettings);

    Result got;
    std::vector<size_t> read_ends;
    ReplyReader reader("fuzz");
    try {
        size_t pos = 0;
        bool complete = false;
        for (size_t turn = 0; pos < stream.size() && !complete; ++turn) {
            const size_t n = std::min<size_t>(data[turn % 4] == 0 ? 65536 : data[turn % 4], stream.size() - pos);
            complete = reader.add(stream.data() + pos, n);
            pos += n;
            read_ends.push_back(pos);
        }
        if (complete) {
            got = {Outcome::complete, reader.finish()};
        } else if (closes) {
            try {
                got = {Outcome::closed_whole, reader.finish()};
            } catch (const std::runtime_error&) {
                got = {Outcome::cut_short, ""};
            }
        }
    } catch (const std::runtime_error& e) {
        const bool unreadable_length = std::string_view(e.what()).find("Content-Length") != std::string_view::npos;
        got = {unreadable_length ? Outcome::bad_length : Outcome::too_large, ""};
    }
    // Reads beyond a length error are of no interest to the model: it needs only where they ended.
    if (read_ends.empty() || read_ends.back() != stream.size()) read_ends.push_back(stream.size());
    FUZZ_CHECK(got == model(stream, closes, read_ends));

    if (got.outcome == Outcome::complete || got.outcome == Outcome::closed_whole) {
        FUZZ_CHECK(RpcClient::parse_http_response(got.text).size() <= got.text.size());
        try {
            rpc::JsonValue result = RpcClient::result_of_reply(got.text);
            (void)result.to_string();
        } catch (const std::exception&) {
            // The node's error message, or a reply the JSON reader refused.
        }
    }
    return 0;
}
