// The typed record readers: each table read through the generic row reader and decoded into its records,
// in fixed orders, and the look-ups by reading-order number, fragment id, fragment number and space id.
#include <algorithm>

#include <sqlite3.h>

#include "qorv/reader.hpp"

namespace qorv {

tl::expected<std::optional<Json>, QorvError> Reader::document_row() const {
    auto rows = this->rows(tables::documents, column_names(tables::documents), nullptr, "rowid");
    if (!rows) return tl::unexpected(rows.error());
    if (rows->empty()) return std::optional<Json>();
    return std::optional<Json>(std::move(rows->front()));
}

tl::expected<Document, QorvError> Reader::document() const {
    auto row = document_row();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return tl::unexpected(QorvError(QorvError::Kind::NotFound, "the file has no document row"));
    auto doc = Document::take_row(std::move(**row));
    if (!doc) {
        return tl::unexpected(QorvError(QorvError::Kind::InvalidData, fmt::format("bad document row: {}", doc.error())));
    }
    return std::move(*doc);
}

tl::expected<std::vector<Unit>, QorvError> Reader::units() const {
    auto rows = this->rows(tables::units, column_names(tables::units), nullptr, "ord, id");
    if (!rows) return tl::unexpected(rows.error());
    return decode_rows<Unit>(std::move(*rows), "unit", &Unit::take_row);
}

tl::expected<std::vector<Section>, QorvError> Reader::sections() const {
    auto rows = this->rows(tables::sections, column_names(tables::sections), nullptr, "id");
    if (!rows) return tl::unexpected(rows.error());
    return decode_rows<Section>(std::move(*rows), "section", &Section::take_row);
}

tl::expected<std::vector<Fragment>, QorvError> Reader::fragments() const {
    auto rows = this->rows(tables::fragments, column_names(tables::fragments), nullptr, "n");
    if (!rows) return tl::unexpected(rows.error());
    return decode_rows<Fragment>(std::move(*rows), "fragment", &Fragment::take_row);
}

tl::expected<std::vector<Figure>, QorvError> Reader::figures() const {
    auto rows = this->rows(tables::figures, column_names(tables::figures), nullptr, "id");
    if (!rows) return tl::unexpected(rows.error());
    return decode_rows<Figure>(std::move(*rows), "figure", &Figure::take_row);
}

tl::expected<std::vector<Space>, QorvError> Reader::spaces() const {
    auto rows = this->rows(tables::spaces, column_names(tables::spaces), nullptr, "id");
    if (!rows) return tl::unexpected(rows.error());
    return decode_rows<Space>(std::move(*rows), "space", &Space::from_row);
}

tl::expected<std::vector<Provenance>, QorvError> Reader::provenance() const {
    auto rows = this->rows(tables::provenance, column_names(tables::provenance), nullptr, "at, stage, provider, model, detail, ms");
    if (!rows) return tl::unexpected(rows.error());
    return decode_rows<Provenance>(std::move(*rows), "provenance", &Provenance::take_row);
}

tl::expected<std::optional<Unit>, QorvError> Reader::unit_by_ord(std::int64_t ord) const {
    if (dialect_ == Dialect::Legacy4) {
        // Legacy units carry the numbers given when read, so the look-up reads them all.
        auto all = units();
        if (!all) return tl::unexpected(all.error());
        for (Unit& u : *all) {
            if (u.ord == ord) return std::optional<Unit>(std::move(u));
        }
        return std::optional<Unit>();
    }
    RowFilter filter{"ord = ?1", {ord}};
    auto rows = this->rows(tables::units, column_names(tables::units), &filter, "id");
    if (!rows) return tl::unexpected(rows.error());
    auto decoded = decode_rows<Unit>(std::move(*rows), "unit", &Unit::take_row);
    if (!decoded) return tl::unexpected(decoded.error());
    if (decoded->empty()) return std::optional<Unit>();
    return std::optional<Unit>(std::move(decoded->front()));
}

tl::expected<std::optional<Fragment>, QorvError> Reader::fragment(std::string_view id) const {
    RowFilter filter{column_expr(tables::fragments, "id") + " = ?1", {std::string(id)}};
    auto rows = this->rows(tables::fragments, column_names(tables::fragments), &filter, "");
    if (!rows) return tl::unexpected(rows.error());
    auto decoded = decode_rows<Fragment>(std::move(*rows), "fragment", &Fragment::take_row);
    if (!decoded) return tl::unexpected(decoded.error());
    if (decoded->empty()) return std::optional<Fragment>();
    return std::optional<Fragment>(std::move(decoded->front()));
}

tl::expected<bool, QorvError> Reader::fragment_ids_unique(std::span<const std::string> ids) const {
    const ResolvedTable* t = table(tables::fragments.logical);
    if (t == nullptr || ids.empty()) return true;
    const std::string id = column_expr(tables::fragments, "id");
    if (id == "NULL") return false;
    // The ids come from the document: bound, in groups that stay within the connection's parameter limit.
    const auto most = static_cast<std::size_t>(std::clamp(sqlite3_limit(connection(), SQLITE_LIMIT_VARIABLE_NUMBER, -1), 1, 500));
    for (std::size_t from = 0; from < ids.size(); from += most) {
        const std::size_t count = std::min(most, ids.size() - from);
        std::string sql = fmt::format("SELECT 1 FROM \"{}\" WHERE {} IN (", t->name, id);
        for (std::size_t i = 0; i < count; ++i) sql += fmt::format("{}?{}", i > 0 ? "," : "", i + 1);
        sql += fmt::format(") GROUP BY {} HAVING count(*) > 1 LIMIT 1", id);
        auto st = Statement::prepare(connection(), sql);
        if (!st) return tl::unexpected(st.error());
        for (std::size_t i = 0; i < count; ++i) {
            if (auto b = st->bind_text(static_cast<int>(i + 1), ids[from + i]); !b) return tl::unexpected(b.error());
        }
        auto row = st->step();
        if (!row) return tl::unexpected(row.error());
        if (*row) return false;
    }
    return true;
}

tl::expected<std::unordered_map<std::int64_t, Fragment>, QorvError> Reader::fragments_by_n(
    std::span<const std::int64_t> numbers) const {
    std::unordered_map<std::int64_t, Fragment> out;
    if (numbers.empty()) return out;
    // The numbers are written into the statement; they are integers, so nothing else can get in.
    std::string condition = column_expr(tables::fragments, "n") + " IN (";
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0) condition += ',';
        condition += fmt::format("{}", numbers[i]);
    }
    condition += ')';
    RowFilter filter{std::move(condition), {}, true};
    auto rows = this->rows(tables::fragments, column_names(tables::fragments), &filter, "");
    if (!rows) return tl::unexpected(rows.error());
    auto decoded = decode_rows<Fragment>(std::move(*rows), "fragment", &Fragment::take_row);
    if (!decoded) return tl::unexpected(decoded.error());
    for (Fragment& f : *decoded) {
        std::int64_t n = f.n;
        out.insert_or_assign(n, std::move(f));
    }
    return out;
}

tl::expected<std::optional<Space>, QorvError> Reader::space(std::string_view id) const {
    auto all = spaces();
    if (!all) return tl::unexpected(all.error());
    for (Space& s : *all) {
        if (s.id == id) return std::optional<Space>(std::move(s));
    }
    return std::optional<Space>();
}

}  // namespace qorv
