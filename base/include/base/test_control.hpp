// Fault injection in one place: the points where the program lets a test step in, and the one hook a test
// sets. In the program no hook is set, and each point costs one check of an empty function.
//
// The points, each passed with one detail text:
//   temporary_locked  a save has locked its temporary (detail: its path): a test starts a rival save there,
//                     or moves the temporary away;
//   write             a durable write is about to write its bytes (detail: the target): an error number
//                     makes it fail as a full disk would (ENOSPC);
//   header_checked    a file's header was checked and SQLite opens the path next (detail: the path): a test
//                     swaps the file there;
//   step              a command finished a step whose interruption stands in for a crash (detail: the step,
//                     such as "revectorizar: colocado"): a test stops the process there;
//   folder_flush      a durable write renamed its temporary and flushes the folder next (detail: the target):
//                     an error number makes that flush fail, as a folder that can no longer be opened would.
// One time can be shortened by a test: how long the reader keeps blob handles on a file read in place open
// after the last read (`Time::blob_handles_idle`).
// Two seams carry the application's own values and stay beside their types: a command body replaced by a
// test (`vasmir::sustituir_cuerpo`, comandos.hpp) and the re-vectorisation's clock (`vasmir::ganchos::reloj`).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace base::test_control {

enum class Point : std::uint8_t { temporary_locked, write, header_checked, step, folder_flush };

// A test's hook: called at every point; 0 lets the program go on, an error number fails the step (where the
// point says so).
using Hook = std::function<int(Point point, std::string_view detail)>;

// Sets the hook (an empty one removes it). Tests only; not while the program's threads pass points.
void set(Hook hook);

// Sets a hook that acts at one point only; `act` gets the detail. An empty `act` removes the hook.
void set_at(Point point, std::function<int(std::string_view detail)> act);

// Passes a point: the hook's answer, or 0 when no test set one. The hook is called through a copy, so it may
// remove itself.
int at(Point point, std::string_view detail);

// The times a test may shorten.
enum class Time : std::uint8_t { blob_handles_idle };

// How long `t` lasts: `fallback` (the program's own value) unless a test set another.
std::chrono::milliseconds time(Time t, std::chrono::milliseconds fallback);

// Sets the time `t` (a negative value gives the program's own back). Tests only.
void set_time(Time t, std::chrono::milliseconds value);

// Passes the point `step`.
inline void step(std::string_view name) {
    (void)at(Point::step, name);
}

}  // namespace base::test_control
