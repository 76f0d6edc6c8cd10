// How the validator reads the cells of its own statements: texts with ill-formed UTF-8 repaired as the
// reader repairs them, NULL and cells of another type each read the way a check asks. Private to the
// validation sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <sqlite3.h>

#include "base/text.hpp"
#include "qorv/sqlite.hpp"

namespace qorv::validation {

// A text cell that NULL reads as "": the text, or none when the cell holds another type (the row is then
// unreadable).
inline std::optional<std::string> text_or_empty(const Statement& st, int i) {
    const int type = st.column_type(i);
    if (type == SQLITE_NULL)
        return std::string();
    if (type != SQLITE_TEXT)
        return std::nullopt;
    return base::lossy_utf8(st.column_bytes(i));
}

// An optional text cell: the text, or none for NULL and for a cell of another type.
inline std::optional<std::string> optional_text(const Statement& st, int i) {
    if (st.column_type(i) != SQLITE_TEXT)
        return std::nullopt;
    return base::lossy_utf8(st.column_bytes(i));
}

// An optional integer cell: the integer, or none for NULL and for a cell of another type.
inline std::optional<std::int64_t> optional_integer(const Statement& st, int i) {
    if (st.column_type(i) != SQLITE_INTEGER)
        return std::nullopt;
    return st.column_int64(i);
}

}  // namespace qorv::validation
