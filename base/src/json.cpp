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
#include "base/json_string.hpp"

namespace base {
namespace {

class JsonText;

// The longest number the file reader hands the parser whole, and the longest either reader takes: the
// parser's lexer keeps two copies of a number it reads, and its message on an overflow quotes it.
constexpr std::size_t kMaxNumber = 4096;

// Builds the value like nlohmann's own parser, in time linear in the text (see `JsonBuilder`), but stops at the
// first container nested too deeply, at the first value past the element limit, so that a huge text cannot
// make the parsed value many times its size, and at the first number longer than `kMaxNumber` characters.
class BoundedSax {
public:
    BoundedSax(Json& root, JsonText& text, std::size_t max_depth, bool refuse_duplicates)
        : builder_(root), text_(text), max_depth_(max_depth), refuse_duplicates_(refuse_duplicates) {}

    bool null() { return scalar(Json(nullptr)); }
    bool boolean(bool v) { return scalar(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return number(0) && scalar(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return number(0) && scalar(Json(v)); }
    bool number_float(Json::number_float_t v, const std::string& s) { return number(s.size()) && scalar(Json(v)); }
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

    // The parser's refusal, in its words without the token it quotes after "last read": the lexer gathers
    // everything since the last string or number into that token, and the file reader hands it a shortened
    // text (see `JsonText`). A number too large for a double is quoted, at most `kQuotedBytes` of it; one
    // longer than `kMaxNumber` is refused as such, as when it fits.
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& last_token, const Exception& ex) {
        failed_ = true;
        position_ = position;
        message_ = ex.what();
        if (ex.id == 406 && !number(last_token.size()))
            return false;
        const std::string quoted = "'" + last_token + "'";
        if (const auto at = message_.find("; last read: " + quoted); at != std::string::npos)
            message_.erase(at, quoted.size() + 13);
        else if (const auto in = message_.find(quoted); in != std::string::npos && ex.id == 406)
            message_.replace(in, quoted.size(), "'" + clipped(last_token) + "'");
        return false;
    }

    std::size_t elements_ = 0;
    bool too_many_ = false;
    bool duplicate_ = false;
    std::string duplicate_key_;
    bool too_deep_ = false;
    bool failed_ = false;
    bool long_number_ = false;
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
    // Counts one more number, of `length` characters as the parser read it; false when it is longer than
    // `kMaxNumber` in the text.
    bool number(std::size_t length);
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
    JsonText& text_;
    std::size_t numbers_ = 0;  // the numbers the parser has read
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
    } else if (sax.long_number_) {
        err.message = fmt::format("syntax error while parsing value - number longer than {} characters", kMaxNumber);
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
// token it reads, so that no token of the file is built whole for nothing, three things keep it short, each
// leaving the parser to take and refuse what it would take and refuse in the whole text, in its own words:
// - before a string or a number reaches the parser, the file is read ahead to the token's end (reading, not
//   keeping, its bytes). Of a string the parser would refuse, the bytes between its opening quote and the
//   element it refuses are skipped (a 1 GiB string with a stray control character at its end would otherwise
//   cost several times its size in copies of itself);
// - of a number longer than `kMaxNumber`, the middle of each long run of digits is skipped, and the number
//   is refused as too long when the parser takes it (`long_number`);
// - of a run of white space outside the tokens only the first byte is handed over, since the lexer gathers
//   everything between two strings or numbers.
// The skipped bytes are counted back into the place of an error. Each block is looked through once, in a
// plain loop, for the tokens and the white space; the bytes between are the parser's to read one by one.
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
            if (skip_ < skips_.size() && at == skips_[skip_].first) {
                at = skipped(at, skips_[skip_].second);
                ++skip_;
                continue;
            }
            if (!in_block(at) && !load(at))
                continue;  // the end is set where the block could not be read
            if (at >= approved_) {
                if (white_ && is_white(byte(at))) {
                    at = skip_white(at);
                    continue;
                }
                approve(at);
                continue;
            }
            std::size_t stop = std::min({approved_, end_at_, block_offset_ + block_length_});
            if (skip_ < skips_.size())
                stop = std::min(stop, skips_[skip_].first);
            p = data_ + (at - block_offset_);
            limit = data_ + (stop - block_offset_);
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
    // The bytes handed to the parser.
    std::size_t delivered() const { return next_ - skipped_; }

    // Whether the `ordinal`th number of the text (from 1) is longer than `kMaxNumber`, for a number the parser
    // read `length` characters of: the file's are told by the look-ahead, which shortened them.
    bool long_number(std::size_t ordinal, std::size_t length) {
        if (!guarded_)
            return length > kMaxNumber;
        for (const auto& [n, end] : long_numbers_) {
            if (n == ordinal) {
                long_number_end_ = end;
                return true;
            }
        }
        return false;
    }

    // Places an error met after `pos` delivered bytes (the parser stops at most one byte behind what it read,
    // and counts the end of the text as a byte read): line and column in the text, the skipped bytes counted.
    void place(JsonError& err, std::size_t pos) {
        // Bytes are skipped only when the parser asks for the byte after them, and it stops at most one byte
        // behind what it read, never before a skip: every byte skipped so far lies before the place. The end of
        // the text counts as one byte more; it lies after them all.
        place_at(err, pos > delivered() ? next_ : pos + skipped_);
    }
    // Places the refusal of a number longer than `kMaxNumber` at its last character.
    void place_long_number(JsonError& err) {
        if (guarded_)
            place_at(err, long_number_end_);
        else  // the parser read the byte after the number, unless the text ended there
            place_at(err, met_end_ ? next_ : next_ - 1);
    }

private:
    static constexpr std::size_t kBlock = 65536;
    // Of a run of digits in a number longer than `kMaxNumber`, the digits handed over at each end.
    static constexpr std::size_t kKeptDigits = 8;
    // The most bytes the lexer reads of a string's element it refuses (a surrogate pair, "\ud800\udc00").
    static constexpr std::size_t kLongestElement = 12;
    // What `peek` gives besides a byte.
    static constexpr int kEnd = -1, kPastBound = -2, kFailed = -3;
    // Why the text ends where it does.
    enum class End { text, past_bound, failed };

    static bool is_white(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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

    // Counts the bytes [at, to) as skipped (not handed to the parser); the offset to go on from.
    std::size_t skipped(std::size_t at, std::size_t to) {
        skipped_ += to - at;
        return to;
    }

    // Skips the rest of a run of white space whose first byte was delivered, from `at`, reading on as needed;
    // the offset past it.
    std::size_t skip_white(std::size_t at) {
        std::size_t to = at;
        while (to < end_at_ && (in_block(to) || load(to)) && is_white(byte(to)))
            ++to;
        approved_ = to;
        return skipped(at, to);
    }

    // Approves the bytes of the block from `at` (which is not skipped white space) for the parser: up to the
    // block's end, up to a second byte of white space, or past a token read ahead (with the bytes it skips).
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
                if (!(c == '"' ? string_ahead(i, after) : number_ahead(i, after))) {
                    i = after;
                    break;
                }
                i = after;
                continue;
            }
            ++i;
        }
        approved_ = std::max(i, at + 1);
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
            const std::size_t end =
                block ? block_offset_ + block_length_ : std::min(ahead_offset_ + ahead_length_, bound_);
            const char* p = from;
            const char* const last = from + (end - at);
            for (std::uint64_t word = 0; last - p >= 8; p += 8) {
                std::memcpy(&word, p, 8);
                if (!plain_word(word))
                    break;
            }
            while (p < last && json_string_plain(static_cast<unsigned char>(*p)))
                ++p;
            at += static_cast<std::size_t>(p - from);
            if (p < last)
                return at;
        }
    }

