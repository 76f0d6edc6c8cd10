// The generic row reader: one SELECT on a logical table, every row as a JSON object keyed by the logical
// column names, JSON-text columns parsed, legacy rows passed through the legacy translation.
#include <cmath>

#include <sqlite3.h>

#include "base/base64.hpp"
#include "qorv/legacy.hpp"
#include "qorv/reader.hpp"
#include "reader_shared.hpp"

namespace qorv {

namespace {

// The columns of each logical table that hold JSON text.
std::span<const std::string_view> json_columns(std::string_view table) {
    static constexpr std::string_view kDocuments[] = {"metadata", "rights"};
    static constexpr std::string_view kUnits[] = {"anchor", "notes", "words"};
    static constexpr std::string_view kFragments[] = {"section", "anchor", "anchor_end"};
    static constexpr std::string_view kFigures[] = {"anchor"};
    static constexpr std::string_view kSpaces[] = {"modalities", "task_prefixes"};
    static constexpr std::string_view kProvenance[] = {"detail"};
    if (table == "documents")
        return kDocuments;
    if (table == "units")
        return kUnits;
    if (table == "fragments")
        return kFragments;
    if (table == "figures")
        return kFigures;
    if (table == "spaces")
        return kSpaces;
    if (table == "provenance")
        return kProvenance;
    return {};
}

// The JSON value of one cell.
Json cell_value(const Statement& st, int i) {
    switch (st.column_type(i)) {
        case SQLITE_INTEGER: {
            std::int64_t v = st.column_int64(i);
            if (v >= 0)
                return Json(static_cast<std::uint64_t>(v));
            return Json(v);
        }
        case SQLITE_FLOAT: {
            double d = st.column_double(i);
            if (!std::isfinite(d))
                return Json(nullptr);
            return Json(d);
        }
        case SQLITE_TEXT:
            return Json(base::lossy_utf8(st.column_bytes(i)));
        case SQLITE_BLOB:
            return Json(base::base64_encode(st.column_bytes(i)));
        default:
            return Json(nullptr);
    }
}

}  // namespace

// One statement on a logical table; each row, built as rows() builds it (without the legacy unit numbering),
// goes to `visit`, whose error ends the read.
tl::expected<void, QorvError> Reader::each_row(const TableDef& def, std::span<const std::string_view> columns,
                                               const RowFilter* filter, std::string_view order,
                                               const RowVisitor& visit) const {
    const ResolvedTable* t = table(def.logical);
    if (t == nullptr)
        return {};
    // The kept statements are the Reader's connection's: one thread at a time.
    const OneUser::Use use(shared_->one_user);

    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0)
            sql += ", ";
        sql += column_expr(def, columns[i]);
        sql += " AS \"";
        sql += columns[i];
        sql += "\"";
    }
    sql += " FROM \"" + t->name + "\"";
    if (filter != nullptr)
        sql += " WHERE " + filter->condition;
    if (!order.empty()) {
        sql += " ORDER BY ";
        sql += order;
    }

    // A statement whose text repeats is kept prepared for the next call of the same read.
    std::optional<KeptStatement> kept;
    std::optional<Statement> once;
    if (filter != nullptr && filter->one_off) {
        auto prepared = Statement::prepare(connection_.get(), sql);
        if (!prepared)
            return tl::unexpected(prepared.error());
        once.emplace(std::move(*prepared));
    } else {
        auto taken = KeptStatement::take(*shared_, connection_.get(), std::move(sql));
        if (!taken)
            return tl::unexpected(taken.error());
        kept.emplace(std::move(*taken));
    }
    Statement* st = kept ? &kept->get() : &*once;
    if (filter != nullptr) {
        int index = 1;
        for (const auto& value : filter->values) {
            auto bound = std::holds_alternative<std::string>(value)
                             ? st->bind_text(index, std::get<std::string>(value))
                             : st->bind_int64(index, std::get<std::int64_t>(value));
            if (!bound)
                return tl::unexpected(bound.error());
            ++index;
        }
    }

    auto parsed = json_columns(def.logical);
    for (;;) {
        auto step = st->step();
        if (!step)
            return tl::unexpected(step.error());
        if (!*step)
            break;
        Json row = Json::object();
        auto& members = row.get_ref<Json::object_t&>();
        members.reserve(columns.size());
        for (std::size_t i = 0; i < columns.size(); ++i) {
            // Column names are distinct, so members are appended without a look-up.
            static_cast<Json::object_t::Container&>(members).emplace_back(std::string(columns[i]),
                                                                          cell_value(*st, static_cast<int>(i)));
        }
        for (std::string_view name : parsed) {
            auto it = row.find(std::string(name));
            if (it == row.end() || !it->is_string())
                continue;
            auto value = base::parse_json(it->get_ref<const std::string&>());
            if (value)
                *it = std::move(*value);
        }
        if (dialect_ == Dialect::Legacy4)
            translate_legacy_row(*this, def.logical, row);
        if (auto r = visit(row); !r)
            return r;
    }
    return {};
}

tl::expected<std::vector<Json>, QorvError> Reader::rows(const TableDef& def, std::span<const std::string_view> columns,
                                                        const RowFilter* filter, std::string_view order) const {
    std::vector<Json> out;
    auto read = each_row(def, columns, filter, order, [&](Json& row) -> tl::expected<void, QorvError> {
        out.push_back(std::move(row));
        return {};
    });
    if (!read)
        return tl::unexpected(read.error());

    if (dialect_ == Dialect::Legacy4 && def.logical == "units") {
        bool has_ord = false;
        for (std::string_view c : columns)
            has_ord = has_ord || c == "ord";
        if (has_ord)
            renumber_legacy_units(out, columns, order);
    }
    return out;
}

tl::expected<std::uint64_t, QorvError> Reader::count_rows(const TableDef& def) const {
    const ResolvedTable* t = table(def.logical);
    if (t == nullptr)
        return 0;
    // The name is one of the fixed table names, never from outside.
    auto st = Statement::prepare(connection_.get(), "SELECT count(*) FROM \"" + t->name + "\"");
    if (!st)
        return tl::unexpected(st.error());
    auto step = st->step();
    if (!step)
        return tl::unexpected(step.error());
    if (!*step)
        return 0;
    return static_cast<std::uint64_t>(st->column_int64(0));
}

}  // namespace qorv
