// A value behind a mutex that stays unusable once a holder failed: the guard marks it poisoned when it is
// released while an exception unwinds the stack, and every later lock() then fails.
#pragma once

#include <exception>
#include <mutex>
#include <utility>

#include <tl/expected.hpp>

namespace base {

// What lock() gives for a value whose earlier holder failed.
struct Poisoned {};

template <class T>
class Guarded {
public:
    // Exclusive access to the value for the guard's lifetime.
    class Lock {
    public:
        Lock(Lock&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), unwinding_(other.unwinding_) {}
        Lock& operator=(Lock&&) = delete;
        ~Lock() {
            if (owner_ != nullptr && std::uncaught_exceptions() > unwinding_) owner_->poisoned_ = true;
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class Guarded;
        explicit Lock(Guarded* owner)
            : owner_(owner), lock_(owner->mutex_), unwinding_(std::uncaught_exceptions()) {}
        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int unwinding_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Takes the lock; fails when an earlier holder failed while holding it.
    tl::expected<Lock, Poisoned> lock() {
        Lock guard(this);
        if (poisoned_) return tl::unexpected(Poisoned{});
        return guard;
    }

    bool poisoned() {
        std::lock_guard<std::mutex> g(mutex_);
        return poisoned_;
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_{};
};

}  // namespace base
