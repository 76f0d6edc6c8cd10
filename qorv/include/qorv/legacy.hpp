// The legacy 4.x dialect's row hook: every row read from a legacy file passes through here, so that the
// readers above it see format-5.x records.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace qorv {

class Reader;

// Rewrites one row object of a legacy file, in place, for its logical table.
void translate_legacy_row(const Reader& reader, std::string_view logical_table, base::Json& row);

// Numbers legacy units 1..n by stored number, then id, then read position; reorders them by the new
// number when the order text begins with "ord".
void renumber_legacy_units(std::vector<base::Json>& rows, std::span<const std::string_view> columns,
                           std::string_view order);

// A legacy vector target kind in format-5 words ("unidad" gives "unit"); other texts unchanged.
std::string legacy_target(std::string_view kind);

// Rewrites a legacy image reference into a blob reference when a blob of that key exists; an empty text
// becomes null when `empty_to_null` is set.
void legacy_blob_reference(const Reader& reader, base::Json& value, bool empty_to_null);

}  // namespace qorv
