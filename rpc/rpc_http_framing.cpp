#include "rpc/rpc_http_framing.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace zelmor::rpc {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

enum class LengthParse { absent, ok, invalid };

// The value of the first "content-length:" header (any letter case), read as
// a signed decimal with anything after its digits ignored. Negative values,
// values without digits and values beyond int64 are invalid.
LengthParse content_length(std::string_view head, uint64_t& value) {
    static constexpr std::string_view kName = "content-length:";
    size_t p = std::string_view::npos;
    for (size_t i = 0; i + kName.size() <= head.size(); ++i) {
        size_t k = 0;
        while (k < kName.size() && std::tolower(static_cast<unsigned char>(head[i + k])) == kName[k]) ++k;
        if (k == kName.size()) {
            p = i;
            break;
        }
    }
    if (p == std::string_view::npos) return LengthParse::absent;
    size_t e = head.find("\r\n", p);
    if (e == std::string_view::npos) e = head.size();
    size_t i = p + kName.size();
    while (i < e && (head[i] == ' ' || head[i] == '\t')) ++i;
    bool negative = false;
    if (i < e && (head[i] == '+' || head[i] == '-')) negative = head[i++] == '-';
    if (i >= e || !std::isdigit(static_cast<unsigned char>(head[i]))) return LengthParse::invalid;
    uint64_t v = 0;
    for (; i < e && std::isdigit(static_cast<unsigned char>(head[i])); ++i) {
        const uint64_t d = static_cast<uint64_t>(head[i] - '0');
        if (v > (static_cast<uint64_t>(INT64_MAX) - d) / 10) return LengthParse::invalid;
        v = v * 10 + d;
    }
    if (negative && v != 0) return LengthParse::invalid;
    value = v;
    return LengthParse::ok;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Whether the connection stays open after this request: HTTP/1.1 unless a
// Connection header lists "close". HTTP/1.0 and anything unrecognised close.
bool wants_keep_alive(std::string_view head) {
    const size_t line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    if (!request_line.ends_with(" HTTP/1.1")) return false;
    size_t pos = line_end;
    while (pos != std::string_view::npos && pos + 2 < head.size()) {
        const size_t start = pos + 2;
        const size_t end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
        pos = end;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || !iequals(trim(line.substr(0, colon)), "connection")) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty()) {
            const size_t comma = value.find(',');
            if (iequals(trim(value.substr(0, comma)), "close")) return false;
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    return true;
}

bool has_nul(std::string_view in, size_t from, size_t to) {
    return to > from && std::memchr(in.data() + from, 0, to - from) != nullptr;
}

}  // namespace

RequestFramer::Step RequestFramer::refuse(const char* text) {
    refusal_ = text;
    return Step::refuse;
}

RequestFramer::Step RequestFramer::advance(std::string_view in, bool closed) {
    if (!refusal_.empty()) return Step::refuse;
    if (request_bytes_ != 0) return Step::request;
    if (in.empty()) return Step::more;
    if (!head_done_) {
        // Only the bytes that can still belong to a head of the allowed size are looked at, so the
        // verdict is the same however the reads cut the stream.
        const size_t window = std::min(in.size(), max_head_ + kHeadEnd.size());
        const size_t at = in.substr(0, window).find(kHeadEnd, scan_);
        if (at == std::string_view::npos) {
            if (has_nul(in, nul_checked_, window)) return refuse("Parse error");
            nul_checked_ = window;
            // The blank line may straddle this read and the next.
            scan_ = window >= 3 ? window - 3 : 0;
            if (window == max_head_ + kHeadEnd.size()) return refuse("Request too large");
            if (!closed) return Step::more;
            if (in.size() > max_head_) return refuse("Request too large");
            // The whole text is the head; the body is empty.
            head_done_ = true;
            head_bytes_ = in.size();
            keep_alive_ = false;
            return Step::head;
        }
        if (has_nul(in, nul_checked_, at + kHeadEnd.size())) return refuse("Parse error");
        nul_checked_ = at + kHeadEnd.size();
        const std::string_view head = in.substr(0, at + 2);  // through the last header line's end
        uint64_t length = 0;
        switch (content_length(head, length)) {
            case LengthParse::invalid: return refuse("Invalid Content-Length");
            case LengthParse::absent: length = 0; break;
            case LengthParse::ok:
                if (length > max_body_) return refuse("Request too large");
                break;
        }
        head_done_ = true;
        head_bytes_ = at + kHeadEnd.size();
        body_length_ = length;
        keep_alive_ = wants_keep_alive(head);
        return Step::head;
    }
    const uint64_t total = head_bytes_ + body_length_;
    // The bytes after a kept-alive request are the next request's; a closing request owns them.
    const size_t end = keep_alive_ ? static_cast<size_t>(std::min<uint64_t>(in.size(), total)) : in.size();
    if (has_nul(in, nul_checked_, end)) return refuse("Parse error");
    nul_checked_ = std::max(nul_checked_, end);
    if (in.size() >= total) {
        request_bytes_ = keep_alive_ ? static_cast<size_t>(total) : in.size();
        return Step::request;
    }
    if (!closed) return Step::more;
    // Cut short by the client: what came is the request, and nothing can follow it.
    keep_alive_ = false;
    if (has_nul(in, nul_checked_, in.size())) return refuse("Parse error");
    request_bytes_ = in.size();
    return Step::request;
}

size_t RequestFramer::read_limit(size_t have, size_t room) const {
    if (!head_done_ || !keep_alive_) return room;
    const uint64_t total = head_bytes_ + body_length_;
    return static_cast<size_t>(std::min<uint64_t>(room, total > have ? total - have : 1));
}

}  // namespace zelmor::rpc
