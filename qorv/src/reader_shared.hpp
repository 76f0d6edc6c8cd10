// The part of a Reader that must stay put while the Reader value moves: the one-time blob-key set, the
// fragment-number map, the vector cache, the kept blob handles and the row readers' prepared statements.
// Private to the library's sources.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/guarded.hpp"
#include "blob_handles.hpp"
#include "qorv/reader.hpp"
#include "qorv/vectors.hpp"

namespace qorv {

struct Reader::Shared {
    std::once_flag blob_keys_once;
    std::set<std::string> blob_keys;
    base::Guarded<VectorCache> vector_cache;
    // The fragment-number map, set once it has been read whole (a failed read leaves it null).
    std::mutex fragment_map_mutex;
    std::shared_ptr<const std::unordered_map<std::string, std::int64_t>> fragment_map;
    // Prepared statements of the row readers on this Reader's connection, by their text, each waiting for
    // its next use (a statement in use is taken out, so two users never share one). At most
    // kKeptStatements; the Reader drops them before it closes the connection.
    std::mutex statements_mutex;
    std::unordered_map<std::string, Statement> statements;
    // Incremental-read handles of blobs, closed with this part, before the Reader's connection.
    KeptBlobHandles blob_handles;
};

inline constexpr std::size_t kKeptStatements = 16;

// A statement for one use, taken from a Reader's prepared statements or prepared now. When dropped it is
// reset (its read ends, its bindings are cleared) and given back for the next use of the same text, unless
// the Reader already keeps one of that text or keeps as many as it may.
class KeptStatement {
public:
    // The statement of `sql` on the Reader's connection; a failure to prepare is the connection's error.
    static tl::expected<KeptStatement, QorvError> take(Reader::Shared& shared, sqlite3* db, std::string sql);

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
    using Node = std::unordered_map<std::string, Statement>::node_type;
    KeptStatement(Reader::Shared& shared, Node node) : shared_(&shared), node_(std::move(node)) {}
    KeptStatement(Reader::Shared& shared, std::string sql, Statement fresh)
        : shared_(&shared), sql_(std::move(sql)), fresh_(std::move(fresh)) {}

    Reader::Shared* shared_;  // null once moved from
    Node node_;               // a kept statement, with its text as the key
    std::string sql_;         // the text of a statement prepared now
    std::optional<Statement> fresh_;
};

}  // namespace qorv
