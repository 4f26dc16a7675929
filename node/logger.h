// Process-wide logger: copies both console streams into one append-mode log file.
//
// While a log file is set, std::cout and std::cerr write through two TeeBuf objects that
// forward every character to the console and into the file, each call whole under the
// logger's mutex, so the file holds both streams in the order they were written. The level
// is stored only; it filters nothing.
#pragma once

#include <fstream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>

namespace zelmor {

class Logger;

// Stream buffer without a put area of its own: every character reaches overflow or xsputn.
// Does not own `console`, `log_stream` or `owner`; all three outlive it (the logger owns
// the tee and the file stream).
class TeeBuf : public std::streambuf {
public:
    TeeBuf(std::streambuf* console, std::ofstream* log_stream, Logger* owner)
        : console(console), log_stream(log_stream), owner(owner) {}
    ~TeeBuf() override = default;

protected:
    int sync() override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int overflow(int ch) override;

private:
    std::streambuf* console;
    std::ofstream* log_stream;
    Logger* owner;
};

class Logger {
public:
    static Logger& get();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Unknown names store 1 ("info") and print a warning on stderr. Takes no lock: called from
    // the main thread only, before the node's threads start.
    void set_level(const std::string& name);
    // Whether set_level knows the name (in any mix of upper and lower case).
    static bool is_level_name(const std::string& name);

    // Opens `path` in append mode, writes the start line into the file and installs the
    // tees; an empty path closes the file and gives the console its own buffers back.
    // Calling it again with the open file's path changes nothing.
    void set_log_file(const std::string& path);

    // Closes the log file and opens the same path again in append mode, for log rotation: after
    // the old file was renamed away, writing goes on in a new file under the configured name.
    // The tees stay installed. False when no log file is set or the path cannot be opened again
    // (said on the console; writes then reach the console only, and a later reopen tries again).
    bool reopen();

    // Current local time as "%Y-%m-%d %H:%M:%S".
    static std::string timestamp();

    int get_level() const { return level; }
    bool is_file_open() const { return file_open; }

    // Puts the console buffers back and closes the file; the instance stays usable.
    ~Logger();

private:
    friend class TeeBuf;
    Logger() = default;

    // Caller holds `mutex`.
    void restore_streams_internal();

    std::mutex mutex;  // guards every field below and every write through the tees
    std::ofstream log_stream;
    int level = 1;
    bool file_open = false;
    std::string log_path;
    // The file that reopen opens again; kept while an attempt to reopen it fails.
    std::string reopen_path;
    std::streambuf* saved_cout = nullptr;
    std::streambuf* saved_cerr = nullptr;
    std::unique_ptr<TeeBuf> cout_tee;
    std::unique_ptr<TeeBuf> cerr_tee;
    bool redirected = false;
};

}  // namespace zelmor
