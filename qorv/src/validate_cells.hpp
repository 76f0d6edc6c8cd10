// How the validator reads the cells of its own statements: texts with ill-formed UTF-8 repaired as the
// reader repairs them, NULL and cells of another type each read the way a check asks. Private to the
// validation sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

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

// Runs one of the validator's own statements and hands each row to `visit`: a statement that cannot be
// prepared gives no rows, and a step that fails ends them. A `visit` that returns bool stops the rows by
// returning false.
template <class Visit>
void for_each_row(sqlite3* db, const char* sql, Visit&& visit) {
    auto st = Statement::prepare(db, sql);
    if (!st)
        return;
    for (;;) {
        auto row = st->step();
        if (!row || !*row)
            return;
        if constexpr (std::is_same_v<std::invoke_result_t<Visit&, const Statement&>, bool>) {
            if (!visit(std::as_const(*st)))
                return;
        } else {
            visit(std::as_const(*st));
        }
    }
}

}  // namespace qorv::validation
