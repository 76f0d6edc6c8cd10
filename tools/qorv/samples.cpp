// The `samples` subcommand: builds a small library of sample documents with the format library's writer
// (book, slides, audio, sealed book, gzip-wrapped book) plus a legacy 4.x file from SQL, and reads each back.
#include "samples.hpp"

#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "qorv/legacy.hpp"
#include "qorv/reader.hpp"
#include "qorv/records.hpp"
#include "qorv/seal.hpp"
#include "qorv/space.hpp"
#include "qorv/writer.hpp"

namespace {

using base::Json;
using Status = tl::expected<void, std::string>;

constexpr std::string_view kStamp = "2026-01-15T10:00:00Z";
constexpr std::uint32_t kDims = 8;

std::string message(const qorv::QorvError& e) {
    return e.to_string();
}

// The number of code points in a UTF-8 text.
std::int64_t code_points(std::string_view text) {
    // Counts one for each call to base::next_code_point, which moves `pos` forward. The loop ends
    // when `pos` reaches the end of the text, so an empty text gives 0.
    std::int64_t n = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        base::next_code_point(text, pos);
        ++n;
    }
    return n;
}

// A deterministic unit vector for a text: components from a seeded FNV-1a hash stepped by xorshift.
std::vector<float> hash_vector(std::string_view text) {
    // FNV-1a over the bytes: the offset basis XORed with a fixed seed, then for each byte an XOR
    // with the byte followed by a multiply by the FNV prime. Equal texts always give equal
    // vectors.
    std::uint64_t h = 0xcbf29ce484222325ULL ^ 0x5eedULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    // The vector length must equal the dimension count the book's space is made with in
    // build_book, since both use kDims.
    std::vector<float> v(kDims);
    double norm = 0;
    for (float& x : v) {
        // Xorshift with shifts 13, 7 and 17 moves the hash on once per component, so each
        // component gets a different value from the same start.
        h ^= h << 13;
        h ^= h >> 7;
        h ^= h << 17;
        // h % 20001 lies in 0..20000, so the component lies in [-1, 1] in steps of 0.0001. For
        // example, a remainder of 15000 gives 1.5 - 1.0 = 0.5.
        x = static_cast<float>(static_cast<double>(h % 20001) / 10000.0 - 1.0);
        norm += static_cast<double>(x) * x;
    }
    // Dividing each component by the Euclidean length makes the vector's length 1.
    norm = std::sqrt(norm);
    for (float& x : v)
        x = static_cast<float>(x / norm);
    return v;
}

