// The `validate` subcommand of the `qorv` tool: prints a document's validation report.
#pragma once

#include <span>
#include <string_view>

// Runs `qorv validate FILE`: prints the report as one line of JSON ("valid", "version", "profile", "errors",
// "warnings"). Returns 0 when the report is valid, 1 when it is not (or standard output fails), -1 when the
// arguments do not fit.
int run_validate(std::span<const std::string_view> args);
