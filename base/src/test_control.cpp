// The one hook of fault injection (see test_control.hpp): empty in the program.
#include "base/test_control.hpp"

#include <utility>

namespace base::test_control {

namespace {

Hook& hook() {
    static Hook h;
    return h;
}

}  // namespace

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
