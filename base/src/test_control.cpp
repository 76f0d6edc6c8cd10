// The one hook of fault injection (see test_control.hpp): empty in the program.
#include "base/test_control.hpp"

#include <atomic>
#include <utility>

namespace base::test_control {

namespace {

Hook& hook() {
    static Hook h;
    return h;
}

// The times set by a test, in milliseconds; negative where the program's own value holds.
std::atomic<std::int64_t> blob_handles_idle{-1};

}  // namespace

std::chrono::milliseconds time(Time, std::chrono::milliseconds fallback) {
    const std::int64_t set = blob_handles_idle.load(std::memory_order_relaxed);
    return set < 0 ? fallback : std::chrono::milliseconds(set);
}

void set_time(Time, std::chrono::milliseconds value) {
    blob_handles_idle.store(value.count() < 0 ? -1 : value.count(), std::memory_order_relaxed);
}

void set(Hook h) {
    hook() = std::move(h);
}

void set_at(Point point, std::function<int(std::string_view)> act) {
    if (!act) {
        set(nullptr);
        return;
    }
    set([point, act = std::move(act)](Point p, std::string_view detail) { return p == point ? act(detail) : 0; });
}

int at(Point point, std::string_view detail) {
    if (!hook())
        return 0;
    const Hook copy = hook();
    return copy(point, detail);
}

}  // namespace base::test_control
