// Lexical search inside one document: the ranking by the FTS5 word index (bm25), the trigram index or a
// substring scan, the fragment-number list, and the lexical-only search that turns a ranking into hits.
// Query text only ever reaches SQLite as bound parameters; table and column names come from the reader's
// fixed table map.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/json.hpp"
#include "qorv/reader.hpp"
#include "qorv/search_lexical.hpp"

#include "kept_statement.hpp"
#include "qorv/sqlite.hpp"

namespace qorv {

namespace {

// The word-index statements of both dialects; the weights apply to the index's four columns in order.
constexpr std::string_view kWordIndexSql =
    "SELECT rowid, bm25(fragments_fts, 1.0, 0.5, 0.5, 1.0) AS r FROM fragments_fts "
    "WHERE fragments_fts MATCH ?1 ORDER BY r, rowid LIMIT ?2";
constexpr std::string_view kLegacyWordIndexSql =
    "SELECT rowid, bm25(fragmentos_fts, 1.0, 0.5, 0.5, 1.0) AS r FROM fragmentos_fts "
    "WHERE fragmentos_fts MATCH ?1 ORDER BY r, rowid LIMIT ?2";
constexpr std::string_view kTrigramSql =
    "SELECT rowid, bm25(fragments_fts_trigram) AS r FROM fragments_fts_trigram "
    "WHERE fragments_fts_trigram MATCH ?1 ORDER BY r, rowid LIMIT ?2";

// Up to this many terms the substring scan adds its matches in one flat chain; beyond it the chain would
// nest one SQL expression level per term (SQLite refuses 1000 levels), so the same sum is written as a
// balanced tree of additions, whose depth grows with the logarithm of the number of terms.
constexpr std::size_t kFlatSumTerms = 100;

// The number of code points of UTF-8 text.
std::size_t code_point_count(std::string_view text) {
    std::size_t n = 0;
    for (char ch : text) {
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80)
            ++n;
    }
    return n;
}

// A table name from the reader's table map as an SQL identifier.
std::string quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (char ch : name) {
        if (ch == '"')
            out += '"';
        out += ch;
    }
    out += '"';
    return out;
}

// "(instr(<text>, ?i) > 0)" for term i, counting from 1.
std::string instr_piece(const std::string& text_expr, std::size_t i) {
    return fmt::format("(instr({}, ?{}) > 0)", text_expr, i);
}

// The sum of the pieces for terms first..last (inclusive, from 1) as a balanced tree of additions.
void append_balanced_sum(std::string& out, const std::string& text_expr, std::size_t first, std::size_t last) {
    if (first == last) {
        out += instr_piece(text_expr, first);
        return;
    }
    std::size_t mid = first + (last - first) / 2;
    out += '(';
    append_balanced_sum(out, text_expr, first, mid);
    out += " + ";
    append_balanced_sum(out, text_expr, mid + 1, last);
    out += ')';
}

// Runs an FTS5 statement with the expression and the limit bound, reading (rowid, bm25) rows.
tl::expected<LexicalRanking, QorvError> run_fts(const Reader& reader, std::string_view sql,
                                                const std::string& expression, std::int64_t limit) {
    // Kept prepared by the reader for its next search: preparing a full-text query costs more than running it
    // on a document that has no match.
    auto kept = KeptStatement::take(reader, std::string(sql));
    if (!kept)
        return tl::unexpected(kept.error());
    Statement* stmt = &kept->get();
    // The expression lives while the statement runs: bound without a copy, which for a query of long words
    // would be one more copy of the query per document searched (the statement's bindings are cleared when it
    // is given back).
    if (auto ok = stmt->bind_text_static(1, expression); !ok)
        return tl::unexpected(ok.error());
    if (auto ok = stmt->bind_int64(2, limit); !ok)
        return tl::unexpected(ok.error());
    LexicalRanking ranking;
    auto read = for_each_row(*stmt, [&](const Statement& row) -> tl::expected<void, QorvError> {
        auto n = row.column_integer(0);
        if (!n)
            return tl::unexpected(n.error());
        ranking.push_back({*n, row.column_double(1)});
        return {};
    });
    if (!read)
        return tl::unexpected(std::move(read.error()));
    return ranking;
}

// The substring scan: every fragment's text searched for each term with instr, ranked by the number of
// terms found.
tl::expected<LexicalRanking, QorvError> run_substring_scan(const Reader& reader, const ParsedQuery& query,
                                                           std::int64_t limit) {
    const ResolvedTable* table = reader.table("fragments");
    if (table == nullptr)
        return LexicalRanking();
    std::string n_expr = reader.column_expr(tables::fragments, "n");
    std::string text_expr = reader.column_expr(tables::fragments, "text");

    std::size_t count = query.terms.size();
    // One bound parameter per term, unless there are more terms than the connection allows parameters; then
    // the terms go in as one JSON array parameter and each fragment counts the elements it contains. Both
    // forms count the same terms the same way, and a fragment without text qualifies in neither.
    const int max_parameters = sqlite3_limit(reader.connection(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
    const bool one_array = count > static_cast<std::size_t>(std::max(max_parameters, 0));
    std::string sum;
    if (one_array) {
        sum = fmt::format("SELECT count(*) FROM json_each(?1) WHERE instr({}, value) > 0", text_expr);
    } else if (count <= kFlatSumTerms) {
        for (std::size_t i = 1; i <= count; ++i) {
            if (i > 1)
                sum += " + ";
            sum += instr_piece(text_expr, i);
        }
    } else {
        append_balanced_sum(sum, text_expr, 1, count);
    }
    std::string condition = query.all_terms ? fmt::format("h = {}", count) : std::string("h > 0");
    std::string sql =
        fmt::format("SELECT n, h FROM (SELECT {} AS n, ({}) AS h FROM {}) WHERE {} ORDER BY h DESC, n LIMIT {}", n_expr,
                    sum, quote_identifier(table->name), condition, limit);

    auto stmt = Statement::prepare(reader.connection(), sql);
    if (!stmt)
        return tl::unexpected(stmt.error());
    if (one_array) {
        if (auto ok = stmt->bind_text(1, base::compact_json(base::Json(query.terms))); !ok)
            return tl::unexpected(ok.error());
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            if (auto ok = stmt->bind_text_static(static_cast<int>(i + 1), query.terms[i]); !ok)
                return tl::unexpected(ok.error());
        }
    }
    LexicalRanking ranking;
    auto read = for_each_row(*stmt, [&](const Statement& row) -> tl::expected<void, QorvError> {
        auto n = row.column_integer(0);
        if (!n)
            return tl::unexpected(n.error());
        auto h = row.column_integer(1);
        if (!h)
            return tl::unexpected(h.error());
        ranking.push_back({*n, static_cast<double>(*h)});
        return {};
    });
    if (!read)
        return tl::unexpected(std::move(read.error()));
    return ranking;
}

}  // namespace

