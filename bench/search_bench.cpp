// Benchmark of search within one document, on a synthetic document made by `qorv corpus` (one f32 vector per
// fragment), all against baselines measured in the same run:
//   - lexical search against the bare FTS5 statement with bm25 on the same connection;
//   - cached vector search against the plain double loop over the same data (one thread), and on all
//     cores against the machine's all-core memory read bandwidth; results checked identical;
//   - a space over the cache budget: peak memory and results equal to the cached path;
//   - hybrid search against the lexical and vector rankings run separately.
//   bench_search [FRAGMENTS [DIMS]]   (default 300000 fragments of 768 dimensions; the document is made once
//                                      and kept beside the binary)
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_tiempo.hpp"
#include "qorv/reader.hpp"
#include "qorv/search_hybrid.hpp"
#include "qorv/search_lexical.hpp"
#include "qorv/search_vector.hpp"
#include "qorv/sqlite.hpp"

// Passed to posix_spawn in make_corpus, so the corpus tool runs with this process's environment
// unchanged.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Each timed section runs this many times and reports the median through median_seconds; the
// all-core vector sections use twice as many.
constexpr int kRepetitions = 5;
// The number of results asked of each search; the bare FTS5 statement binds it as its LIMIT, so
// both lexical sides return at most 20 rows.
constexpr std::uint64_t kLimit = 20;

// Writes to stderr and exits with status 1, so a failed step ends the run instead of printing
// figures from partial work.
[[noreturn]] void die(std::string_view message) {
    fmt::print(stderr, "bench_search: {}\n", message);
    std::exit(1);
}

using bench::median_seconds;

// Accepts only a whole unsigned decimal: a sign, trailing characters or a value over 64 bits fail
// the checks and stop the program, so "300000" gives 300000 and "300k" stops.
std::uint64_t parse_number(const char* text) {
    std::uint64_t v = 0;
    const std::string_view s(text);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size())
        die(fmt::format("not a number: {}", s));
    return v;
}

// A memory figure of /proc/self/status in bytes ("VmRSS", "VmHWM"), 0 when unreadable.
std::uint64_t status_bytes(std::string_view key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // The key must start the line and be followed at once by a colon, so a longer key that
        // shares the prefix does not match; strtoull skips the spaces and stops at " kB". For
        // example, "VmHWM:   204800 kB" gives 204800 * 1024 = 209715200 bytes.
        if (line.rfind(key, 0) == 0 && line.size() > key.size() && line[key.size()] == ':') {
            std::uint64_t kb = std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
            return kb * 1024;
        }
    }
    return 0;
}

// Resets the peak resident size to the current one; false when the kernel refuses.
bool reset_peak() {
    // The stream state after the flush tells whether the write was accepted; when it is refused,
    // the budget section labels its figure as the process-wide peak.
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// Binary megabytes, e.g. 921600000 bytes gives about 878.9.
double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// Makes the corpus document with the built tool unless it exists; returns its path.
std::string make_corpus(const std::filesystem::path& dir, std::uint64_t fragments, std::uint64_t dims) {
    // Existence is the only check, and a file that is already there is reused whatever it holds;
    // main's directory name carries both counts, so runs with other sizes do not share a document.
    const std::filesystem::path file = dir / "corpus-00001.qorv";
    if (std::filesystem::exists(file))
        return file.string();
    fmt::print("making the corpus document ({} fragments, {} dimensions) with qorv corpus...\n", fragments, dims);
    std::fflush(stdout);
    const std::string tool = QORV_TOOL_PATH;
    const std::string dir_text = dir.string();
    const std::string f = std::to_string(fragments);
    const std::string d = std::to_string(dims);
    // The argument array ends in nullptr as posix_spawn requires; the strings it points to outlive
    // the spawn call.
    std::vector<const char*> argv = {tool.c_str(), "corpus", dir_text.c_str(), "--docs", "1", "--fragments",
                                     f.c_str(),    "--dims", d.c_str(),        nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, tool.c_str(), nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) != 0)
        die("cannot run " + tool);
    int status = 0;
    // The child must exit normally with status 0 and leave the expected file; a crash, a nonzero
    // status or a file under another name all stop the benchmark.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        !std::filesystem::exists(file))
        die("qorv corpus failed");
    return file.string();
}

