// The part of a Reader that must stay put while the Reader value moves: the one-time blob-key set, the
// fragment-number map, the vector cache, the kept blob handles, the row readers' prepared statements, and
// the check of the Reader's threading contract. Private to the library's sources.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/guarded.hpp"
#include "blob_handles.hpp"
#include "kept_statement.hpp"
#include "qorv/reader.hpp"
#include "qorv/vectors.hpp"

namespace qorv {

// The check, in builds with assertions, of "one thread at a time" (the contract stated on Reader): a thread
// that starts using the connection while another is still using it stops the program, as SQLite's own
// builds with assertions check that a mutex is held where it must be. Uses nest on one thread. Nothing is
// checked, and nothing is kept, without assertions.
class OneUser {
public:
    // One use of the Reader's connection by the calling thread, from construction to destruction.
    class Use {
    public:
#ifndef NDEBUG
        explicit Use(OneUser& users) : users_(&users) {
            users_->enter();
        }
        ~Use() {
            users_->leave();
        }

    private:
        OneUser* users_;
#else
        explicit Use(OneUser&) {}
#endif
    public:
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
    };

#ifndef NDEBUG
    void enter() {
        const std::thread::id me = std::this_thread::get_id();
        std::thread::id none;
        const bool first = user_.compare_exchange_strong(none, me, std::memory_order_acquire);
        assert((first || none == me) && "a Reader is used by two threads at once");
        (void)first;
        ++depth_;
    }
    void leave() {
        if (--depth_ == 0)
            user_.store(std::thread::id(), std::memory_order_release);
    }

private:
    std::atomic<std::thread::id> user_{};
    int depth_ = 0;  // nested uses of the current user; touched by that thread only
#else
    void enter() {}
    void leave() {}
#endif
};

struct Reader::Shared {
    std::once_flag blob_keys_once;
    std::set<std::string> blob_keys;
    base::Guarded<VectorCache> vector_cache;
    // The fragment-number map, set once it has been read whole (a failed read leaves it null).
    std::mutex fragment_map_mutex;
    std::shared_ptr<const FragmentNumberMap> fragment_map;
    // Prepared statements of the row readers on this Reader's connection (at most kKeptStatements); the
    // Reader drops them before it closes the connection.
    KeptStatements statements;
    // Incremental-read handles of blobs (set when the Reader is built), closed with this part, before the
    // Reader's connection.
    std::optional<KeptBlobHandles> blob_handles;
    OneUser one_user;
};

}  // namespace qorv
