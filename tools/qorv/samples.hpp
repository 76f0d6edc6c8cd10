// The `samples` subcommand of the `qorv` tool: writes a small library of sample documents (a paged book,
// a slide deck, a spoken-audio document, the book sealed and gzip-wrapped, and a legacy 4.x file).
#pragma once

#include <span>
#include <string_view>

// Runs `qorv samples DIR`: writes the documents into DIR (created when missing), reopens each one, and
// prints one line per file. Returns 0 on success, 1 when a file cannot be written or read back, -1 when
// the arguments do not fit.
int run_samples(std::span<const std::string_view> args);