// Writes most significant byte first, as PNG needs for chunk lengths, image sizes and CRCs.
void put_u32be(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((v >> shift) & 0xff));
}
// Writes the low `bytes` bytes, least significant first, as WAV headers need. For example,
// put_le(out, 16, 2) appends 0x10 then 0x00.
void put_le(std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A small 8-bit grey-scale PNG of `width` x `height` pixels, rows of `pixels` top to bottom.
std::string grey_png(std::uint32_t width, std::uint32_t height, std::string_view pixels) {
    // `pixels` must hold at least width * height bytes, one per pixel, row after row.
    std::string raw;
    for (std::uint32_t y = 0; y < height; ++y) {
        // PNG scanlines each begin with a filter-type byte, and 0 leaves the row's bytes as they
        // are.
        raw.push_back('\0');  // filter: none
        raw.append(pixels.substr(static_cast<std::size_t>(y) * width, width));
    }
    // compressBound gives the largest size zlib's compress can produce. The buffer is made that
    // big, then cut down to the size compress reports back.
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    packed.resize(packed_size);

    // The fixed eight-byte PNG signature comes first, and every chunk follows it.
    std::string png("\x89PNG\r\n\x1a\n", 8);
    // Each chunk is laid out as its data length, then its type, then its data, then a CRC-32. The
    // CRC covers the type and data but not the length, which is why `body` joins those two before
    // the checksum.
    auto chunk = [&](std::string_view type, std::string_view data) {
        put_u32be(png, static_cast<std::uint32_t>(data.size()));
        std::string body(type);
        body += data;
        png += body;
        put_u32be(png, static_cast<std::uint32_t>(
                           crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
    };
    // IHDR holds width, then height, as 32-bit big-endian values, followed by the five one-byte
    // fields below.
    std::string ihdr;
    put_u32be(ihdr, width);
    put_u32be(ihdr, height);
    ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, deflate, no filter set, no interlace
    chunk("IHDR", ihdr);
    chunk("IDAT", packed);
    chunk("IEND", "");
    return png;
}

// A small grey-scale PNG of a page: light paper, dark lines of "text" whose layout depends on `seed`.
std::string page_png(std::uint32_t seed) {
    // Pages are 24 x 32 pixels, one grey byte per pixel.
    constexpr std::uint32_t width = 24, height = 32;
    std::string pixels;
    for (std::uint32_t y = 0; y < height; ++y) {
        // Text lines fall on every third row from 6 through 27, that is rows 6, 9, …, 27. This
        // leaves a four-row margin at the top and bottom.
        const bool line = y >= 4 && y < height - 4 && y % 3 == 0;
        // Line ends vary between x = 15 and x = 21. For example, seed 1 on row 6 gives (5 + 6) % 7
        // = 4, so line_end is 17 and the dark run covers x 3..16.
        const std::uint32_t line_end = width - 3 - (seed * 5 + y) % 7;
        for (std::uint32_t x = 0; x < width; ++x)
            pixels.push_back(static_cast<char>(line && x >= 3 && x < line_end ? 0x30 : 0xf0));
    }
    return grey_png(width, height, pixels);
}

// A small grey-scale PNG of a slide (4:3, 128 x 96 pixels drawn on a grid of 4-pixel cells): a dark title
// band, then bullet lines whose number and lengths depend on `seed`.
std::string slide_png(std::uint32_t seed) {
    // The layout works in 4 x 4 pixel cells on a 32 x 24 grid, which gives a 128 x 96 image.
    constexpr std::uint32_t cell = 4, columns = 32, rows = 24;
    // The bullet count is 2, 3 or 4. For example, seed 1 gives 3 bullets.
    const std::uint32_t bullets = 2 + seed % 3;
    std::string pixels;
    for (std::uint32_t y = 0; y < rows * cell; ++y) {
        const std::uint32_t row = y / cell;
        const bool title = row >= 2 && row < 6;
        // Bullets sit on cell rows 9, 13, 17 and 21, with indices 0 to 3. Any other row is given
        // the index `bullets`, which the shading test below treats as "no bullet".
        const std::uint32_t bullet = row >= 9 && (row - 9) % 4 == 0 ? (row - 9) / 4 : bullets;
        // For example, seed 1 with bullet 0 gives (2 + 0) % 9 = 2, so line_end is 28 - 2 = 26
        // cells.
        const std::uint32_t line_end = columns - 4 - (seed * 2 + bullet * 5) % 9;
        for (std::uint32_t x = 0; x < columns * cell; ++x) {
            const std::uint32_t column = x / cell;
            // Paper is the default shade. The title band over cell rows 2..5 wins over bullet
            // shading. Each bullet row draws a dot at column 3 and a line from column 6 up to
            // line_end.
            char shade = static_cast<char>(0xfa);
            if (title && column >= 2 && column < columns - 2)
                shade = static_cast<char>(0x40);
            else if (bullet < bullets && (column == 3 || (column >= 6 && column < line_end)))
                shade = static_cast<char>(0x60);
            pixels.push_back(shade);
        }
    }
    return grey_png(columns * cell, rows * cell, pixels);
}

// A WAV file of a 440 Hz tone, 8 kHz mono 16-bit, `ms` milliseconds, faded in and out.
std::string tone_wav(std::uint32_t ms) {
    // At 8000 samples a second and 2 bytes a sample, each second of sound adds 16000 data bytes.
    constexpr std::uint32_t rate = 8000;
    // For example, ms = 6000 gives 8000 * 6000 / 1000 = 48000 samples.
    const std::uint32_t samples = rate * ms / 1000;
    std::string wav = "RIFF";
    // The RIFF size counts everything after this field: the 36 header bytes that remain plus the
    // sample data.
    put_le(wav, 36 + samples * 2, 4);
    wav += "WAVEfmt ";
    put_le(wav, 16, 4);
    put_le(wav, 1, 2);  // PCM
    put_le(wav, 1, 2);  // mono
    put_le(wav, rate, 4);
    // Byte rate = sample rate × block align = 8000 × 2.
    put_le(wav, rate * 2, 4);  // bytes per second
    put_le(wav, 2, 2);         // block align
    put_le(wav, 16, 2);        // bits per sample
    wav += "data";
    put_le(wav, samples * 2, 4);
    for (std::uint32_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / rate;
        // The gain rises linearly over the first 400 samples (50 ms at this rate) and falls over
        // the last 400. Between them it stays at 1, which avoids clicks at the ends.
        const double edge = std::min(1.0, std::min(i, samples - i) / 400.0);
        // A peak of 8000 stays well inside the int16 range.
        const auto s =
            static_cast<std::int16_t>(std::lround(8000.0 * edge * std::sin(2 * std::numbers::pi * 440.0 * t)));
        // Casting to uint16 keeps the two's-complement bit pattern, so negative samples are
        // written correctly as little-endian 16-bit values.
        put_le(wav, static_cast<std::uint16_t>(s), 2);
    }
    return wav;
}

// The bytes gzip-wrapped (gzip header and trailer).
std::optional<std::string> gzip(std::string_view bytes) {
    z_stream zs{};
    // Window bits of 15 + 16 ask zlib for a gzip header and trailer rather than a zlib wrapper.
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    // The whole input is compressed in one deflate call with Z_FINISH, so the output buffer is
    // sized up front. That size is deflateBound plus slack for the gzip header and trailer.
    std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // Z_STREAM_END means all input was consumed and the stream was finished within the buffer. Any
    // other code makes the function return nothing.
    const int rc = deflate(&zs, Z_FINISH);
    // The buffer is cut to the bytes actually produced before deflateEnd releases the stream.
    // Cleanup happens on both the success path and the failure path.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END)
        return std::nullopt;
    return out;
}

// Returns nothing if the file cannot be opened or a read error occurs. An empty file gives an
// empty string.
std::optional<std::string> read_bytes(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return std::nullopt;
    std::string data;
    char buf[65536];
    std::size_t n = 0;
    // The file is read in 64 KiB chunks until fread returns 0, which happens at end of file or on
    // an error.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        data.append(buf, n);
    // ferror tells a read error apart from a normal end of file after the loop.
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    if (!ok)
        return std::nullopt;
    return data;
}

// Returns false if the file cannot be opened, the write is short, or the close fails.
bool write_bytes(const std::string& path, std::string_view data) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose flushes buffered data, so its result counts toward success too.
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

// One page of the book: its printed folio (none for a blank), whether the folio was inferred, and its text.
struct Page {
    // An empty value marks a blank page. page_anchor turns that into a JSON null "printed".
    std::optional<std::string> printed;
    // When set, the page's anchor gets "source": "inferred" and its unit gets the lower OCR
    // confidence.
    bool inferred;
    // Points at static literals in kPages, so it never dangles.
    std::string_view text;
};

// Texts are written precomposed (NFC).
const std::array<Page, 7> kPages = {{
    {"i", false,
     "Prólogo. Este cuaderno reúne las notas de un viaje río abajo. Quien lo lea encontrará más preguntas que "
     "respuestas."},
    {"ii", false,
     "Agradecimientos. A la barquera Inés, que conocía cada recodo del cauce. A mi señora madre, que guardó "
     "los papeles."},
    {"1", false,
     "Capítulo primero: El río. Salimos al alba desde el muelle de Alcañiz. El agua bajaba turbia después de "
     "las lluvias de otoño."},
    {"2", false,
     "A media mañana vimos las garzas sobre los juncos. Inés dijo que el año anterior el cauce había cambiado "
     "de orilla. Anoté la posición del molino en ruinas."},
    {"3", true,
     "Por la tarde llegamos a la aldea de Valdeón. Nos ofrecieron pan, queso y un vino áspero. Dormimos en el "
     "pajar, junto a los fardos de lúpulo."},
    {"4", false,
     "Appendix: a note in English. These pages were transcribed from a water-stained notebook. Some words "
     "could not be read and were left out."},
    {std::nullopt, false,
     "Colophon. Printed in a small run for friends of the river. Set in a plain typeface on rag paper."},
}};

// Splits a text into sentences at ". ", giving each as [start, end) in code points and its text.
struct Piece {
    std::int64_t start;
    std::int64_t end;
    std::string text;
};
// Offsets are in code points, not bytes, so accented letters count once. For example, "A. B."
// gives "A." over [0, 2) and "B." over [3, 5).
std::vector<Piece> sentences(std::string_view text) {
    std::vector<Piece> out;
    std::size_t from = 0;
    while (from < text.size()) {
        // A sentence ends at a period followed by a space. The text with no such pair left becomes
        // the final piece.
        std::size_t stop = text.find(". ", from);
        // `stop` points just past the period, so the period stays in the piece and the space does
        // not.
        stop = stop == std::string_view::npos ? text.size() : stop + 1;
        // The start is counted from the beginning of the text each time, so it is a code-point
        // offset into the whole page text.
        const std::int64_t start = code_points(text.substr(0, from));
        const std::string piece(text.substr(from, stop - from));
        out.push_back({start, start + code_points(piece), piece});
        // Skips the space after the period. A piece that reaches the end of the text ends the
        // loop.
        from = stop == text.size() ? stop : stop + 1;
    }
    return out;
}

// Physical page numbers start at 1. The result is used for both the page's unit and its fragments
// and figure.
Json page_anchor(std::size_t physical, const Page& page) {
    Json a = Json::object();
    a["type"] = "page";
    a["physical"] = physical;
    // A blank page's printed folio is written as JSON null rather than left out.
    a["printed"] = page.printed ? Json(*page.printed) : Json(nullptr);
    if (page.inferred)
        a["source"] = "inferred";
    return a;
}

// The one author of a sample.
struct Author {
    std::string_view given;
    std::string_view family;
};

// The document record of a sample: `kind` is the kind of source it was made from ("document", "slides",
// "audio"), which decides how a reader shows it; `kind_type` the CSL type of its metadata.
qorv::Document base_document(std::string id, std::string kind, std::string kind_type, std::string title,
                             const Author& author, std::string mime, std::int64_t units, std::string_view body) {
    // Fields the caller does not set here, such as source_ref and duration, keep the defaults of
    // qorv::Document. build_audio fills those in afterwards.
    qorv::Document d;
    d.id = std::move(id);
    d.kind = std::move(kind);
    d.metadata = Json::object();
    d.metadata["type"] = std::move(kind_type);
    d.metadata["title"] = title;
    // Citations, references and exports name the author from here, as the card does from `authors`.
    d.metadata["author"] = Json::array({Json{{"family", author.family}, {"given", author.given}}});
    // A CSL date holds a list of date-parts, each itself a list, here with only a year.
    d.metadata["issued"] = Json{{"date-parts", Json::array({Json::array({2026})})}};
    // The fingerprint and the byte count both describe `body`, the text or bytes the caller passes
    // as the document's source.
    d.source_sha256 = base::sha256_hex(body);
    d.mime = std::move(mime);
    d.bytes = static_cast<std::int64_t>(body.size());
    d.unit_count = units;
    d.created = std::string(kStamp);
    d.updated = std::string(kStamp);
    d.title = std::move(title);
    d.authors = fmt::format("{} {}", author.given, author.family);
    d.year = 2026;
    d.language = "es";
    return d;
}

// Adds the book's content to a fresh writer.
Status build_book(qorv::Writer& w) {
    // The id ties every unit, fragment, section, figure and provenance record to this document.
    const std::string doc = "libro-del-rio";
    // The source body is the page texts joined with no separator. It is used only for the
    // fingerprint and byte count.
    std::string body;
    for (const Page& p : kPages)
        body += p.text;
    if (auto r =
            w.set_document(base_document(doc, "document", "book", "Notas de un viaje río abajo", {"Marta", "Olivares"},
                                         "application/pdf", static_cast<std::int64_t>(kPages.size()), body));
        !r)
        return tl::unexpected(message(r.error()));

    // The space's dimension count is kDims, the same length hash_vector returns, so every
    // add_vector below matches it.
    const qorv::Space space = qorv::Space::make("vasmir-samples", "hash-demo", kDims);
    if (auto r = w.put_space(space); !r)
        return tl::unexpected(message(r.error()));

    // Fragment numbers and order run across the whole book rather than restarting on each page.
    // For example, the first page's three sentences become f1 to f3.
    std::int64_t frag_n = 0;
    for (std::size_t i = 0; i < kPages.size(); ++i) {
        const Page& page = kPages[i];
        const std::size_t physical = i + 1;
        // Keys are zero-padded, so physical page 4 becomes "pagina-04.png". The figure below names
        // that page's image by this same key.
        const std::string key = fmt::format("pagina-{:02}.png", physical);
        auto ref = w.add_blob(key, "image/png", page_png(static_cast<std::uint32_t>(physical)));
        if (!ref)
            return tl::unexpected(message(ref.error()));

        qorv::Unit u;
        u.id = fmt::format("p{}", physical);
        u.document = doc;
        u.ord = static_cast<std::int64_t>(physical);
        u.anchor = page_anchor(physical, page);
        u.text = std::string(page.text);
        u.image = *ref;
        u.reader = "ocr";
        // Inferred pages get the lower confidence 0.82; read pages get 0.97.
        u.confidence = page.inferred ? 0.82 : 0.97;
        u.printed = page.printed;
        if (auto r = w.add_unit(u); !r)
            return tl::unexpected(message(r.error()));

        // Each sentence becomes one fragment with its own embedding in the book's space.
        for (const Piece& piece : sentences(page.text)) {
            qorv::Fragment f;
            f.n = ++frag_n;
            f.id = fmt::format("f{}", frag_n);
            f.document = doc;
            f.unit = u.id;
            f.ord = frag_n;
            f.text = piece.text;
            f.anchor = page_anchor(physical, page);
            // Character ranges are code-point offsets within the page's text, not within the
            // joined body.
            f.anchor["chars"] = Json::array({piece.start, piece.end});
            if (auto r = w.add_fragment(f); !r)
                return tl::unexpected(message(r.error()));
            if (auto r = w.add_vector(qorv::Target::Fragment, f.id, space.id, hash_vector(f.text)); !r)
                return tl::unexpected(message(r.error()));
        }
    }

    // Sections name their first and last units by id, p1..p7, the ids the loop above gave. The
    // first and third section have no summary.
    const std::array<qorv::Section, 3> sections = {{
        {"s1", doc, std::nullopt, 1, "Prólogo", "p1", "p2", std::nullopt},
        {"s2", doc, std::nullopt, 1, "Capítulo primero: El río", "p3", "p5", "El viaje desde Alcañiz a Valdeón."},
        {"s3", doc, std::nullopt, 1, "Appendix", "p6", "p7", std::nullopt},
    }};
    for (const qorv::Section& s : sections)
        if (auto r = w.add_section(s); !r)
            return tl::unexpected(message(r.error()));

    qorv::Figure fig;
    fig.id = "fig1";
    fig.document = doc;
    fig.unit = "p4";
    // Names page 4's image by the same key build_blob gave it in the loop, so the figure and unit
    // p4 share one picture.
    fig.image = "blob:pagina-04.png";
    fig.caption = "Esbozo del molino en ruinas";
    fig.anchor = page_anchor(4, kPages[3]);
    // The region is given as fractions of the page's width and height, not pixels.
    fig.anchor["region"] = Json{{"x", 0.125}, {"y", 0.25}, {"w", 0.5}, {"h", 0.375}};
    if (auto r = w.add_figure(fig); !r)
        return tl::unexpected(message(r.error()));

    // One record covers the OCR stage, with the page count, and one covers the embedding stage,
    // which names the model "hash-demo" that the space was made with.
    const std::array<qorv::Provenance, 2> stages = {{
        {doc, "ocr", "vasmir-samples", std::nullopt, Json{{"pages", kPages.size()}}, 0, std::string(kStamp)},
        {doc, "embed", "vasmir-samples", "hash-demo", std::nullopt, std::nullopt, std::string(kStamp)},
    }};
    for (const qorv::Provenance& p : stages)
        if (auto r = w.add_provenance(p); !r)
            return tl::unexpected(message(r.error()));
    if (auto r = w.add_extension({"vasmir.marginalia", "1.0", false}); !r)
        return tl::unexpected(message(r.error()));
    return {};
}

// One slide: title and body.
constexpr std::array<std::string_view, 4> kSlides = {
    "Lenguas de la península. Un recorrido breve por su historia.",
    "Del latín vulgar a los romances. Cambios en el léxico y la fonética.",
    "Contact and borrowing. Arabic loanwords entered through trade and farming.",
    "Preguntas y debate. Gracias por su atención.",
};

// The slides get no space and no vectors. Each slide makes one unit with its picture and one
// fragment holding the whole slide text.
Status build_slides(qorv::Writer& w) {
    const std::string doc = "diapositivas-lenguas";
    std::string body;
    // Joined slide texts form the body behind the fingerprint and byte count, just as the pages do
    // in build_book.
    for (auto s : kSlides)
        body += s;
    if (auto r = w.set_document(base_document(doc, "slides", "speech", "Lenguas de la península", {"Tomás", "Ibarra"},
                                              "application/vnd.oasis.opendocument.presentation",
                                              static_cast<std::int64_t>(kSlides.size()), body));
        !r)
        return tl::unexpected(message(r.error()));
    for (std::size_t i = 0; i < kSlides.size(); ++i) {
        const auto n = static_cast<std::int64_t>(i + 1);
        // The anchor is shared by the unit and its fragment. The fragment's copy also gets a
        // "chars" range added.
        const Json anchor{{"type", "slide"}, {"n", n}};
        auto ref =
            w.add_blob(fmt::format("diapositiva-{:02}.png", n), "image/png", slide_png(static_cast<std::uint32_t>(n)));
        if (!ref)
            return tl::unexpected(message(ref.error()));
        qorv::Unit u;
        u.id = fmt::format("d{}", n);
        u.document = doc;
        u.ord = n;
        u.anchor = anchor;
        u.text = std::string(kSlides[i]);
        u.image = *ref;
        u.reader = "text";
        if (auto r = w.add_unit(u); !r)
            return tl::unexpected(message(r.error()));
        qorv::Fragment f;
        // Fragment numbers restart at 1 in this document, since each sample is written to its own
        // file.
        f.n = n;
        f.id = fmt::format("fd{}", n);
        f.document = doc;
        f.unit = u.id;
        f.ord = n;
        f.text = u.text;
        f.anchor = anchor;
        // The single fragment spans the whole slide, from 0 to its length in code points.
        f.anchor["chars"] = Json::array({0, code_points(u.text)});
        if (auto r = w.add_fragment(f); !r)
            return tl::unexpected(message(r.error()));
    }
    return {};
}

// The spoken document: three stretches of two seconds each over a six-second tone, four words to a stretch.
constexpr std::array<std::string_view, 3> kSpoken = {"Buenos días a todos", "Hoy hablamos del río",
                                                     "and its old mills"};
constexpr double kStretch = 2.0;

// The word timings of one stretch as readers take them: the stretch's start `t0` in seconds and, for each
// word of `text` split at spaces, its start and length in centiseconds from there, in one flat list `cs`.
Json word_timings(std::string_view text, double t0) {
    std::size_t words = 0;
    // Running `from` up to size + 1 once the last space is passed counts the final word.
    for (std::size_t from = 0; from <= text.size(); ++words) {
        const std::size_t sp = text.find(' ', from);
        from = sp == std::string_view::npos ? text.size() + 1 : sp + 1;
    }
    // The stretch length is in centiseconds: 2.0 s becomes 200.
    const auto stretch_cs = static_cast<std::int64_t>(std::lround(kStretch * 100));
    // Integer division can leave a remainder that is dropped. Four words get 50 cs each, giving cs
    // = [0, 50, 50, 50, 100, 50, 150, 50]; three words would get 66 each, covering 198 cs.
    const std::int64_t step = stretch_cs / static_cast<std::int64_t>(words);
    Json cs = Json::array();
    for (std::size_t k = 0; k < words; ++k) {
        cs.push_back(step * static_cast<std::int64_t>(k));
        cs.push_back(step);
    }
    return Json{{"t0", t0}, {"cs", std::move(cs)}};
}

Status build_audio(qorv::Writer& w) {
    const std::string doc = "audio-charla";
    // The tone lasts as long as all stretches together: 3 × 2.0 s = 6000 ms.
    const std::string wav = tone_wav(static_cast<std::uint32_t>(std::lround(kSpoken.size() * kStretch * 1000)));
    // The blob is added before the document so the document's source_ref can hold the reference it
    // returns.
    auto ref = w.add_blob("charla.wav", "audio/wav", wav);
    if (!ref)
        return tl::unexpected(message(ref.error()));
    qorv::Document d = base_document(doc, "audio", "speech", "Charla junto al río", {"Inés", "Carrasco"}, "audio/wav",
                                     static_cast<std::int64_t>(kSpoken.size()), wav);
    // The fingerprint and byte count come from the WAV bytes themselves, while source_ref points
    // at the stored copy.
    d.source_ref = *ref;
    // The duration is 3 × 2.0 = 6.0 seconds, matching the tone's length and the end of the last
    // stretch.
    d.duration = kStretch * static_cast<double>(kSpoken.size());
    if (auto r = w.set_document(d); !r)
        return tl::unexpected(message(r.error()));
    for (std::size_t i = 0; i < kSpoken.size(); ++i) {
        const auto n = static_cast<std::int64_t>(i + 1);
        const double t0 = kStretch * static_cast<double>(i);
        const double t1 = t0 + kStretch;
        const Json anchor{{"type", "time"}, {"t0", t0}, {"t1", t1}};
        qorv::Unit u;
        u.id = fmt::format("t{}", n);
        u.document = doc;
        u.ord = n;
        u.anchor = anchor;
        u.text = std::string(kSpoken[i]);
        u.reader = "asr";
        u.confidence = 0.9;
        u.t0 = t0;
        u.t1 = t1;
        // Word timings are relative to this stretch's t0. For example, the second stretch has t0 =
        // 2.0, so its third word starts at 2.0 s + 100 cs.
        u.words = word_timings(kSpoken[i], t0);
        if (auto r = w.add_unit(u); !r)
            return tl::unexpected(message(r.error()));
        qorv::Fragment f;
        f.n = n;
        f.id = fmt::format("ft{}", n);
        f.document = doc;
        f.unit = u.id;
        f.ord = n;
        f.text = u.text;
        f.anchor = anchor;
        if (auto r = w.add_fragment(f); !r)
            return tl::unexpected(message(r.error()));
    }
    return {};
}

// A legacy 4.x document: the old Spanish-named schema (kLegacy4Schema) and a few rows, whose anchors use the
// legacy dialect's own keys ("tipo", "fisica", "impresa"). Its source fingerprint ("huella") is a whole
// SHA-256 (of its two pages' text, one line each), as a collection keeps only such fingerprints.
constexpr std::string_view kLegacyRows = R"SQL(
INSERT INTO qorv VALUES ('generador', 'vasmir-samples'), ('creado', '2021-04-05T06:07:08Z'), ('perfil', 'base');
INSERT INTO documentos VALUES ('cronica', 'documento',
  '{"titulo":"Crónica del puerto","autores":[{"apellidos":"Salas","nombre":"Elena"}],"anio":1911}',
  '929dbc334f70add30371e1330b67fe06577c5b30afbc4cab41e5e389a9983bf4', NULL,
  'application/pdf', 180, 2, NULL, '2021-04-05T06:07:08Z', '2021-04-05T06:07:08Z', 'Crónica del puerto',
  'Elena Salas', 1911, 'es');
INSERT INTO unidades VALUES
  ('c1', 'cronica', 1, '{"tipo":"pagina","fisica":1,"impresa":"1"}', 'Los barcos entraban de madrugada con la marea.',
   NULL, NULL, NULL, NULL, NULL, 'ocr', 0.95, '1', NULL, NULL, NULL),
  ('c2', 'cronica', 2, '{"tipo":"pagina","fisica":2,"impresa":"2"}', 'En el muelle se vendía sardina y bacalao.',
   NULL, NULL, NULL, NULL, NULL, 'ocr', 0.93, '2', NULL, NULL, NULL);
INSERT INTO fragmentos VALUES
  (1, 'fc1', 'cronica', 'c1', 1, 'Los barcos entraban de madrugada con la marea.', '', NULL,
   '{"tipo":"pagina","fisica":1,"impresa":"1"}', NULL, NULL),
  (2, 'fc2', 'cronica', 'c2', 2, 'En el muelle se vendía sardina y bacalao.', '', NULL,
   '{"tipo":"pagina","fisica":2,"impresa":"2"}', NULL, NULL);
INSERT INTO procedencia VALUES ('cronica', 'ocr', 'vasmir-samples', '{"paginas":2}', 40, '2021-04-05T06:07:08Z');
)SQL";

// Any existing file is removed first, so the schema's table creation starts on an empty database
// and old rows are not mixed in.
Status write_legacy(const std::string& path) {
    std::error_code ec;
    // The error code absorbs the case where the file does not exist yet.
    std::filesystem::remove(path, ec);
    sqlite3* db = nullptr;
    // sqlite3_exec runs the whole schema followed by the INSERT script as one multi-statement
    // string.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, (std::string(qorv::kLegacy4Schema) + std::string(kLegacyRows)).c_str(), nullptr, nullptr,
                          nullptr);
    // The message is read before sqlite3_close, because it comes from the connection handle that
    // close releases.
    std::string error = rc == SQLITE_OK ? std::string() : std::string(sqlite3_errmsg(db));
    // A failure to close is reported only when no earlier error is already held.
    if (sqlite3_close(db) != SQLITE_OK && error.empty())
        error = "cannot close the database";
    if (!error.empty())
        return tl::unexpected(fmt::format("{}: {}", path, error));
    return {};
}

// Builds one document into a fresh writer and saves it.
template <class Build>
Status write_document(const std::string& path, Build build, std::optional<qorv::Seal> seal = std::nullopt) {
    // Each document gets a fresh writer, so records from one sample never end up in another file.
    auto w = qorv::Writer::create();
    if (!w)
        return tl::unexpected(message(w.error()));
    if (auto r = build(*w); !r)
        return r;
    // The seal is set after the content is built and before saving. Passing nothing leaves the
    // file unsealed.
    w->set_seal(std::move(seal));
    if (auto r = w->save(path); !r)
        return tl::unexpected(message(r.error()));
    return {};
}

// Reopens a written file and reads its document, units and fragments.
Status read_back(const std::string& path) {
    // Reopening checks that the written file can be read back as a document with units and
    // fragments.
    auto reader = qorv::Reader::open(path);
    if (!reader)
        return tl::unexpected(message(reader.error()));
    auto doc = reader->document();
    if (!doc)
        return tl::unexpected(message(doc.error()));
    auto units = reader->units();
    if (!units)
        return tl::unexpected(message(units.error()));
    auto fragments = reader->fragments();
    if (!fragments)
        return tl::unexpected(message(fragments.error()));
    // A file passes only if it has at least one unit and the unit count matches the count its
    // document record states. For the book, that is 7 units for 7 pages.
    if (units->empty() || static_cast<std::int64_t>(units->size()) != doc->unit_count)
        return tl::unexpected(fmt::format("{} units where the document says {}", units->size(), doc->unit_count));
    return {};
}

// The fixed demo key of the sealed sample (sample data only).
qorv::SigningKey demo_key() {
    // The key is derived from fixed bytes, so every run signs with the same key.
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i)
        seed[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return qorv::SigningKey::from_seed(seed);
}

// Returns false if the write is short or the flush fails. The callers here ignore that result.
bool say(std::FILE* stream, std::string_view text) {
    bool ok = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    return std::fflush(stream) == 0 && ok;
}

}  // namespace

