/*
 * Copies console output into an append-mode log file through a process-wide Logger. set_log_file
 * opens the file and swaps the buffers of std::cout and std::cerr for two TeeBuf objects. Each
 * TeeBuf write locks the logger's mutex and forwards to the console's own buffer and to
 * log_stream. Any Logger method that holds that mutex must therefore not print through cout or
 * cerr while the tees are installed: it either removes them first or writes to the saved console
 * buffer directly. reopen opens the same log_stream object again, so the tees need no change.
 */
#include "node/logger.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <iostream>
#include <system_error>

namespace zelmor {

// A function-local static, built on the first call and destroyed at program exit.
Logger& Logger::get() {
    static Logger instance;
    return instance;
}

// The console buffers go back before the tees are freed, so std::cout and std::cerr never keep a
// pointer to a destroyed TeeBuf.
Logger::~Logger() {
    std::lock_guard<std::mutex> lock(mutex);
    restore_streams_internal();
    if (log_stream.is_open()) log_stream.close();
    file_open = false;
}

bool Logger::is_level_name(const std::string& name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "debug" || lower == "info" || lower == "warn" || lower == "warning" || lower == "error" ||
           lower == "none";
}

void Logger::set_level(const std::string& name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "debug") level = 0;
    else if (lower == "info") level = 1;
    else if (lower == "warn" || lower == "warning") level = 2;
    else if (lower == "error") level = 3;
    else if (lower == "none") level = 4;
    else {
        level = 1;
        std::cerr << "[Logger] Unknown log level '" << name << "', defaulting to 'info'\n";
    }
}

void Logger::set_log_file(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    // An empty path never takes this early return, so it always falls through to the close below.
    if (!path.empty() && path == log_path && file_open) return;
    // The tees take this mutex: they must be gone before anything is printed below.
    restore_streams_internal();
    if (log_stream.is_open()) log_stream.close();
    file_open = false;
    reopen_path.clear();
    if (path.empty()) {
        log_path.clear();
        return;
    }
    // Resets error flags left by a failed open or write, so the new open starts from a clean
    // state.
    log_stream.clear();
    log_stream.open(path, std::ios::out | std::ios::app);
    file_open = log_stream.is_open();
    if (!file_open) {
        // The tees were removed above, so this goes straight to the console; through a tee it
        // would lock the mutex already held here.
        std::cerr << "[Logger] Cannot open log file: " << path << "\n";
        log_path.clear();
        return;
    }
    log_path = path;
    reopen_path = path;
    log_stream << "\n--- Zelmor node started: " << timestamp() << " ---\n";
    log_stream.flush();
    // Taken after the restore, so these are the console's own buffers and a tee never forwards
    // into another tee.
    saved_cout = std::cout.rdbuf();
    saved_cerr = std::cerr.rdbuf();
    cout_tee = std::make_unique<TeeBuf>(saved_cout, &log_stream, this);
    cerr_tee = std::make_unique<TeeBuf>(saved_cerr, &log_stream, this);
    std::cout.rdbuf(cout_tee.get());
    std::cerr.rdbuf(cerr_tee.get());
    redirected = true;
}

bool Logger::reopen() {
    std::lock_guard<std::mutex> lock(mutex);
    if (reopen_path.empty()) return false;
    // The tees hold a pointer to log_stream, not to the file: the same stream object is opened
    // again, under the mutex every write through them takes.
    if (log_stream.is_open()) log_stream.close();
    log_stream.clear();
    // Cleared so that an errno left by an earlier call is not reported; when the open sets none,
    // the message carries no reason.
    errno = 0;
    log_stream.open(reopen_path, std::ios::out | std::ios::app);
    const int open_error = errno;
    file_open = log_stream.is_open();
    if (!file_open) {
        // The tees take this mutex: the line goes straight to the console's own buffer.
        std::string line = "[Logger] Cannot reopen log file: " + reopen_path;
        if (open_error != 0) line += ": " + std::system_category().message(open_error);
        line += " (the log goes on on the console only; it is tried again on the next SIGHUP)\n";
        if (saved_cerr) {
            // Written past std::cerr, whose tee would lock the mutex this method holds.
            saved_cerr->sputn(line.data(), static_cast<std::streamsize>(line.size()));
            saved_cerr->pubsync();
        }
        return false;
    }
    log_stream << "\n--- Zelmor node log reopened: " << timestamp() << " ---\n";
    log_stream.flush();
    return true;
}

void Logger::restore_streams_internal() {
    // Makes a second call harmless. Clearing log_path means a later set_log_file with the same
    // path opens the file again, while reopen_path is left alone.
    if (!redirected) return;
    if (saved_cout) std::cout.rdbuf(saved_cout);
    if (saved_cerr) std::cerr.rdbuf(saved_cerr);
    cout_tee.reset();
    cerr_tee.reset();
    redirected = false;
    log_path.clear();
    saved_cout = nullptr;
    saved_cerr = nullptr;
}

std::string Logger::timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    // The formatted time is 19 characters, which fits with its terminator.
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

int TeeBuf::overflow(int ch) {
    if (ch == traits_type::eof()) return 0;
    std::lock_guard<std::mutex> lock(owner->mutex);
    // When the console refuses the character it is not written to the file either.
    if (console && console->sputc(static_cast<char>(ch)) == traits_type::eof()) return traits_type::eof();
    if (log_stream && log_stream->is_open()) {
        log_stream->put(static_cast<char>(ch));
        // Flushed at each newline, so the file is complete line by line.
        if (ch == '\n') log_stream->flush();
    }
    return ch;
}

std::streamsize TeeBuf::xsputn(const char* s, std::streamsize n) {
    std::lock_guard<std::mutex> lock(owner->mutex);
    if (console) console->sputn(s, n);
    if (log_stream && log_stream->is_open()) {
        log_stream->write(s, n);
        // One flush per call that holds any newline, however many it holds.
        if (std::find(s, s + n, '\n') != s + n) log_stream->flush();
    }
    return n;
}

int TeeBuf::sync() {
    std::lock_guard<std::mutex> lock(owner->mutex);
    if (console) console->pubsync();
    if (log_stream && log_stream->is_open()) log_stream->flush();
    return 0;
}

}  // namespace zelmor
