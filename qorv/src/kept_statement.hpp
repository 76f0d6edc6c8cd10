// A row reader's prepared statement, taken for one use from those a Reader keeps and given back after it.
// Private to the library's sources.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <tl/expected.hpp>

#include "qorv/error.hpp"
#include "qorv/reader.hpp"
#include "qorv/sqlite.hpp"

namespace qorv {

// Prepared statements of one connection by their text, each waiting for its next use.
using KeptStatements = std::unordered_map<std::string, Statement>;

// How many statements a Reader keeps at most.
inline constexpr std::size_t kKeptStatements = 16;

// A statement for one use, taken from a Reader's prepared statements or prepared now. When dropped it is
// reset (its read ends, its bindings are cleared) and given back for the next use of the same text, unless
// the Reader already keeps one of that text or keeps as many as it may. A statement in use is taken out, so
// a read nested in another (on the same thread) never shares one. Used under the Reader's contract: one
// thread at a time (the row reader that takes one checks it in builds with assertions).
class KeptStatement {
public:
    // The statement of `sql` on the Reader's connection; a failure to prepare is the connection's error.
    static tl::expected<KeptStatement, QorvError> take(Reader::Shared& shared, sqlite3* db, std::string sql);
    // The same on the Reader's own connection, for the library's searches.
    static tl::expected<KeptStatement, QorvError> take(const Reader& reader, std::string sql);

    KeptStatement(KeptStatement&& other) noexcept
        : shared_(std::exchange(other.shared_, nullptr)),
          node_(std::move(other.node_)),
          sql_(std::move(other.sql_)),
          fresh_(std::move(other.fresh_)) {}
    KeptStatement& operator=(KeptStatement&&) = delete;
    KeptStatement(const KeptStatement&) = delete;
    ~KeptStatement();

    Statement& get() { return node_ ? node_.mapped() : *fresh_; }

private:
    using Node = KeptStatements::node_type;
    KeptStatement(Reader::Shared& shared, Node node);
    KeptStatement(Reader::Shared& shared, std::string sql, Statement fresh);

    Reader::Shared* shared_;  // null once moved from
    Node node_;               // a kept statement, with its text as the key
    std::string sql_;         // the text of a statement prepared now
    std::optional<Statement> fresh_;
};

}  // namespace qorv