// Returns -1 unless exactly one non-empty argument, the output directory, is given. Returns 1 at
// the first error and 0 once every file is written and read back.
int run_samples(std::span<const std::string_view> args) {
    if (args.size() != 1 || args[0].empty())
        return -1;
    // The path is made absolute so that the paths shown in messages do not depend on the working
    // directory.
    const std::filesystem::path dir = std::filesystem::absolute(std::filesystem::path(args[0]));
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        say(stderr, fmt::format("cannot create {}: {}\n", dir.string(), ec.message()));
        return 1;
    }
    // Builds the full path of a named file inside the output directory.
    auto at = [&](std::string_view name) { return (dir / name).string(); };

    // Every writer receives the path of the plain book. Only the gzip step uses it; the
    // captureless lambdas below convert to this function-pointer type.
    struct Step {
        std::string_view name;
        std::string_view what;
        Status (*write)(const std::string& path, const std::string& book);
    };
    // The order matters: the gzip step reads libro.qorv, which the first step has already written.
    const Step steps[] = {
        {"libro.qorv", "paged book",
         [](const std::string& p, const std::string&) { return write_document(p, build_book); }},
        {"diapositivas.qorv", "slide deck",
         [](const std::string& p, const std::string&) { return write_document(p, build_slides); }},
        {"audio.qorv", "spoken audio",
         [](const std::string& p, const std::string&) { return write_document(p, build_audio); }},
        {"sellado.qorv", "sealed book",
         [](const std::string& p, const std::string&) {
             return write_document(p, build_book, qorv::Seal::sign(demo_key()));
         }},
        {"libro.qorv.gz", "gzip-wrapped book",
         [](const std::string& p, const std::string& book) -> Status {
             // The plain book's bytes are wrapped whole, so the .gz file holds the same content as
             // libro.qorv.
             auto bytes = read_bytes(book);
             if (!bytes)
                 return tl::unexpected(fmt::format("cannot read {}", book));
             auto packed = gzip(*bytes);
             if (!packed || !write_bytes(p, *packed))
                 return tl::unexpected(fmt::format("cannot write {}", p));
             return {};
         }},
        {"legado.qorv", "legacy 4.x document",
         [](const std::string& p, const std::string&) { return write_legacy(p); }},
    };
    // The book's path is worked out once and passed to each step.
    const std::string book = at("libro.qorv");
    // Each file is read back right after it is written. The first failure in writing or reading
    // stops the run, so later files are not made.
    for (const Step& step : steps) {
        const std::string path = at(step.name);
        Status done = step.write(path, book);
        // Reading back is skipped when writing already failed, so the write error is the one
        // reported.
        if (done)
            done = read_back(path);
        if (!done) {
            say(stderr, fmt::format("{}: {}\n", path, done.error()));
            return 1;
        }
        say(stdout, fmt::format("{}: {}\n", path, step.what));
    }
    return 0;
}
