// A row reader's prepared statement for one use: taken from the Reader's kept statements or prepared now, and
// given back when dropped.
#include "kept_statement.hpp"

#include "reader_shared.hpp"

namespace qorv {

KeptStatement::KeptStatement(Reader::Shared& shared, Node node) : shared_(&shared), node_(std::move(node)) {}

KeptStatement::KeptStatement(Reader::Shared& shared, std::string sql, Statement fresh)
    : shared_(&shared), sql_(std::move(sql)), fresh_(std::move(fresh)) {}

tl::expected<KeptStatement, QorvError> KeptStatement::take(Reader::Shared& shared, sqlite3* db, std::string sql) {
    if (auto node = shared.statements.extract(sql))
        return KeptStatement(shared, std::move(node));
    auto st = Statement::prepare(db, sql);
    if (!st)
        return tl::unexpected(st.error());
    return KeptStatement(shared, std::move(sql), std::move(*st));
}

tl::expected<KeptStatement, QorvError> KeptStatement::take(const Reader& reader, std::string sql) {
    return take(*reader.shared_, reader.connection(), std::move(sql));
}

KeptStatement::~KeptStatement() {
    if (shared_ == nullptr)
        return;
    get().reset();
    // A statement not given back (one of the same text is kept already, or the room is full) is finalized
    // with this object.
    if (node_)
        shared_->statements.insert(std::move(node_));
    else if (shared_->statements.size() < kKeptStatements && !shared_->statements.contains(sql_))
        shared_->statements.emplace(std::move(sql_), std::move(*fresh_));
}

}  // namespace qorv
