// The bounded JSON parser: nlohmann's SAX parser feeding a linear-time value builder, with a depth counter so
// that no document can make a later recursive walk overflow the stack. The parser reads its text through one
// input, in blocks: a text in memory is one block, a file is read block by block through a small buffer.
#include "base/json.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/bounded_read.hpp"
#include "base/json_builder.hpp"

namespace base {
namespace {

// Builds the value like nlohmann's own parser, in time linear in the text (see `JsonBuilder`), but stops at the
// first container nested too deeply and at the first value past the element limit, so that a huge text cannot
// make the parsed value many times its size.
class BoundedSax {
public:
    BoundedSax(Json& root, std::size_t max_depth, bool refuse_duplicates)
        : builder_(root), max_depth_(max_depth), refuse_duplicates_(refuse_duplicates) {}

    bool null() { return scalar(Json(nullptr)); }
    bool boolean(bool v) { return scalar(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return scalar(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return scalar(Json(v)); }
    bool number_float(Json::number_float_t v, const std::string&) { return scalar(Json(v)); }
    // The parser's buffer is cleared before its next token: the text is taken rather than copied.
    bool string(std::string& v) { return scalar(Json(std::move(v))); }
    bool binary(Json::binary_t& v) { return scalar(Json(Json::binary_t(std::move(v)))); }

    bool start_object(std::size_t) {
        if (!enter())
            return false;
        builder_.start_object();
        return true;
    }
    bool key(std::string& name) {
        if (!builder_.key(name) && refuse_duplicates_) {
            duplicate_ = true;
            duplicate_key_ = name;
            return false;
        }
        return true;
    }
    bool end_object() { return leave(); }
    bool start_array(std::size_t) {
        if (!enter())
            return false;
        builder_.start_array();
        return true;
    }
    bool end_array() { return leave(); }

    template <class Exception>
    bool parse_error(std::size_t position, const std::string& /*last_token*/, const Exception& ex) {
        failed_ = true;
        position_ = position;
        message_ = ex.what();
        return false;
    }

    std::size_t elements_ = 0;
    bool too_many_ = false;
    bool duplicate_ = false;
    std::string duplicate_key_;
    bool too_deep_ = false;
    bool failed_ = false;
    std::size_t position_ = 0;
    std::string message_;

private:
    // Counts one more value; false once the text holds more values than the limit.
    bool count() {
        if (++elements_ > kMaxJsonElements) {
            too_many_ = true;
            return false;
        }
        return true;
    }
    bool scalar(Json&& v) {
        if (!count())
            return false;
        builder_.value(std::move(v));
        return true;
    }
    // One more open container (a value too); false past the depth or the element limit.
    bool enter() {
        if (!count())
            return false;
        if (++depth_ > max_depth_) {
            too_deep_ = true;
            return false;
        }
        return true;
    }
    bool leave() {
        --depth_;
        builder_.end();
        return true;
    }

    JsonBuilder builder_;
    std::size_t depth_ = 0;
    std::size_t max_depth_;
    bool refuse_duplicates_;
};

// nlohmann writes "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ...";
// keep the description after the position.
std::string strip_nlohmann_prefix(const std::string& what) {
    auto col = what.find("column ");
    if (col != std::string::npos) {
        auto colon = what.find(": ", col);
        if (colon != std::string::npos)
            return what.substr(colon + 2);
    }
    auto bracket = what.find("] ");
    if (bracket != std::string::npos)
        return what.substr(bracket + 2);
    return what;
}

// The error of a parse stopped by the SAX reader's limits, or by the parser itself, without its position.
JsonError stopped_error(const BoundedSax& sax, std::size_t max_depth) {
    JsonError err;
    if (sax.too_many_) {
        // Like the duplicate key, the limit is met at a value whose position the SAX interface does not give.
        err.message = fmt::format("JSON value has more than {} elements", kMaxJsonElements);
    } else if (sax.duplicate_) {
        // The SAX interface gives no position for a key; the message names the key instead.
        err.message = fmt::format("duplicate key \"{}\"", clipped(sax.duplicate_key_));
    } else if (sax.too_deep_) {
        err.message = fmt::format("recursion limit exceeded: more than {} nested arrays or objects", max_depth);
        err.has_position = true;
    } else {
        err.message = clipped(strip_nlohmann_prefix(sax.message_), 3 * kQuotedBytes);
        err.has_position = true;
    }
    return err;
}

// Line and column, both from 1, of the byte at which a parse stopped, from the number of line feeds before it
// and the offset of the last of them (none: -1).
void place_error(JsonError& err, std::size_t pos, std::size_t line_feeds, std::ptrdiff_t last_line_feed) {
    err.line = line_feeds + 1;
    const std::size_t column = pos - static_cast<std::size_t>(last_line_feed + 1);
    err.column = column == 0 ? 1 : column;
}

// ---------------------------------------------------------------------------------------------------------
// The text the parser reads.

// The text of one parse, handed to the parser in runs of bytes it may read without a check (see `TextInput`).
// A text in memory is one run, handed over as it is. A file is read from a starting offset, at most `bound`
// bytes of it, through a buffer refilled block by block, and guarded: nlohmann's lexer keeps the text of the
// token it reads, and its messages quote that text whole, so two things keep it short. Before a string or a
// number reaches the parser, the file is read ahead to the token's end (reading, not keeping, its bytes): a
// token the parser would refuse ends the text there instead, its reason kept (a 1 GiB string with a stray
// control character at its end would otherwise cost several times its size in copies of itself). And of a run
// of white space outside the tokens only the first byte is handed over, since the lexer gathers everything
// between two strings or numbers. Each block is looked through once, in a plain loop, for the tokens and the
// white space; the bytes between are the parser's to read one by one.
class JsonText {
public:
    // The text `text`, held by the caller for the parse.
    explicit JsonText(std::string_view text)
        : whole_(text), data_(text.data()), block_length_(text.size()), approved_(text.size()), end_at_(text.size()) {}

    // The rest of the open file `fd` from `start`: at most `bound` bytes, a byte more ends the text.
    JsonText(int fd, off_t start, std::size_t bound)
        : fd_(fd), start_(start), bound_(bound), guarded_(true), buffer_(kBlock), ahead_(kBlock) {
        data_ = buffer_.data();
    }

    JsonText(const JsonText&) = delete;
    JsonText& operator=(const JsonText&) = delete;

    // The next byte once the parser has read the run [p, limit): p and limit are moved over the next run and
    // the run's first byte is given, or the end of the text (EOF) with both null. Called with both null first.
    int more(const char*& p, const char*& limit) {
        std::size_t at = p == nullptr ? next_ : offset_of(p);
        for (;;) {
            if (at >= end_at_) {
                met_end_ = true;
                next_ = at;
                p = limit = nullptr;
                return std::char_traits<char>::eof();
            }
            if (!in_block(at) && !load(at))
                continue;  // the end is set where the block could not be read
            if (at >= approved_) {
                if (white_ && is_white(byte(at))) {
                    at = skip_white(at);
                    continue;
                }
                approve(at);
                if (approved_ == at)
                    continue;  // a refused token ends the text here
            }
            p = data_ + (at - block_offset_);
            limit = data_ + (std::min({approved_, end_at_, block_offset_ + block_length_}) - block_offset_);
            return static_cast<unsigned char>(*p++);
        }
    }

    // Records where the parser stopped reading: `p` as `more` left it, or as the parser moved it on since.
    void stopped_at(const char* p) { next_ = p == nullptr ? next_ : offset_of(p); }

    // After the parse: the system's error number (or kFileTooLarge) when the parser met the end of the text at
    // a read that failed or at the bound; else 0.
    int read_error() const {
        return !met_end_ ? 0 : end_why_ == End::past_bound ? kFileTooLarge : end_why_ == End::failed ? end_errno_ : 0;
    }
    // Why the token the parser met the end of the text at would be refused; empty when it met none.
    const std::string& bad_token() const {
        static const std::string none;
        return met_end_ && end_why_ == End::bad_token ? bad_token_ : none;
    }
    // The bytes handed to the parser.
    std::size_t delivered() const { return next_ - skipped_; }

    // Places an error met after `pos` delivered bytes (the parser stops at most one byte behind what it read):
    // line and column in the text, the skipped white space counted.
    void place(JsonError& err, std::size_t pos) {
        pos = std::min(pos, delivered());
        // Only the last run skipped can lie at or after a place one byte behind the last byte delivered.
        const std::size_t skipped = skipped_ - (last_skip_at_ >= pos ? last_skip_length_ : 0);
        place_at(err, pos + skipped);
    }
    // Places the bad token's error after its bad byte, as the parser counts.
    void place_bad_token(JsonError& err) { place_at(err, bad_at_ + 1); }

private:
    static constexpr std::size_t kBlock = 65536;
    // The longest number read: the parser's messages quote a refused number whole.
    static constexpr std::size_t kMaxNumber = 4096;
    // What `peek` gives besides a byte.
    static constexpr int kEnd = -1, kPastBound = -2, kFailed = -3;
    // Why the text ends where it does.
    enum class End { text, past_bound, failed, bad_token };

    static bool is_white(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    // A byte that needs no check inside a string: printable ASCII but the quote and the backslash.
    static bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

    // Eight bytes that need no check inside a string: none below 0x20 or from 0x80 on, none a quote or a
    // backslash (each test tells exactly whether some byte of the word matches).
    static bool plain_word(std::uint64_t x) {
        constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
        const auto zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
        const std::uint64_t below_blank = (x - ones * 0x20) & ~x & highs;
        return (below_blank | (x & highs) | zero_byte(x ^ (ones * '"')) | zero_byte(x ^ (ones * '\\'))) == 0;
    }

    std::size_t offset_of(const char* p) const { return block_offset_ + static_cast<std::size_t>(p - data_); }
    bool in_block(std::size_t at) const { return at >= block_offset_ && at - block_offset_ < block_length_; }
    int byte(std::size_t at) const { return static_cast<unsigned char>(data_[at - block_offset_]); }

    // Ends the text at `at` (the earliest end found wins).
    void end(std::size_t at, End why, int err = 0) {
        if (at < end_at_) {
            end_at_ = at;
            end_why_ = why;
            end_errno_ = err;
        }
    }

    // One pread of up to `want` bytes at `at` (from the start) into `into`: the count, or -1 (errno set).
    ssize_t read_at(std::vector<char>& into, std::size_t at, std::size_t want) const {
        ssize_t n = 0;
        do {
            n = ::pread(fd_, into.data(), want, start_ + static_cast<off_t>(at));
        } while (n < 0 && errno == EINTR);
        return n;
    }

    // Reads the block at `at` (a byte more than the bound tells that the file holds more); false with the
    // text ended there when there is nothing to read.
    bool load(std::size_t at) {
        if (!guarded_ || at > bound_) {
            end(at, guarded_ ? End::past_bound : End::text);
            return false;
        }
        const ssize_t n = read_at(buffer_, at, std::min(kBlock, bound_ - at + 1));
        if (n < 0) {
            end(at, End::failed, errno);
            return false;
        }
        block_offset_ = at;
        block_length_ = static_cast<std::size_t>(n);
        if (n == 0) {
            end(at, End::text);
            return false;
        }
        if (at + block_length_ > bound_) {
            block_length_ = bound_ - at;
            end(bound_, End::past_bound);
        }
        return block_length_ > 0;
    }

    // Skips the rest of a run of white space whose first byte was delivered, from `at`, reading on as needed;
    // the offset past it.
    std::size_t skip_white(std::size_t at) {
        const std::size_t from = at;
        while (at < end_at_ && (in_block(at) || load(at)) && is_white(byte(at)))
            ++at;
        last_skip_at_ = from - skipped_;
        last_skip_length_ = at - from;
        skipped_ += at - from;
        approved_ = at;
        return at;
    }

    // Approves the bytes of the block from `at` (which is not skipped white space) for the parser: up to the
    // block's end, up to a second byte of white space, or past a token read ahead; a refused token ends the
    // text at its start.
    void approve(std::size_t at) {
        const std::size_t stop = block_offset_ + block_length_;
        std::size_t i = at;
        while (i < stop) {
            const int c = byte(i);
            if (is_white(c)) {
                if (white_)
                    break;
                white_ = true;
                ++i;
                continue;
            }
            white_ = false;
            if (c == '"' || c == '-' || (c >= '0' && c <= '9')) {
                std::size_t after = 0;
                if (!(c == '"' ? string_ahead(i, after) : number_ahead(i, after)))
                    break;
                i = after;
                continue;
            }
            ++i;
        }
        approved_ = i;
    }

    // The byte at `at` for the look-ahead: from the block, else from the look-ahead window; or kEnd,
    // kPastBound, kFailed (the error number kept).
    int peek(std::size_t at) {
        if (in_block(at))
            return byte(at);
        if (!guarded_)
            return kEnd;
        if (at < ahead_offset_ || at - ahead_offset_ >= ahead_length_) {
            if (at > bound_)
                return kPastBound;
            const ssize_t n = read_at(ahead_, at, std::min(kBlock, bound_ - at + 1));
            if (n < 0) {
                ahead_errno_ = errno;
                return kFailed;
            }
            ahead_offset_ = at;
            ahead_length_ = static_cast<std::size_t>(n);
            if (n == 0)
                return kEnd;
        }
        if (at == bound_)
            return kPastBound;
        return static_cast<unsigned char>(ahead_[at - ahead_offset_]);
    }

    // The first offset from `at` on whose byte a string's scan must look at.
    std::size_t plain_run(std::size_t at) {
        for (;;) {
            if (peek(at) < 0)
                return at;
            const bool block = in_block(at);
            const char* from = block ? data_ + (at - block_offset_) : ahead_.data() + (at - ahead_offset_);
            const std::size_t end = block ? block_offset_ + block_length_ : std::min(ahead_offset_ + ahead_length_, bound_);
            const char* p = from;
            const char* const last = from + (end - at);
            for (std::uint64_t word = 0; last - p >= 8; p += 8) {
                std::memcpy(&word, p, 8);
                if (!plain_word(word))
                    break;
            }
            while (p < last && plain(static_cast<unsigned char>(*p)))
                ++p;
            at += static_cast<std::size_t>(p - from);
            if (p < last)
                return at;
        }
    }

    // Ends the text before the token at `from`: `reason` is why the parser would refuse it, at byte `at`.
    bool refuse(std::size_t from, std::string reason, std::size_t at) {
        bad_token_ = std::move(reason);
        bad_at_ = at;
        end(from, End::bad_token);
        return false;
    }
    // Ends the text before the token at `from` for a look-ahead that could not read on (kPastBound, kFailed).
    bool halt(std::size_t from, int why) {
        end(from, why == kPastBound ? End::past_bound : End::failed, ahead_errno_);
        return false;
    }

    // Reads the string that starts at `from` to its closing quote, with the checks nlohmann's lexer makes:
    // control characters, escapes, surrogate pairs and well-formed UTF-8. True, with `after` past its closing
    // quote, when the parser would take it.
    bool string_ahead(std::size_t from, std::size_t& after) {
        std::size_t i = from + 1;
        int c = 0;
        // The next byte as a value, or false (the reason given) at the end of the file.
        const auto next = [&]() {
            c = peek(i);
            if (c == kEnd)
                return refuse(from, "invalid string: missing closing quote", i);
            if (c < 0)
                return halt(from, c);
            return true;
        };
        const auto continuation = [&](int low, int high) {
            ++i;
            if (!next())
                return false;
            if (c < low || c > high)
                return refuse(from, "invalid string: ill-formed UTF-8 byte", i);
            return true;
        };
        // Four hexadecimal digits after "\u": their value, or -1 (the reason given).
        const auto hex4 = [&]() -> long {
            long v = 0;
            for (int k = 0; k < 4; ++k) {
                ++i;
                if (!next())
                    return -1;
                const int d = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
                if (d < 0) {
                    refuse(from, "invalid string: '\\u' must be followed by 4 hex digits", i);
                    return -1;
                }
                v = v * 16 + d;
            }
            return v;
        };
        for (;; ++i) {
            i = plain_run(i);
            if (!next())
                return false;
            if (c == '"')
                break;
            if (c < 0x20) {
                // The place of the bad byte counts its line feed: the parser has read it.
                return refuse(from, fmt::format("invalid string: control character U+{:04X} must be escaped", c), i);
            }
            if (c == '\\') {
                ++i;
                if (!next())
                    return false;
                if (c == 'u') {
                    const long unit = hex4();
                    if (unit < 0)
                        return false;
                    if (unit >= 0xDC00 && unit <= 0xDFFF)
                        return refuse(from, "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF", i);
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        const auto low_missing = [&]() {
                            return refuse(
                                from, "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF", i);
                        };
                        for (const char want : {'\\', 'u'}) {
                            ++i;
                            if (!next())
                                return false;
                            if (c != want)
                                return low_missing();
                        }
                        const long low = hex4();
                        if (low < 0)
                            return false;
                        if (low < 0xDC00 || low > 0xDFFF)
                            return low_missing();
                    }
                } else if (std::string_view("\"\\/bfnrt").find(static_cast<char>(c)) == std::string_view::npos) {
                    return refuse(from, "invalid string: forbidden character after backslash", i);
                }
                continue;
            }
            // The well-formed UTF-8 sequences (RFC 3629), as the lexer checks them.
            bool ok = true;
            if (c >= 0xC2 && c <= 0xDF)
                ok = continuation(0x80, 0xBF);
            else if (c == 0xE0)
                ok = continuation(0xA0, 0xBF) && continuation(0x80, 0xBF);
            else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
                ok = continuation(0x80, 0xBF) && continuation(0x80, 0xBF);
            else if (c == 0xED)
                ok = continuation(0x80, 0x9F) && continuation(0x80, 0xBF);
            else if (c == 0xF0)
                ok = continuation(0x90, 0xBF) && continuation(0x80, 0xBF) && continuation(0x80, 0xBF);
            else if (c >= 0xF1 && c <= 0xF3)
                ok = continuation(0x80, 0xBF) && continuation(0x80, 0xBF) && continuation(0x80, 0xBF);
            else if (c == 0xF4)
                ok = continuation(0x80, 0x8F) && continuation(0x80, 0xBF) && continuation(0x80, 0xBF);
            else
                return refuse(from, "invalid string: ill-formed UTF-8 byte", i);
            if (!ok)
                return false;
        }
        after = i + 1;
        return true;
    }

    // Reads the number that starts at `from` to its end, by the grammar nlohmann's lexer follows:
    // -? (0 | [1-9][0-9]*) (.[0-9]+)? ([eE][+-]?[0-9]+)?. True, with `after` past it, when the parser would
    // take it.
    bool number_ahead(std::size_t from, std::size_t& after) {
        std::size_t i = from;
        int c = 0;
        const auto at = [&](std::size_t k) {
            c = peek(k);
            return c == kEnd || c >= 0 || halt(from, c);
        };
        const auto digit = [&]() { return c >= '0' && c <= '9'; };
        const auto digits = [&]() {
            while (digit()) {
                if (i - from >= kMaxNumber)
                    return refuse(from, fmt::format("number longer than {} characters", kMaxNumber), i);
                if (!at(++i))
                    return false;
            }
            return true;
        };
        if (!at(i))
            return false;
        if (c == '-') {
            if (!at(++i))
                return false;
            if (!digit())
                return refuse(from, "invalid number; expected digit after '-'", i);
        }
        if (c == '0') {
            if (!at(++i))
                return false;
        } else if (!digits()) {
            return false;
        }
        if (c == '.') {
            if (!at(++i))
                return false;
            if (!digit())
                return refuse(from, "invalid number; expected digit after '.'", i);
            if (!digits())
                return false;
        }
        if (c == 'e' || c == 'E') {
            if (!at(++i))
                return false;
            if (c == '+' || c == '-') {
                if (!at(++i))
                    return false;
                if (!digit())
                    return refuse(from, "invalid number; expected digit after exponent sign", i);
            } else if (!digit()) {
                return refuse(from, "invalid number; expected '+', '-', or digit after exponent", i);
            }
            if (!digits())
                return false;
        }
        after = i;
        return true;
    }

    // Line and column of the byte before `offset`, from the line feeds of the text before it (read again).
    void place_at(JsonError& err, std::size_t offset) {
        std::size_t feeds = 0;
        std::ptrdiff_t last = -1;
        const auto count = [&](const char* bytes, std::size_t n, std::size_t at) {
            if (n == 0)
                return;  // an empty text may have no bytes at all to search
            for (const char* p = bytes; (p = static_cast<const char*>(std::memchr(p, '\n', n - (p - bytes))));
                 ++p) {
                ++feeds;
                last = static_cast<std::ptrdiff_t>(at + static_cast<std::size_t>(p - bytes));
            }
        };
        if (!guarded_) {
            count(whole_.data(), std::min(offset, whole_.size()), 0);
        } else {
            for (std::size_t at = 0; at < offset;) {
                const ssize_t n = read_at(buffer_, at, std::min(kBlock, offset - at));
                if (n <= 0)
                    break;
                count(buffer_.data(), static_cast<std::size_t>(n), at);
                at += static_cast<std::size_t>(n);
            }
        }
        place_error(err, offset, feeds, last);
    }

    std::string_view whole_;  // the text in memory
    int fd_ = -1;             // or the file
    off_t start_ = 0;
    std::size_t bound_ = 0;
    bool guarded_ = false;
    std::vector<char> buffer_;      // the file's block
    const char* data_ = nullptr;    // the block's bytes
    std::size_t block_offset_ = 0;  // the offset of its first byte from the start
    std::size_t block_length_ = 0;
    std::vector<char> ahead_;  // the look-ahead window
    std::size_t ahead_offset_ = 0;
    std::size_t ahead_length_ = 0;
    int ahead_errno_ = 0;
    std::size_t approved_ = 0;  // bytes before it may be handed over as they are
    bool white_ = false;        // the last byte approved is white space outside the tokens
    std::size_t end_at_ = std::numeric_limits<std::size_t>::max();  // where the text ends, when found
    End end_why_ = End::text;
    int end_errno_ = 0;
    bool met_end_ = false;  // the parser was given the end of the text
    std::size_t next_ = 0;  // the offset of the next byte to hand over, when the parser holds no run
    std::string bad_token_;
    std::size_t bad_at_ = 0;            // offset of the bad byte of a refused token
    std::size_t skipped_ = 0;           // white space skipped in all
    std::size_t last_skip_at_ = 0;      // bytes delivered before the last run skipped
    std::size_t last_skip_length_ = 0;  // and its length
};

// nlohmann's input for a JsonText: the run of bytes at hand read with a pointer, the text asked for the next
// one when it is spent. The parser owns its input; the text learns where it stopped when the input goes.
class TextInput {
public:
    using char_type = char;

    explicit TextInput(JsonText& text) : text_(&text) {}
    TextInput(TextInput&& other) noexcept
        : text_(std::exchange(other.text_, nullptr)), p_(other.p_), limit_(other.limit_) {}
    TextInput(const TextInput&) = delete;
    TextInput& operator=(const TextInput&) = delete;
    TextInput& operator=(TextInput&&) = delete;
    ~TextInput() {
        if (text_ != nullptr)
            text_->stopped_at(p_);
    }

    std::char_traits<char>::int_type get_character() {
        if (p_ < limit_) [[likely]]
            return static_cast<unsigned char>(*p_++);
        return text_->more(p_, limit_);
    }

private:
    JsonText* text_;
    const char* p_ = nullptr;
    const char* limit_ = nullptr;
};

// Parses `text` into a value with nlohmann's SAX parser and the bounded builder: the value, or the error of
// the first limit, refusal, read failure or bound met, placed in the text.
tl::expected<Json, JsonError> parse_text(JsonText& text, std::size_t max_depth, bool refuse_duplicate_keys) {
    Json root;
    BoundedSax sax(root, max_depth, refuse_duplicate_keys);
    std::string thrown;
    bool ok = false;
    try {
        // The parser and its input go before the text is asked where they stopped.
        nlohmann::detail::parser<Json, TextInput> parser(TextInput(text), nullptr, true, false);
        ok = parser.sax_parse(&sax, true);
    } catch (const std::exception& ex) {
        // There should be none with a SAX reader.
        thrown = clipped(ex.what());
    }
    if (text.read_error() != 0) {
        JsonError e{read_error_text(text.read_error())};
        e.read_error = text.read_error();
        return tl::unexpected(std::move(e));
    }
    if (!thrown.empty())
        return tl::unexpected(JsonError{thrown});
    if (ok && !sax.too_deep_ && !sax.failed_ && !sax.duplicate_ && !sax.too_many_)
        return root;
    if (!text.bad_token().empty()) {
        JsonError err{fmt::format("syntax error while parsing value - {}", text.bad_token())};
        err.has_position = true;
        text.place_bad_token(err);
        return tl::unexpected(std::move(err));
    }
    JsonError err = stopped_error(sax, max_depth);
    // The parser stops on the opening bracket of a container one level too deep, the last byte it read.
    if (err.has_position)
        text.place(err, sax.too_deep_ ? text.delivered() : sax.position_);
    return tl::unexpected(std::move(err));
}

}  // namespace

std::string JsonError::to_string() const {
    if (!has_position)
        return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

tl::expected<Json, JsonError> parse_json(std::string_view text, std::size_t max_depth, bool refuse_duplicate_keys) {
    JsonText whole(text);
    return parse_text(whole, max_depth, refuse_duplicate_keys);
}

tl::expected<Json, JsonError> parse_json_file(int fd, std::size_t bound, std::size_t max_depth,
                                              bool refuse_duplicate_keys) {
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    struct stat st {};
    int err = 0;
    if (start < 0 || ::fstat(fd, &st) != 0)
        err = errno;
    // A file that says it is larger than the bound is refused before any byte is read.
    else if (st.st_size > start && static_cast<std::uint64_t>(st.st_size - start) > bound)
        err = kFileTooLarge;
    if (err != 0) {
        JsonError e{read_error_text(err)};
        e.read_error = err;
        return tl::unexpected(std::move(e));
    }
    JsonText file(fd, start, bound);
    return parse_text(file, max_depth, refuse_duplicate_keys);
}

std::string compact_json(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace base
