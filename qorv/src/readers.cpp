// The typed record readers: each table read through the generic row reader and decoded into its records,
// in fixed orders, and the look-ups by reading-order number, fragment id, fragment number and space id.
#include "base/text.hpp"
#include "kept_statement.hpp"
#include "qorv/reader.hpp"
#include "reader_shared.hpp"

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
    // The ids go in as one JSON array bound as text, so the statement's text is the same for every call and
    // kept prepared; an id that JSON cannot carry unchanged is not vouched for. Each id is looked up on its own
    // (at most two rows), as reading it by id does.
    Json list = Json::array();
    for (const std::string& one : ids) {
        if (!base::is_valid_utf8(one)) return false;
        list.push_back(one);
    }
    const OneUser::Use use(shared_->one_user);
    auto taken = KeptStatement::take(
        *shared_, connection_.get(),
        fmt::format("SELECT 1 FROM json_each(?1) AS j WHERE (SELECT count(*) FROM (SELECT 1 FROM \"{}\" "
                    "WHERE {} = j.value LIMIT 2)) > 1 LIMIT 1",
                    t->name, id));
    if (!taken) return tl::unexpected(taken.error());
    Statement& st = taken->get();
    if (auto b = st.bind_text(1, list.dump()); !b) return tl::unexpected(b.error());
    auto row = st.step();
    if (!row) return tl::unexpected(row.error());
    return !*row;
}

tl::expected<std::unordered_map<std::int64_t, Fragment>, QorvError> Reader::fragments_by_n(
    std::span<const std::int64_t> numbers) const {
    std::unordered_map<std::int64_t, Fragment> out;
    if (numbers.empty()) return out;
    // The numbers go in as one JSON array bound as text: the statement's text is the same for every call, so it
    // stays prepared for the next.
    std::string list = "[";
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0) list += ',';
        list += fmt::format("{}", numbers[i]);
    }
    list += ']';
    RowFilter filter{column_expr(tables::fragments, "n") + " IN (SELECT value FROM json_each(?1))", {std::move(list)}};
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
