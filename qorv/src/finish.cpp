// Finishing a writer's document: the meta table with the format's default keys, the full-text indexes, the
// optional seal, compaction, the file image, and the durable save to a path.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include <unistd.h>

#include <sqlite3.h>

#include "base/durable_file.hpp"
#include "base/text.hpp"
#include "qorv/dump.hpp"
#include "qorv/seal.hpp"
#include "qorv/writer.hpp"
#include "save_vfs.hpp"

namespace qorv {

namespace {

// The single integer of a count query.
tl::expected<std::int64_t, QorvError> count(sqlite3* db, std::string_view sql) {
    auto stmt = Statement::prepare(db, sql);
    if (!stmt)
        return tl::unexpected(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row)
        return tl::unexpected(std::move(row.error()));
    return *row ? stmt->column_int64(0) : 0;
}

// The id of the first document row, or none (a failing query counts as none).
std::optional<std::string> first_document_id(sqlite3* db) {
    auto stmt = Statement::prepare(db, "SELECT id FROM documents LIMIT 1");
    if (!stmt)
        return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row)
        return std::nullopt;
    auto id = stmt->column_utf8(0);
    if (!id)
        return std::nullopt;
    return std::move(*id);
}

}  // namespace

// Fills the default keys into the map (each only when missing) and rewrites table qorv_meta from it.
tl::expected<void, QorvError> Writer::write_meta() {
    sqlite3* db = conn_.get();
    std::optional<std::string> candidate = first_document_id(db);
    if (!meta_.contains("qorv_version"))
        meta_["qorv_version"] = "5.0";
    if (!meta_.contains("profile")) {
        std::string profile = "core";
        auto vectors = count(db, "SELECT count(*) FROM vectors");
        if (!vectors)
            return tl::unexpected(std::move(vectors.error()));
        if (*vectors > 0)
            profile += " semantic";
        auto timed = count(db,
                           "SELECT count(*) FROM units WHERE json_valid(anchor) AND "
                           "json_extract(anchor, '$.type') = 'time'");
        if (!timed)
            return tl::unexpected(std::move(timed.error()));
        if (*timed > 0)
            profile += " media";
        meta_["profile"] = std::move(profile);
    }
    if (!meta_.contains("created"))
        meta_["created"] = now_timestamp();
    if (!meta_.contains("generator"))
        meta_["generator"] = std::string(kGenerator);
    if (candidate && !meta_.contains("document_id"))
        meta_["document_id"] = std::move(*candidate);

    if (auto r = exec(db, "DELETE FROM qorv_meta"); !r)
        return r;
    for (const auto& [key, value] : meta_) {
        auto stmt = Statement::prepare(db, "INSERT INTO qorv_meta (key, value) VALUES (?1, ?2)");
        if (!stmt)
            return tl::unexpected(std::move(stmt.error()));
        if (auto b = stmt->bind_text(1, key); !b)
            return b;
        if (auto b = stmt->bind_text(2, value); !b)
            return b;
        if (auto done = stmt->step(); !done)
            return tl::unexpected(std::move(done.error()));
    }
    return {};
}

// Steps 1 to 8 of sealing: the seal keys written into the meta map from the content hash of the image.
tl::expected<void, QorvError> Writer::seal_step(Seal& seal) {
    meta_.erase("content_sha256");
    meta_.erase("signature");
    meta_.erase("signer");
    const auto* sign = std::get_if<Seal::Sign>(&seal.kind);
    if (sign != nullptr)
        meta_["signer"] = signer_id(sign->key);
    if (auto r = write_meta(); !r)
        return r;
    // The hash is computed over the streamed dump of the writer's own database, read in place through the
    // same checks a reader of the file makes: no image of the document is made for it.
    std::string hash;
    {
        ReaderOptions options;
        options.ignore_required_extensions = true;
        auto reader = Reader::from_connection(Connection::borrowed(conn_.get()), options);
        if (!reader)
            return tl::unexpected(std::move(reader.error()));
        auto computed = document_content_hash(*reader);
        if (!computed)
            return tl::unexpected(std::move(computed.error()));
        hash = std::move(*computed);
    }
    meta_["content_sha256"] = hash;
    if (sign != nullptr)
        meta_["signature"] = sign_hash(sign->key, hash);
    return write_meta();
}

// Meta, full-text indexes, trigram table per the flag, seal.
tl::expected<void, QorvError> Writer::complete() {
    sqlite3* db = conn_.get();
    if (auto r = commit_batch(); !r)
        return r;
    if (auto r = write_meta(); !r)
        return tl::unexpected(std::move(r.error()));
    if (auto r = exec(db, "INSERT INTO fragments_fts(fragments_fts) VALUES('rebuild')"); !r)
        return tl::unexpected(std::move(r.error()));
    auto trigram_tables = count(db, "SELECT count(*) FROM sqlite_master WHERE name = 'fragments_fts_trigram'");
    if (!trigram_tables)
        return tl::unexpected(std::move(trigram_tables.error()));
    const bool has_trigram = *trigram_tables > 0;
    if (trigram_) {
        if (!has_trigram) {
            auto r = exec(db,
                          "CREATE VIRTUAL TABLE fragments_fts_trigram USING fts5(text, content='fragments', "
                          "content_rowid='n', tokenize='trigram')");
            if (!r)
                return tl::unexpected(std::move(r.error()));
        }
        if (auto r = exec(db, "INSERT INTO fragments_fts_trigram(fragments_fts_trigram) VALUES('rebuild')"); !r)
            return tl::unexpected(std::move(r.error()));
    } else if (has_trigram) {
        if (auto r = exec(db, "DROP TABLE fragments_fts_trigram"); !r)
            return tl::unexpected(std::move(r.error()));
    }

    // The writer holds no seal while it is applied; a failure drops it (its key cleared with it).
    if (std::optional<Seal> seal = std::exchange(seal_, std::nullopt)) {
        if (auto r = seal_step(*seal); !r)
            return tl::unexpected(std::move(r.error()));
        seal_ = std::move(seal);
    }
    return {};
}

