#pragma once
// Pieces of an archive's content made on a thread of their own and used, in the order
// made, on the extracting thread: the reading side (the verified reader's loads and
// re-hashes, inflating, the checks of what was read) then overlaps the writes, which stay
// on the one extracting thread. At most `ahead` pieces wait to be used; a used piece goes
// back to the making side, so that its buffer is filled again rather than allocated. A
// side that waits is woken only when there is enough for it (the making side once half
// the waiting pieces are used), since on a busy machine each wake-up can cost a time slice.
//
//   PieceRelay<Piece> relay(4);   // declared after everything the making side uses
//   relay.start([&] { ... while (more) { Piece p = relay.spare(); fill(p); if (!relay.send(std::move(p))) return; } });
//   auto p = relay.receive(); if (!p) ...fail with p.error()...; ... relay.recycle(std::move(*p));
//
// The making side must end by itself after its last piece, or when send refuses a piece
// because the relay is being destroyed; the destructor waits for it. An exception that
// ends the making side (an allocation that fails, say) is caught on its thread: the pieces
// sent before it are received as ever, and the receive that wants the next one fails with
// its text, as does a receive once the making side has ended by itself. start, receive
// and recycle are called from one thread, spare and send from the making thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error/caught_exception.hpp"
#include "core/sys/confinement.hpp"

namespace vss::core::archive {

template <class Piece>
class PieceRelay {
public:
    explicit PieceRelay(std::size_t ahead) : ahead_(ahead) {}
    ~PieceRelay() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        made_room_.notify_all();
        thread_.join();
    }
    PieceRelay(const PieceRelay&) = delete;
    PieceRelay& operator=(const PieceRelay&) = delete;

    static constexpr std::string_view ENDED_EARLY = "the making side ended before this piece";

    // Runs `make` on a new thread; false when no thread could be started (nothing runs).
    // A test's fault hook may want the calls of one thread, in order: none is started then.
    bool start(std::function<void()> make) {
        if (sys::fault_hook_wants_one_thread()) return false;
        try {
            thread_ = std::thread([this, make = std::move(make)] { maker_ended(run_caught(make)); });
        } catch (...) {
            return false;
        }
        return true;
    }

    // A used piece to fill again, or a new one.
    Piece spare() {
        std::lock_guard lock(mutex_);
        if (spare_.empty()) return Piece{};
        Piece piece = std::move(spare_.back());
        spare_.pop_back();
        return piece;
    }

    // Hands a piece over once fewer than `ahead` wait; false when the relay is stopping,
    // and the making side must then end.
    bool send(Piece piece) {
        std::unique_lock lock(mutex_);
        if (!stopping_ && ready_.size() >= ahead_) {
            maker_waits_ = true;
            made_room_.wait(lock, [this] { return stopping_ || ready_.size() <= ahead_ / 2; });
            maker_waits_ = false;
        }
        if (stopping_) return false;
        ready_.push_back(std::move(piece));
        const bool wake = user_waits_;
        lock.unlock();
        if (wake) made_.notify_one();
        return true;
    }

    // The next piece made; waits for it, or for the making side to end without it: then
    // the text of the exception that ended that side, or ENDED_EARLY when it ended by itself.
    std::expected<Piece, std::string> receive() {
        std::unique_lock lock(mutex_);
        if (ready_.empty() && !ended_) {
            user_waits_ = true;
            made_.wait(lock, [this] { return !ready_.empty() || ended_; });
            user_waits_ = false;
        }
        if (ready_.empty()) {
            const CaughtException failure = failure_;
            lock.unlock();
            if (failure) return std::unexpected(exception_text(*failure));
            return std::unexpected(std::string(ENDED_EARLY));
        }
        Piece piece = std::move(ready_.front());
        ready_.pop_front();
        const bool wake = maker_waits_ && ready_.size() <= ahead_ / 2;
        lock.unlock();
        if (wake) made_room_.notify_one();
        return piece;
    }

    void recycle(Piece piece) {
        std::lock_guard lock(mutex_);
        spare_.push_back(std::move(piece));
    }

private:
    // The making side has ended, by itself or by `failure`.
    void maker_ended(CaughtException failure) {
        std::unique_lock lock(mutex_);
        ended_ = true;
        failure_ = std::move(failure);
        const bool wake = user_waits_;
        lock.unlock();
        if (wake) made_.notify_one();
    }

    const std::size_t ahead_;
    std::mutex mutex_;
    std::condition_variable made_;       // the using side waits for a piece
    std::condition_variable made_room_;  // the making side waits for room
    std::deque<Piece> ready_;
    std::vector<Piece> spare_;
    bool stopping_ = false;
    bool user_waits_ = false;
    bool maker_waits_ = false;
    bool ended_ = false;
    CaughtException failure_;
    std::thread thread_;  // last: the making side uses everything above
};

}  // namespace vss::core::archive
