// The `search` subcommand of the `qorv` tool: searches one document and prints its hits as JSON lines.
#pragma once

#include <span>
#include <string_view>

// Runs `qorv search FILE QUERY [--mode lexica|semantica|hibrida] [--limit N] [--space ID --like RECORD_ID]`:
// prints one compact JSON object per hit, best first. Returns 0 on success, 1 when the document cannot be
// opened or searched, -1 when the arguments do not fit.
int run_search(std::span<const std::string_view> args);