LexicalStrategy lexical_strategy(const Reader& reader, const ParsedQuery& query) {
    if (!query.cjk)
        return LexicalStrategy::WordIndex;
    if (!reader.has_trigram_index())
        return LexicalStrategy::Substring;
    for (const std::string& term : query.terms) {
        if (code_point_count(term) < 3)
            return LexicalStrategy::Substring;
    }
    return LexicalStrategy::Trigram;
}

PreparedQuery prepare_query(std::string_view query) {
    PreparedQuery prepared;
    prepared.parsed = parse_query(query);
    prepared.expression = fts_expression(prepared.parsed);
    return prepared;
}

tl::expected<LexicalRanking, QorvError> lexical_ranked(const Reader& reader, std::string_view query,
                                                       std::uint64_t limit) {
    return lexical_ranked(reader, prepare_query(query), limit);
}

tl::expected<LexicalRanking, QorvError> lexical_ranked(const Reader& reader, const PreparedQuery& query,
                                                       std::uint64_t limit) {
    const ParsedQuery& parsed = query.parsed;
    const std::optional<std::string>& expression = query.expression;
    if (!expression)
        return LexicalRanking();
    constexpr std::uint64_t kMaxLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::int64_t clamped = static_cast<std::int64_t>(std::min(limit, kMaxLimit));

    switch (lexical_strategy(reader, parsed)) {
        case LexicalStrategy::WordIndex:
            return run_fts(reader, reader.dialect() == Dialect::Legacy4 ? kLegacyWordIndexSql : kWordIndexSql,
                           *expression, clamped);
        case LexicalStrategy::Trigram:
            return run_fts(reader, kTrigramSql, *expression, clamped);
        case LexicalStrategy::Substring:
            break;
    }
    return run_substring_scan(reader, parsed, clamped);
}

tl::expected<std::vector<std::pair<std::string, std::int64_t>>, QorvError> fragment_numbers(const Reader& reader) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    const ResolvedTable* table = reader.table("fragments");
    if (table == nullptr)
        return out;
    std::string sql = fmt::format("SELECT {}, {} FROM {}", reader.column_expr(tables::fragments, "id"),
                                  reader.column_expr(tables::fragments, "n"), quote_identifier(table->name));
    auto stmt = Statement::prepare(reader.connection(), sql);
    if (!stmt)
        return tl::unexpected(stmt.error());
    auto read = for_each_row(*stmt, [&](const Statement& row) -> tl::expected<void, QorvError> {
        auto id = row.column_utf8(0);
        if (!id)
            return tl::unexpected(id.error());
        auto n = row.column_integer(1);
        if (!n)
            return tl::unexpected(n.error());
        out.emplace_back(std::move(*id), *n);
        return {};
    });
    if (!read)
        return tl::unexpected(std::move(read.error()));
    return out;
}

tl::expected<std::vector<Hit>, QorvError> lexical_search(const Reader& reader, std::string_view query,
                                                         std::uint64_t limit) {
    return lexical_search(reader, prepare_query(query), limit);
}

tl::expected<std::vector<Hit>, QorvError> lexical_search(const Reader& reader, const PreparedQuery& query,
                                                         std::uint64_t limit) {
    auto found = lexical_search_with_fragments(reader, query, limit);
    if (!found)
        return tl::unexpected(std::move(found.error()));
    std::vector<Hit> hits;
    hits.reserve(found->size());
    for (FragmentHit& f : *found)
        hits.push_back(std::move(f.hit));
    return hits;
}

tl::expected<std::vector<FragmentHit>, QorvError> lexical_search_with_fragments(const Reader& reader,
                                                                                const PreparedQuery& query,
                                                                                std::uint64_t limit) {
    auto ranking = lexical_ranked(reader, query, limit);
    if (!ranking)
        return tl::unexpected(ranking.error());
    std::vector<std::int64_t> numbers;
    numbers.reserve(ranking->size());
    for (const LexicalEntry& entry : *ranking)
        numbers.push_back(entry.n);
    std::vector<FragmentHit> hits;
    if (ranking->empty())
        return hits;
    auto fragments = reader.fragments_by_n(numbers);
    if (!fragments)
        return tl::unexpected(fragments.error());
    std::string label = document_label(reader);

    hits.reserve(ranking->size());
    for (const LexicalEntry& entry : *ranking) {
        auto it = fragments->find(entry.n);
        if (it == fragments->end())
            continue;
        // Copied, not moved: a ranking of a table whose n is not its row key may name one n twice.
        hits.push_back({fragment_hit(it->second, label, entry.score, {"lexical"}), it->second});
    }
    return hits;
}

}  // namespace qorv
