// Serving an announced transfer: the chunks go to the recipient over the transfer protocol while a
// watch shows how long the wait has run and lets the user stop it.
#include <chrono>
#include <iostream>
#include <mutex>

#include "core/crypto.h"
#include "wallet/wallet.h"
#include "znft/znft_manager.h"
#include "znft/znft_manager_internal.h"

namespace znft {

using detail::h32_from_txid;
using detail::send_progress_line;
using detail::WaitWatch;

bool ZnftManager::serve_chunks(TransferRecord& record, ZnftP2PServer& server,
                               const std::function<void(uint32_t, uint32_t)>& progress, bool record_progress,
                               bool& left) {
    const Bytes h32 = h32_from_txid(record.control_txid);
    Bytes private_key = wallet.private_key;
    crypto::ScopedWipe wipe_private(private_key);
    const Bytes public_key = wallet.public_key;
    // The stored progress is rewritten at most once a second and after the
    // last chunk: every rewrite is flushed to disk.
    auto last_write = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    std::mutex console;
    WaitWatch watch("Esperando al receptor", [&server] { server.interrupt(); }, wait_watch, serve_wait_seconds,
                    record.total_chunks, console);
    const ProgressFn serve_progress = [&](uint32_t index, uint32_t total) {
        const auto now = std::chrono::steady_clock::now();
        if (record_progress && (index + 1 == total || now - last_write >= std::chrono::seconds(1))) {
            db.update_progress(record.id, index + 1, record.chunk_bitmap);
            last_write = now;
        }
        if (progress) progress(index, total);
        watch.chunks_done(index + 1);
        std::lock_guard lock(console);
        std::cout << send_progress_line(index, total, "Enviando") << std::flush;
    };
    const bool served =
        server.serve_transfer(record, private_key, public_key, h32.data(), serve_wait_seconds, serve_progress);
    watch.finish();
    left = watch.left();
    std::cout << "\n" << std::flush;
    return served;
}

}  // namespace znft
