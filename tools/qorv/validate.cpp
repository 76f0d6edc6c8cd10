// The `validate` subcommand: validates a file and prints its report; the exit code says whether it is valid.
#include "validate.hpp"

#include <cstdio>
#include <string>

#include "base/json.hpp"
#include "qorv/validate.hpp"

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
    return report.valid ? 0 : 1;
}
