// The format library at full size: a gzip image just over 2 GiB (a small document followed by zeros) opens
// and validates, and an image costs its size in memory once. Release tree only: under the
// sanitizers the same work takes minutes.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "qorv/validate.hpp"
#include "qorv/writer.hpp"
#include "testkit/testkit.hpp"

namespace {

using qorv::Json;

constexpr std::size_t kChunk = std::size_t{1} << 20;
// Zero chunks after the document: the image ends just over 2 GiB.
constexpr std::uint64_t kChunks = 2049;

// Raw deflate output of `input` followed by `flush`.
std::string deflate_piece(z_stream& zs, std::string_view input, int flush) {
    std::string out;
    std::vector<char> buffer(kChunk);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    zs.avail_in = static_cast<uInt>(input.size());
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
        zs.avail_out = static_cast<uInt>(buffer.size());
        deflate(&zs, flush);
        out.append(buffer.data(), buffer.size() - zs.avail_out);
    } while (zs.avail_out == 0);
    return out;
}

void put_le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Writes a gzip file of `head` followed by kChunks MiB of zeros, a few MiB in all. After a full flush a
// chunk of zeros compresses to the same bytes every time, so it is deflated once and written kChunks times;
// the trailer's CRC-32 is combined from the pieces'. Returns the inflated size.
std::uint64_t write_padded_gzip(const std::string& path, std::string_view head) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_RLE), Z_OK);
    const std::string zeros(kChunk, '\0');
    const std::string head_block = deflate_piece(zs, head, Z_FULL_FLUSH);
    const std::string zero_block = deflate_piece(zs, zeros, Z_FULL_FLUSH);
    EXPECT_EQ(deflate_piece(zs, zeros, Z_FULL_FLUSH), zero_block);  // what the repetition relies on
    const std::string last_block = deflate_piece(zs, {}, Z_FINISH);
    deflateEnd(&zs);

    const auto zero_crc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(kChunk));
    auto crc = crc32(0, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size()));
    std::ofstream out(path, std::ios::binary);
    out << std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) << head_block;
    for (std::uint64_t i = 0; i < kChunks; ++i) {
        out << zero_block;
        crc = crc32_combine(crc, zero_crc, static_cast<z_off_t>(kChunk));
    }
    const std::uint64_t size = head.size() + kChunks * kChunk;
    std::string trailer;
    put_le32(trailer, static_cast<std::uint32_t>(crc));
    put_le32(trailer, static_cast<std::uint32_t>(size & 0xffffffffu));
    out << last_block << trailer;
    EXPECT_TRUE(out.good());
    return size;
}

// The process's peak resident memory in bytes (VmHWM).
std::uint64_t peak_memory() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// A small valid document: a document row, a unit and two fragments.
std::string small_document() {
    auto w = qorv::Writer::create();
    EXPECT_TRUE(w);
    qorv::Document d = testkit::document_record("d", "aa", Json::object({{"type", "book"}, {"title", "T"}}));
    d.unit_count = 1;
    EXPECT_TRUE(w->set_document(d));
    qorv::Unit u;
    u.id = "u1";
    u.document = "d";
    u.ord = 1;
    u.anchor = Json::object({{"type", "page"}, {"physical", 1}, {"printed", nullptr}});
    u.text = "Las lenguas romances";
    u.reader = "ocr";
    EXPECT_TRUE(w->add_unit(u));
    for (std::int64_t n : {1, 2}) {
        qorv::Fragment f;
        f.n = n;
        f.id = "f" + std::to_string(n);
        f.document = "d";
        f.unit = "u1";
        f.ord = n;
        f.text = n == 1 ? "Las lenguas" : "romances";
        f.anchor = Json::object({{"type", "page"}, {"physical", 1}, {"printed", nullptr}});
        EXPECT_TRUE(w->add_fragment(f));
    }
    auto image = w->finish();
    EXPECT_TRUE(image) << image.error().to_string();
    return image ? *image : std::string();
}

TEST(LargeImage, GzipImageBeyondTwoGibOpensAndValidates) {
#if defined(VASMIR_ASAN)
    GTEST_SKIP() << "release tree only";
#endif
    testkit::TempDir dir;
    const std::string path = dir.file("large.qorv");
    const std::uint64_t image_size = write_padded_gzip(path, small_document());
    ASSERT_GT(image_size, std::uint64_t{1} << 31);

    // Validation opens the image, runs the full-text check on a private copy and reads every record.
    const qorv::ValidationReport report = qorv::validate_file(path);
    EXPECT_TRUE(report.valid) << qorv::to_json(report).dump();
    ASSERT_EQ(report.warnings.size(), 1u) << qorv::to_json(report).dump();
    EXPECT_EQ(report.warnings[0].code, "E003");

    // The image is held once: well under two images' worth at the peak.
    const std::uint64_t peak = peak_memory();
    std::printf("peak resident memory %.2f GiB for an image of %.2f GiB\n", static_cast<double>(peak) / (1 << 30),
                static_cast<double>(image_size) / (1 << 30));
    EXPECT_LT(peak, image_size + image_size / 2);
}

}  // namespace