    // Ends the text before the token at `from` for a look-ahead that could not read on (kPastBound, kFailed):
    // false, with `after` at `from`.
    bool halt(std::size_t from, int why, std::size_t& after) {
        end(from, why == kPastBound ? End::past_bound : End::failed, ahead_errno_);
        after = from;
        return false;
    }

    // Reads the string that starts at `from` to its closing quote, by the rules the parser follows (see
    // json_string.hpp). True, with `after` past its closing quote, when the parser would take it. Else false,
    // with `after` past the bytes the parser reads of it: the bytes between the opening quote and the element
    // it refuses are skipped, so that it refuses that element itself.
    bool string_ahead(std::size_t from, std::size_t& after) {
        int failed = 0;  // kPastBound or kFailed, when a read ahead could not be made
        const auto byte_at = [&](std::size_t k) {
            const int c = peek(k);
            if (c < kEnd && failed == 0)
                failed = c;
            return c;
        };
        std::size_t i = from + 1;
        for (;;) {
            i = plain_run(i);
            const int c = byte_at(i);
            if (c == '"') {
                after = i + 1;
                return true;
            }
            const std::size_t length = c == kEnd ? 0 : json_string_element(byte_at, i).length;
            if (failed != 0)
                return halt(from, failed, after);
            if (length == 0)
                break;
            i += length;
        }
        if (i > from + 1)
            skips_.emplace_back(from + 1, i);
        after = i + kLongestElement;
        return false;
    }

