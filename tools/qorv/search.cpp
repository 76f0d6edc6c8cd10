// `qorv search`: one document searched lexically, by vector or by both, its hits printed as JSON lines.
#include "search.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "base/json.hpp"
#include "qorv/hits.hpp"
#include "qorv/legacy.hpp"
#include "qorv/reader.hpp"
#include "qorv/search_hybrid.hpp"
#include "qorv/search_lexical.hpp"
#include "qorv/search_vector.hpp"
#include "qorv/sqlite.hpp"
#include "qorv/writer.hpp"

namespace {

// The parsed command line.
struct SearchArgs {
    std::string file;
    std::string query;
    std::string mode;                  // "lexica", "semantica" or "hibrida"
    std::uint64_t limit = 30;          // hits printed at most
    std::optional<std::string> space;  // --space: the embedding space searched
    std::optional<std::string> like;   // --like: the record whose stored vector is the query vector
};

// A decimal number without sign or anything after it.
std::optional<std::uint64_t> parse_count(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// Reads the arguments; none when they do not fit the synopsis. Without --mode the search is hybrid when a
// query vector is named (--like) and lexical otherwise.
std::optional<SearchArgs> parse_args(std::span<const std::string_view> args) {
    if (args.size() < 2)
        return std::nullopt;
    SearchArgs out;
    out.file = std::string(args[0]);
    out.query = std::string(args[1]);
    std::optional<std::string> mode;
    for (std::size_t i = 2; i < args.size(); i += 2) {
        if (i + 1 >= args.size())
            return std::nullopt;
        std::string_view name = args[i];
        std::string value(args[i + 1]);
        if (name == "--mode" && !mode) {
            if (value != "lexica" && value != "semantica" && value != "hibrida")
                return std::nullopt;
            mode = std::move(value);
        } else if (name == "--limit") {
            auto limit = parse_count(value);
            if (!limit)
                return std::nullopt;
            out.limit = *limit;
        } else if (name == "--space" && !out.space) {
            out.space = std::move(value);
        } else if (name == "--like" && !out.like) {
            out.like = std::move(value);
        } else {
            return std::nullopt;
        }
    }
    // --space and --like come together, and only the vector modes use them.
    if (out.space.has_value() != out.like.has_value())
        return std::nullopt;
    out.mode = mode ? *mode : (out.like ? "hibrida" : "lexica");
    if ((out.mode == "lexica") == out.like.has_value())
        return std::nullopt;
    return out;
}

// The stored vector of record `id` in a space as a query vector: its components decoded to single precision.
// A fragment's vector is taken first, then a unit's, then a figure's.
tl::expected<std::vector<float>, qorv::QorvError> stored_query_vector(const qorv::Reader& reader,
                                                                      const std::string& space_id,
                                                                      const std::string& id) {
    auto space = reader.space(space_id);
    if (!space)
        return tl::unexpected(space.error());
    if (!*space)
        return tl::unexpected(
            qorv::QorvError(qorv::QorvError::Kind::Vector, fmt::format("unknown space `{}`", space_id)));
    auto dtype = qorv::parse_dtype((*space)->dtype);
    if (!dtype)
        return tl::unexpected(dtype.error());
    const qorv::ResolvedTable* table = reader.table(qorv::tables::vectors.logical);
    std::optional<std::pair<int, std::string>> best;  // (kind rank, bytes)
    if (table != nullptr) {
        const std::string sql = "SELECT " + reader.column_expr(qorv::tables::vectors, "target") + ", " +
                                reader.column_expr(qorv::tables::vectors, "data") + " FROM \"" + table->name +
                                "\" WHERE " + reader.column_expr(qorv::tables::vectors, "space") + " = ?1 AND " +
                                reader.column_expr(qorv::tables::vectors, "id") + " = ?2";
        auto stmt = qorv::Statement::prepare(reader.connection(), sql);
        if (!stmt)
            return tl::unexpected(stmt.error());
        if (auto b = stmt->bind_text(1, space_id); !b)
            return tl::unexpected(b.error());
        if (auto b = stmt->bind_text(2, id); !b)
            return tl::unexpected(b.error());
        auto read = qorv::for_each_row(*stmt, [&](const qorv::Statement& row) -> tl::expected<void, qorv::QorvError> {
            const std::string kind = qorv::legacy_target(row.column_bytes(0));
            const int rank = kind == "fragment" ? 0 : kind == "unit" ? 1 : kind == "figure" ? 2 : 3;
            if (rank < 3 && (!best || rank < best->first))
                best.emplace(rank, row.column_data(1));
            return {};
        });
        if (!read)
            return tl::unexpected(std::move(read.error()));
    }
    if (!best)
        return tl::unexpected(qorv::QorvError(qorv::QorvError::Kind::Vector,
                                              fmt::format("no stored vector of `{}` in space `{}`", id, space_id)));
    const std::size_t bytes = qorv::dtype_bytes(*dtype);
    const std::uint64_t dims = (*space)->dims < 0 ? 0 : static_cast<std::uint64_t>((*space)->dims);
    if (best->second.size() / bytes != dims || best->second.size() % bytes != 0)
        return tl::unexpected(qorv::QorvError(
            qorv::QorvError::Kind::Vector,
            fmt::format("vector `{}` has {} bytes, expected {}", id, best->second.size(), dims * bytes)));
    std::vector<float> out(dims);
    for (std::size_t i = 0; i < dims; ++i)
        out[i] = static_cast<float>(
            qorv::decode_component(reinterpret_cast<const unsigned char*>(best->second.data()) + i * bytes, *dtype));
    return out;
}

// Vector and hybrid modes: the hits of "semantica" (vector search over fragments) and "hibrida" (hybrid
// search) with the stored vector of record `like` in space `space` as the query vector.
tl::expected<std::vector<qorv::Hit>, qorv::QorvError> search_vector_modes(const qorv::Reader& reader,
                                                                          const SearchArgs& args) {
    auto query = stored_query_vector(reader, *args.space, *args.like);
    if (!query)
        return tl::unexpected(query.error());
    if (args.mode == "semantica")
        return qorv::vector_search(reader, *args.space, *query, qorv::Target::Fragment, args.limit);
    return qorv::hybrid_search(reader, args.query, *query, *args.space, args.limit);
}

// Writes the whole text to standard output or standard error; false when the stream refused it.
bool write_text(std::FILE* stream, std::string_view text) {
    bool ok = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    return std::fflush(stream) == 0 && ok;
}

}  // namespace

int run_search(std::span<const std::string_view> args) {
    auto parsed = parse_args(args);
    if (!parsed)
        return -1;
    auto reader = qorv::Reader::open(parsed->file);
    if (!reader) {
        write_text(stderr, reader.error().to_string() + "\n");
        return 1;
    }
    auto hits = parsed->mode == "lexica" ? qorv::lexical_search(*reader, parsed->query, parsed->limit)
                                         : search_vector_modes(*reader, *parsed);
    if (!hits) {
        write_text(stderr, hits.error().to_string() + "\n");
        return 1;
    }
    std::string out;
    for (const qorv::Hit& hit : *hits) {
        out += base::compact_json(qorv::to_json(hit));
        out += '\n';
    }
    if (!write_text(stdout, out)) {
        write_text(stderr, "qorv: cannot write to standard output\n");
        return 1;
    }
    return 0;
}
