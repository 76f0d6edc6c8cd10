// The `validate` subcommand of the `qorv` tool: prints a document's validation report.
#pragma once

#include <span>
#include <string_view>

// Runs `qorv validate FILE`: prints the report as one line of JSON ("valid", "version", "profile", "errors",
// "warnings", and "not_run" when a check could not run). Returns 0 when the report is valid, 1 when it holds
// errors (or standard output fails), 3 when it holds none but a check did not run (the report is incomplete,
// "valid" false), -1 when the arguments do not fit.
int run_validate(std::span<const std::string_view> args);
