// A run held to a deadline of its own: a test of something that must answer at once (an open of a FIFO, a
// read of a device) fails within seconds when it waits instead, rather than hanging until the test runner's
// timeout ends the whole program.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace deadline {

// Runs `run` in a child process that the system stops after `seconds` (alarm), and returns the text it
// gave, or none when it did not answer in time (or died). The child shares nothing back but that text, so
// `run` reports what it found rather than asserting.
inline std::optional<std::string> answered_within(unsigned seconds, const std::function<std::string()>& run) {
    int ends[2];
    if (::pipe(ends) != 0)
        return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0)
        return std::nullopt;
    if (child == 0) {
        ::close(ends[0]);
        ::signal(SIGALRM, SIG_DFL);
        ::alarm(seconds);
        std::string text;
        try {
            text = run();
        } catch (const std::exception& ex) {
            text = std::string("exception: ") + ex.what();
        }
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(ends[1], text.data() + done, text.size() - done);
            if (n <= 0)
                std::_Exit(2);
            done += static_cast<std::size_t>(n);
        }
        std::_Exit(0);
    }
    ::close(ends[1]);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    ::close(ends[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return text;
}

}  // namespace deadline