// Completed, compacted, and taken as an image.
tl::expected<std::string, QorvError> Writer::finish() {
    if (auto r = complete(); !r)
        return tl::unexpected(std::move(r.error()));
    if (auto r = exec(conn_.get(), "VACUUM"); !r)
        return tl::unexpected(std::move(r.error()));
    return to_bytes();
}

// A copy of the database image with the rollback-journal format declared.
tl::expected<std::string, QorvError> Writer::to_bytes() {
    sqlite3* db = conn_.get();
    if (auto r = commit_batch(); !r)
        return tl::unexpected(std::move(r.error()));
    sqlite3_int64 size = 0;
    unsigned char* data = sqlite3_serialize(db, "main", &size, 0);
    if (data == nullptr)
        return tl::unexpected(QorvError::sqlite(db, SQLITE_NOMEM));
    std::string image(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    sqlite3_free(data);
    // Declare the rollback-journal format so no reader looks for a write-ahead log beside the file.
    if (image.size() > 19) {
        image[18] = 1;
        image[19] = 1;
    }
    return image;
}

// The target with its file name's extension replaced by "qorv.tmp".
std::string temporary_path(std::string_view target) {
    const std::size_t slash = target.rfind('/');
    const std::size_t name_at = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view name = target.substr(name_at);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::string(target) + ".qorv.tmp";
    return std::string(target.substr(0, name_at + dot + 1)) + "qorv.tmp";
}

// The error of a save whose temporary could not be held or written.
QorvError save_error(const base::FileError& error, const std::string& path, const std::string& temporary) {
    if (error.step == "lock")
        return QorvError::io(fmt::format("another save to {} is in progress", base::lossy_utf8(path)));
    if (error.step == "input")
        return QorvError::io(fmt::format("the output's temporary file is the input: {}", base::lossy_utf8(temporary)));
    return QorvError::io_errno(error.err);
}

// Has SQLite write the compacted database into the held temporary through its name, checks the name still
// leads to it, and declares the rollback-journal format in its header.
tl::expected<void, QorvError> Writer::write_into(const base::SaveTemporary& held, const std::string& path) {
    const std::string& temporary = held.path();
    // SQLite opens files by name: an absolute one, which it never reads as a URI.
    std::error_code ec;
    const std::string absolute = std::filesystem::absolute(temporary, ec).string();
    if (ec)
        return tl::unexpected(QorvError::io_errno(ec.value()));
    auto vacuum = Statement::prepare(conn_.get(), "VACUUM INTO ?1");
    if (!vacuum)
        return tl::unexpected(std::move(vacuum.error()));
    if (auto b = vacuum->bind_text(1, absolute); !b)
        return b;
    if (auto done = vacuum->step(); !done)
        return tl::unexpected(std::move(done.error()));
    // The name must still lead to the file this save holds, which SQLite has just filled through it.
    if (auto named = held.check_name(); !named)
        return tl::unexpected(save_error(named.error(), path, temporary));

    // Declare the rollback-journal format so no reader looks for a write-ahead log beside the file.
    unsigned char versions[2] = {0, 0};
    if (::pread(held.fd(), versions, 2, 18) != 2)
        return tl::unexpected(QorvError::io("the saved database has no complete header"));
    if (versions[0] != 1 || versions[1] != 1) {
        const unsigned char rollback[2] = {1, 1};
        if (::pwrite(held.fd(), rollback, 2, 18) != 2)
            return tl::unexpected(QorvError::io_errno(errno));
    }
    return {};
}

tl::expected<void, QorvError> Writer::save_to(const base::SaveTemporary& held, const CompanionHook& companion) {
    if (auto r = complete(); !r)
        return r;
    const CompanionHookScope scope(&companion);
    if (auto written = write_into(held, held.path()); !written)
        return written;
    if (::fsync(held.fd()) != 0)
        return tl::unexpected(QorvError::io_errno(errno));
    return {};
}

// Completes the document, then has SQLite write the compacted database into the held temporary, declares
// the rollback-journal format in its header and renames it over the target. Nothing is written when
// completing fails; a temporary this save held is removed on failure.
tl::expected<void, QorvError> Writer::save(const std::string& path) {
    if (auto r = complete(); !r)
        return r;
    const std::string temporary = temporary_path(path);
    // Two saves to one target never share the temporary: the second one fails here, before it writes.
    auto held = base::SaveTemporary::open(temporary, source_file_);
    if (!held)
        return tl::unexpected(save_error(held.error(), path, temporary));

    if (auto written = write_into(*held, path); !written)
        return written;
    if (auto placed = held->commit(path); !placed)
        return tl::unexpected(save_error(placed.error(), path, temporary));
    return {};
}

}  // namespace qorv