    // Reads the number that starts at `from` to its end, by the grammar nlohmann's lexer follows:
    // -? (0 | [1-9][0-9]*) (.[0-9]+)? ([eE][+-]?[0-9]+)?. True, with `after` past it, when it may be handed
    // over as it is or shortened; false when the look-ahead could not read on.
    bool number_ahead(std::size_t from, std::size_t& after) {
        std::size_t i = from;
        int c = 0;
        runs_.clear();  // the runs of digits, [start, end)
        const auto at = [&](std::size_t k) {
            c = peek(k);
            return c == kEnd || c >= 0;
        };
        const auto digit = [&]() { return c >= '0' && c <= '9'; };
        const auto digits = [&]() {
            const std::size_t start = i;
            while (digit())
                if (!at(++i))
                    return false;
            runs_.emplace_back(start, i);
            return true;
        };
        // Reads to the number's end, or to the byte the lexer refuses it at; false when a read could not be made.
        const auto read = [&] {
            if (!at(i))
                return false;
            if (c == '-' && (!at(++i) || !digit()))
                return c == kEnd || c >= 0;
            if (c == '0' ? !at(++i) : !digits())
                return false;
            if (c == '.' && (!at(++i) || !digit() || !digits()))
                return c == kEnd || c >= 0;
            if (c != 'e' && c != 'E')
                return true;
            if (!at(++i) || ((c == '+' || c == '-') && !at(++i)))
                return false;
            return !digit() || digits();
        };
        if (!read())
            return halt(from, c, after);
        ++numbers_;
        after = i;
        if (i - from > kMaxNumber) {
            for (const auto& [start, end] : runs_)
                if (end - start > 2 * kKeptDigits)
                    skips_.emplace_back(start + kKeptDigits, end - kKeptDigits);
            long_numbers_.emplace_back(numbers_, i);
        }
        return true;
    }

    // Line and column of the byte before `offset`, from the line feeds of the text before it (read again).
    void place_at(JsonError& err, std::size_t offset) {
        std::size_t feeds = 0;
        std::ptrdiff_t last = -1;
        const auto count = [&](const char* bytes, std::size_t n, std::size_t at) {
            if (n == 0)
                return;  // an empty text may have no bytes at all to search
            for (const char* p = bytes; (p = static_cast<const char*>(std::memchr(p, '\n', n - (p - bytes)))); ++p) {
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
    std::size_t approved_ = 0;  // bytes before it may be handed over as they are, but for the skips
    bool white_ = false;        // the last byte approved is white space outside the tokens
    std::vector<std::pair<std::size_t, std::size_t>> skips_;         // bytes [first, second) of tokens not handed over
    std::size_t skip_ = 0;                                           // the first of them not yet reached
    std::vector<std::pair<std::size_t, std::size_t>> runs_;          // the digit runs of the number read ahead
    std::size_t numbers_ = 0;                                        // the numbers read ahead
    std::vector<std::pair<std::size_t, std::size_t>> long_numbers_;  // of them, each one too long, and its end
    std::size_t long_number_end_ = 0;
    std::size_t end_at_ = std::numeric_limits<std::size_t>::max();  // where the text ends, when found
    End end_why_ = End::text;
    int end_errno_ = 0;
    bool met_end_ = false;     // the parser was given the end of the text
    std::size_t next_ = 0;     // the offset of the next byte to hand over, when the parser holds no run
    std::size_t skipped_ = 0;  // bytes skipped in all
};

bool BoundedSax::number(std::size_t length) {
    if (text_.long_number(++numbers_, length)) {
        long_number_ = true;
        return false;
    }
    return true;
}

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
    BoundedSax sax(root, text, max_depth, refuse_duplicate_keys);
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
    if (ok && !sax.too_deep_ && !sax.failed_ && !sax.duplicate_ && !sax.too_many_ && !sax.long_number_)
        return root;
    JsonError err = stopped_error(sax, max_depth);
    if (sax.long_number_)
        text.place_long_number(err);
    // The parser stops on the opening bracket of a container one level too deep, the last byte it read.
    else if (err.has_position)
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