// Opens a reader whose vector cache is limited to budget bytes; main uses a budget above the set
// size for the cached path and a smaller one to force scoring while reading.
qorv::Reader open_reader(const std::string& path, std::uint64_t budget) {
    qorv::ReaderOptions options;
    options.vector_cache_bytes = budget;
    auto conn = qorv::open_file_connection(path, options);
    if (!conn)
        die(conn.error().to_string());
    auto reader = qorv::Reader::from_connection(std::move(conn->connection), options);
    if (!reader)
        die(reader.error().to_string());
    return std::move(*reader);
}

// All-core memory read bandwidth in bytes per second: the best of a few sums of a 1 GiB array.
double read_bandwidth(unsigned threads) {
    const std::size_t n = (std::size_t{1} << 30) / sizeof(std::uint64_t);
    std::vector<std::uint64_t> data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = i;
    std::atomic<std::uint64_t> sink{0};
    double best = 1e9;
    for (int rep = 0; rep < 5; ++rep) {
        const auto t0 = Clock::now();
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                // Slices split n as evenly as integer division allows, so each element is summed
                // exactly once: with 3 threads, thread 0 gets [0, 44739242), thread 1 gets
                // [44739242, 89478485) and thread 2 the rest.
                const std::size_t first = n * t / threads, last = n * (t + 1) / threads;
                // Four independent sums let the additions overlap rather than each one waiting on
                // the one before.
                std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
                std::size_t i = first;
                for (; i + 4 <= last; i += 4) {
                    s0 += data[i];
                    s1 += data[i + 1];
                    s2 += data[i + 2];
                    s3 += data[i + 3];
                }
                // Picks up the last one to three elements when the slice length is not a multiple
                // of 4.
                for (; i < last; ++i) s0 += data[i];
                sink += s0 + s1 + s2 + s3;
            });
        }
        for (auto& th : pool) th.join();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    // The total is compared with a constant and printed on a match, so the reads have an
    // observable use and cannot be dropped as dead code.
    if (sink.load() == 42)
        fmt::print(" ");
    // Bytes read divided by the best time, e.g. 2^30 bytes in 0.05 s is about 21.5e9 bytes per
    // second.
    return static_cast<double>(n * sizeof(std::uint64_t)) / best;
}

// The plain loop over every stored f32 vector, in double precision and index order, then every triple
// sorted: the straightforward ranking, the baseline of the vector search.
qorv::VectorRanking plain_ranking(const qorv::VectorSet& set, const std::vector<double>& q, bool normalized) {
    // Vector k starts at k * stride in set.data; its first 4 * dims bytes are read as f32 through
    // memcpy, which needs no alignment.
    const std::size_t count = set.ids.size();
    const std::size_t dims = q.size();
    double qn2 = 0;
    for (double v : q) qn2 += v * v;
    std::vector<double> sims(count);
    for (std::size_t k = 0; k < count; ++k) {
        const char* p = set.data.data() + k * set.stride;
        double dot = 0, vn2 = 0;
        for (std::size_t i = 0; i < dims; ++i) {
            float f;
            std::memcpy(&f, p + 4 * i, 4);
            const double c = f;
            dot += q[i] * c;
            vn2 += c * c;
        }
        // Normalized spaces take the dot product as the similarity; others take the cosine, with 0
        // when either norm is zero. For example, q = (1,0) and v = (3,4) give dot 3 and norms 1
        // and 5, so the cosine is 0.6.
        sims[k] = normalized ? dot : (qn2 == 0 || vn2 == 0) ? 0 : dot / (std::sqrt(vn2) * std::sqrt(qn2));
    }
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), 0);
    // Uses the library's ranks_before ordering, with key and id breaking ties, so equal scores
    // fall in the same order on both sides and the bit-exact check in same can hold.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return qorv::ranks_before(sims[a], set.keys[a], set.ids[a], sims[b], set.keys[b], set.ids[b]);
    });
    qorv::VectorRanking out;
    out.reserve(count);
    for (std::size_t k : order) out.push_back({set.ids[k], sims[k]});
    return out;
}

// Whether two rankings are equal bit for bit.
bool same(const qorv::VectorRanking& a, const qorv::VectorRanking& b) {
    // Compares ids and the raw bytes of each similarity, so 0.0 against -0.0 counts as different,
    // unlike ==.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].id != b[i].id || std::memcmp(&a[i].similarity, &b[i].similarity, sizeof(double)) != 0)
            return false;
    }
    return true;
}

