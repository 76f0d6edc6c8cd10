// Searching one document by words: query parsing (quoted phrases, CJK detection), term folding, the FTS5
// MATCH expression, lexical ranking by the word index with bm25, the trigram index or a substring scan, the
// fragment-number list, and the lexical-only search that turns the ranking into hits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "qorv/error.hpp"
#include "qorv/hits.hpp"

namespace qorv {

class Reader;

// The most distinct terms a query keeps (the first ones, in query order); the rest are dropped.
inline constexpr std::size_t kMaxQueryTerms = 256;

// A query split into search terms.
struct ParsedQuery {
    std::vector<std::string> terms;  // query order, no two with the same fold_key, at most kMaxQueryTerms
    bool all_terms = false;          // true for phrase terms: every term must match (AND); false: any (OR)
    bool cjk = false;                // the normalised query holds a code point of a CJK script

    bool operator==(const ParsedQuery&) const = default;
};

// One ranked fragment: its number `n` and the score of the strategy that ranked it (a bm25 value, lower is
// better, or the number of terms found, higher is better).
struct LexicalEntry {
    std::int64_t n = 0;
    double score = 0;

    bool operator==(const LexicalEntry&) const = default;
};

// Best first, in the order of the statement that produced it.
using LexicalRanking = std::vector<LexicalEntry>;

// The strategy lexical_ranked chooses for a parsed query on a document.
enum class LexicalStrategy : std::uint8_t {
    WordIndex,  // the FTS5 word index with weighted bm25
    Trigram,    // the FTS5 trigram index, for CJK queries whose terms are all 3 code points or longer
    Substring,  // a scan of every fragment's text with instr, for the other CJK queries
};

// Splits a query (any bytes; ill-formed UTF-8 reads as U+FFFD) into terms. Never fails.
ParsedQuery parse_query(std::string_view query);

// The maximal runs of word characters (letters, marks, numbers) of a text, unchanged, in order.
std::vector<std::string> word_runs(std::string_view text);

// The comparison key of a term: canonical decomposition, non-spacing marks removed, full lower case.
std::string fold_key(std::string_view text);

// The FTS5 MATCH expression of a parsed query: every term in double quotes (inner double quotes doubled),
// joined by " AND " or " OR "; none when there are no terms.
std::optional<std::string> fts_expression(const ParsedQuery& query);

// A query made ready once for the search of any number of documents: its parse and its MATCH expression.
struct PreparedQuery {
    ParsedQuery parsed;
    std::optional<std::string> expression;  // fts_expression(parsed)
};

// parse_query and fts_expression of a query.
PreparedQuery prepare_query(std::string_view query);

// The strategy for a parsed query that has terms: the word index unless the query is CJK; then the trigram
// index when the document has one and every term is at least 3 code points long, else the substring scan.
LexicalStrategy lexical_strategy(const Reader& reader, const ParsedQuery& query);

// The fragments of the document that match the query, best first, at most `limit` of them. A query without
// terms gives an empty ranking without running SQL. Runs at most one statement; SQL failures are
// QorvError::Sqlite.
tl::expected<LexicalRanking, QorvError> lexical_ranked(const Reader& reader, std::string_view query,
                                                       std::uint64_t limit);
// The same for a query made ready before.
tl::expected<LexicalRanking, QorvError> lexical_ranked(const Reader& reader, const PreparedQuery& query,
                                                       std::uint64_t limit);

// (id, n) of every row of the fragments table, in no particular order; empty when the document has no
// fragments table.
tl::expected<std::vector<std::pair<std::string, std::int64_t>>, QorvError> fragment_numbers(const Reader& reader);

// The lexical-only search: the ranking of lexical_ranked turned into fragment hits with via "lexical" and the
// lexical score, in rank order (ranked numbers without a fragment row are skipped).
tl::expected<std::vector<Hit>, QorvError> lexical_search(const Reader& reader, std::string_view query,
                                                         std::uint64_t limit);
// The same for a query made ready before.
tl::expected<std::vector<Hit>, QorvError> lexical_search(const Reader& reader, const PreparedQuery& query,
                                                         std::uint64_t limit);

// A lexical hit with the fragment row it was found in.
struct FragmentHit {
    Hit hit;
    Fragment fragment;
};
// The lexical-only search with each hit's fragment as the search read it: the hits of lexical_search, in the
// same order, for callers that need the fragments too and should not read them again.
tl::expected<std::vector<FragmentHit>, QorvError> lexical_search_with_fragments(const Reader& reader,
                                                                                const PreparedQuery& query,
                                                                                std::uint64_t limit);

}  // namespace qorv
