// The `validate` subcommand: validates a file and prints its report; the exit code says whether it is valid, and
// tells an incomplete report (a check that could not run) from an invalid one.
#include "validate.hpp"

#include <cstdio>
#include <string>

#include "base/json.hpp"
#include "qorv/validate.hpp"

// The exit code of a report without errors in which a check did not run.
constexpr int kIncomplete = 3;

int run_validate(std::span<const std::string_view> args) {
    if (args.size() != 1)
        return -1;
    const qorv::ValidationReport report = qorv::validate_file(std::string(args[0]));
    const std::string line = base::compact_json(qorv::to_json(report)) + "\n";
    const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
    if (std::fflush(stdout) != 0 || !written) {
        std::fputs("qorv: cannot write to standard output\n", stderr);
        return 1;
    }
    if (report.valid)
        return 0;
    // With no error found, a report that is not valid is incomplete: a check did not run.
    return report.errors.empty() ? kIncomplete : 1;
}