// Unwraps a result or stops the program with its error text.
template <class T>
T must(tl::expected<T, qorv::QorvError> value) {
    if (!value)
        die(value.error().to_string());
    return std::move(*value);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t fragments = argc > 1 ? parse_number(argv[1]) : 300000;
    const std::uint64_t dims = argc > 2 ? parse_number(argv[2]) : 768;
    if (fragments == 0 || dims == 0 || dims > 65536)
        die("usage: bench_search [FRAGMENTS [DIMS]]");
    // The corpus sits beside the binary in a folder named by both counts, e.g.
    // "search-corpus-300000-768".
    const std::filesystem::path dir =
        std::filesystem::absolute(argv[0]).parent_path() / fmt::format("search-corpus-{}-{}", fragments, dims);
    const std::string path = make_corpus(dir, fragments, dims);
    // hardware_concurrency may report 0 when the count is unknown; the max keeps at least one
    // thread for read_bandwidth.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::string space_id = fmt::format("corpus@{}", dims);
    // Raw f32 bytes of the whole set, e.g. 300000 * 768 * 4 = 921600000. The main reader's cache
    // budget adds 64 MiB to this, so the set fits in the cache.
    const std::uint64_t set_bytes = fragments * dims * 4;
    fmt::print("document: {} ({} fragments, {} dimensions f32, {:.0f} MiB of vectors), {} cores\n", path,
               fragments, dims, mib(set_bytes), cores);

    // ---------------------------------------------------------------------------------------------------
    // Lexical search against the bare statement
    qorv::Reader reader = open_reader(path, set_bytes + (std::uint64_t{64} << 20));
    // Three queries; the third is a quoted phrase.
    for (const std::string query : {"memoria archivo", "journey", "\"piedra camino\""}) {
        // The parsed query turned into an FTS5 expression, which the bare statement binds as ?1.
        const std::string expr = *qorv::fts_expression(qorv::parse_query(query));
        qorv::LexicalRanking bare;
        // Prepared once outside the timing, so only reset, binding and stepping are measured; rows
        // are ordered by bm25 rank, then rowid.
        auto stmt = must(qorv::Statement::prepare(
            reader.connection(),
            "SELECT rowid, bm25(fragments_fts, 1.0, 0.5, 0.5, 1.0) AS r FROM fragments_fts "
            "WHERE fragments_fts MATCH ?1 ORDER BY r, rowid LIMIT ?2"));
        const double t_bare = median_seconds(kRepetitions, [&] {
            stmt.reset();
            (void)stmt.bind_text(1, expr);
            (void)stmt.bind_int64(2, static_cast<std::int64_t>(kLimit));
            bare.clear();
            while (must(stmt.step())) bare.push_back({stmt.column_int64(0), stmt.column_double(1)});
        });
        qorv::LexicalRanking ours;
        const double t_ours =
            median_seconds(kRepetitions, [&] { ours = must(qorv::lexical_ranked(reader, query, kLimit)); });
        // "same rows" compares the two whole rankings with ==.
        fmt::print("lexical  {:<20} lexical_ranked {:8.2f} ms  bare FTS5 {:8.2f} ms  ratio {:.3f}x  {}\n", query,
                   t_ours * 1e3, t_bare * 1e3, t_ours / t_bare, ours == bare ? "same rows" : "ROWS DIFFER");
    }

    // ---------------------------------------------------------------------------------------------------
    // Cached vector search against the plain loop
    const qorv::Space space = *must(reader.space(space_id));
    // The query: the stored vector of fragment f17 (any stored vector will do).
    std::vector<float> query(dims);
    {
        // Takes the raw bytes of the stored vector of f17; a missing row, or a size other than
        // dims * 4, stops the program.
        auto stmt = must(qorv::Statement::prepare(
            reader.connection(), "SELECT data FROM vectors WHERE target = 'fragment' AND id = 'f17' AND space = ?1"));
        (void)stmt.bind_text(1, space_id);
        if (!must(stmt.step()) || stmt.column_bytes(0).size() != dims * 4)
            die("no vector for f17");
        std::memcpy(query.data(), stmt.column_bytes(0).data(), dims * 4);
    }
    const std::vector<double> qd(query.begin(), query.end());
    // Timed once rather than as a median, because only the first call reads the set and fills the
    // cache; later searches find it cached.
    const auto t_miss0 = Clock::now();
    const qorv::VectorRanking full = must(qorv::vector_ranked(reader, space_id, query, qorv::Target::Fragment));
    const double t_miss = std::chrono::duration<double>(Clock::now() - t_miss0).count();
    std::shared_ptr<const qorv::VectorSet> set;
    {
        // The cached set is looked up under the cache's lock; the shared pointer keeps the set
        // usable after the lock is released.
        auto cache = reader.vector_cache().lock();
        if (cache)
            set = (*cache)->find(space_id, qorv::Target::Fragment);
    }
    if (set == nullptr)
        die("the space was not cached");
    fmt::print("vector   first search (reads and caches the set): {:.0f} ms\n", t_miss * 1e3);

    qorv::VectorRanking plain;
    const double t_plain = median_seconds(kRepetitions, [&] { plain = plain_ranking(*set, qd, space.normalized); });
    // The plain loop's full ranking against vector_ranked's, compared bit for bit.
    const bool identical = same(plain, full);
    std::vector<double> plain_scores(set->ids.size());
    double qn2 = 0;
    for (double v : qd) qn2 += v * v;
    // A scoring-only baseline: the library's dot_and_norm and similarity_of applied to each vector
    // in index order, giving scores that can be compared byte for byte with score_vectors.
    const double t_plain_score = median_seconds(kRepetitions, [&] {
        for (std::size_t k = 0; k < set->ids.size(); ++k) {
            const auto dn = qorv::dot_and_norm(qd, std::string_view(set->data).substr(k * set->stride, set->stride),
                                               qorv::Dtype::F32);
            plain_scores[k] = qorv::similarity_of(dn.dot, dn.vn2, qn2, space.normalized);
        }
    });
    std::vector<double> lanes;
    const double t_lanes1 = median_seconds(kRepetitions, [&] {
        // The trailing {1} gives the single-thread case that the printed line names.
        lanes = qorv::score_vectors(set->data, set->ids.size(), qorv::Dtype::F32, qd, space.normalized, {1});
    });
    const bool scores_identical =
        std::memcmp(lanes.data(), plain_scores.data(), lanes.size() * sizeof(double)) == 0;
    std::vector<qorv::Hit> hits1;
    const double t_search1 = median_seconds(kRepetitions, [&] {
        hits1 = must(qorv::vector_search(reader, space_id, query, qorv::Target::Fragment, kLimit, {1}));
    });
    std::vector<qorv::Hit> hits_all;
    const double t_search_all = median_seconds(kRepetitions * 2, [&] {
        hits_all = must(qorv::vector_search(reader, space_id, query, qorv::Target::Fragment, kLimit));
    });
    const double t_lanes_all = median_seconds(kRepetitions * 2, [&] {
        lanes = qorv::score_vectors(set->data, set->ids.size(), qorv::Dtype::F32, qd, space.normalized);
    });
    // Hits must number min(kLimit, ranking size), agree between one thread and all cores, and
    // carry, in order, the ids at the head of the full ranking.
    bool hits_match = hits1.size() == std::min<std::size_t>(kLimit, full.size()) && hits1 == hits_all;
    for (std::size_t i = 0; hits_match && i < hits1.size(); ++i) hits_match = hits1[i].id == full[i].id;

    fmt::print("vector   plain loop + full sort (1 thread)     {:8.1f} ms\n", t_plain * 1e3);
    // The speed-up is the plain time over the one-thread search time; bench::aim is given whether
    // it reaches 2.5.
    fmt::print("vector   vector_search limit {} (1 thread)     {:8.1f} ms  speed-up {:.2f}x  (aim >= 2.5x: {})\n",
               kLimit, t_search1 * 1e3, t_plain / t_search1, bench::aim(t_plain / t_search1 >= 2.5));
    fmt::print("vector   scoring only: plain loop {:.1f} ms, lanes 1 thread {:.1f} ms  speed-up {:.2f}x\n",
               t_plain_score * 1e3, t_lanes1 * 1e3, t_plain_score / t_lanes1);
    fmt::print("vector   results: full ranking {} to the plain loop's, scores {}, hits {}\n",
               identical ? "identical" : "DIFFERENT", scores_identical ? "identical" : "DIFFERENT",
               hits_match ? "consistent" : "DIFFERENT");

    const double bandwidth = read_bandwidth(cores);
    // Vector bytes over the all-core time, e.g. 921.6e6 bytes in 0.1 s is 9.2 GB/s, set against
    // the measured bandwidth.
    const double search_bw = static_cast<double>(set->data.size()) / t_search_all;
    const double lanes_bw = static_cast<double>(set->data.size()) / t_lanes_all;
    fmt::print("memory   all-core read bandwidth (sum of 1 GiB, {} threads): {:.1f} GB/s\n", cores, bandwidth / 1e9);
    fmt::print(
        "vector   vector_search all cores {:8.1f} ms = {:.1f} GB/s of vectors, {:.2f} of bandwidth (aim >= 0.5: {})\n",
        t_search_all * 1e3, search_bw / 1e9, search_bw / bandwidth, bench::aim(search_bw / bandwidth >= 0.5));
    fmt::print("vector   scoring only, all cores {:8.1f} ms = {:.1f} GB/s, {:.2f} of bandwidth\n", t_lanes_all * 1e3,
               lanes_bw / 1e9, lanes_bw / bandwidth);

    // ---------------------------------------------------------------------------------------------------
    // A space over the cache budget: scored while read, in bounded memory
    {
        // A quarter of the set, capped at 64 MiB: 921600000 / 4 exceeds 67108864, so the cap
        // applies, while 10000 fragments of 768 dimensions give 7680000.
        const std::uint64_t budget = std::min<std::uint64_t>(set_bytes / 4, std::uint64_t{64} << 20);
        qorv::Reader small = open_reader(path, budget);
        // Reset right before the search, so VmHWM afterwards less rss0 is the growth caused by
        // this search alone.
        const bool reset = reset_peak();
        const std::uint64_t rss0 = status_bytes("VmRSS");
        qorv::VectorRanking best;
        const auto t0 = Clock::now();
        best = must(qorv::vector_best(small, space_id, query, qorv::Target::Fragment, kLimit));
        const double t_stream = std::chrono::duration<double>(Clock::now() - t0).count();
        const std::uint64_t hwm = status_bytes("VmHWM");
        const qorv::VectorRanking all_small = must(qorv::vector_ranked(small, space_id, query, qorv::Target::Fragment));
        std::uint64_t cached_bytes = 0;
        if (auto cache = small.vector_cache().lock())
            cached_bytes = (*cache)->cached_bytes();
        // The small reader's full ranking must match the cached one bit for bit, and vector_best's
        // result must match the same-length head of it.
        const bool equal = same(all_small, full) && same(best, qorv::VectorRanking(full.begin(), full.begin() +
                                                                     static_cast<std::ptrdiff_t>(best.size())));
        fmt::print("budget   set {:.0f} MiB, budget {:.0f} MiB: search {:.0f} ms, peak memory growth {:.0f} MiB{} "
                   "(resident before {:.0f} MiB), cached {} bytes, results {}\n",
                   mib(set_bytes), mib(budget), t_stream * 1e3, mib(hwm > rss0 ? hwm - rss0 : 0),
                   reset ? "" : " (peak not resettable: figure is the process peak)", mib(rss0), cached_bytes,
                   equal ? "equal to the cached path" : "DIFFERENT");
    }

    // ---------------------------------------------------------------------------------------------------
    // Hybrid search against the two rankings run separately
    for (const std::string text : {"memoria archivo", "journey"}) {
        // Each part fetches at least 50 candidates, which is 50 when kLimit is 20.
        const std::uint64_t pool = std::max<std::uint64_t>(kLimit, 50);
        // The baseline runs the lexical and vector rankings one after the other with that pool
        // size.
        const double t_parts = median_seconds(kRepetitions, [&] {
            (void)must(qorv::lexical_ranked(reader, text, pool));
            (void)must(qorv::vector_best(reader, space_id, query, qorv::Target::Fragment, pool));
        });
        std::vector<qorv::Hit> hybrid;
        const double t_hybrid = median_seconds(
            kRepetitions, [&] { hybrid = must(qorv::hybrid_search(reader, text, query, space_id, kLimit)); });
        fmt::print("hybrid   {:<20} hybrid_search {:8.2f} ms  lexical + vector {:8.2f} ms  ratio {:.3f}x ({} hits)\n",
                   text, t_hybrid * 1e3, t_parts * 1e3, t_hybrid / t_parts, hybrid.size());
    }
    return bench::aims_exit_code();
}
