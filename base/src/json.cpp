// The bounded JSON parser: nlohmann's SAX parser feeding a linear-time value builder, with a depth counter so
// that no document can make a later recursive walk overflow the stack.
#include "base/json.hpp"

#include <array>
#include <cerrno>
#include <iterator>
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

// The most bytes of the text a message quotes: nlohmann's messages end with the token they stopped in.
constexpr std::size_t kQuotedBytes = 300;

// Runs nlohmann's SAX parser over [first, last) into `sax`; false when it stopped. An exception of the
// parser (there should be none with a SAX reader) becomes the message `thrown`.
template <class Iterator>
bool run_parser(Iterator first, Iterator last, BoundedSax& sax, std::string& thrown) {
    try {
        return Json::sax_parse(std::move(first), std::move(last), &sax, nlohmann::detail::input_format_t::json, true,
                               false);
    } catch (const std::exception& ex) {
        thrown = clipped(ex.what(), kQuotedBytes);
        return false;
    }
}

// The error of a parse stopped by the SAX reader's limits, or by the parser itself, without its position.
JsonError stopped_error(const BoundedSax& sax, std::size_t max_depth) {
    JsonError err;
    if (sax.too_many_) {
        // Like the duplicate key, the limit is met at a value whose position the SAX interface does not give.
        err.message = fmt::format("JSON value has more than {} elements", kMaxJsonElements);
    } else if (sax.duplicate_) {
        // The SAX interface gives no position for a key; the message names the key instead.
        err.message = fmt::format("duplicate key \"{}\"", clipped(sax.duplicate_key_, kQuotedBytes));
    } else if (sax.too_deep_) {
        err.message = fmt::format("recursion limit exceeded: more than {} nested arrays or objects", max_depth);
        err.has_position = true;
    } else {
        err.message = clipped(strip_nlohmann_prefix(sax.message_), kQuotedBytes);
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
// A file parsed as it is read.

// The bytes of an open file from a starting offset, handed to the parser one at a time from a 64 KiB buffer,
// at most `bound` of them. nlohmann's lexer keeps the text of the token it reads, and its messages quote that
// text whole, so two things keep it short. Before a string or a number reaches the parser, the file is read
// ahead to the token's end (reading, not keeping, its bytes): a token the parser would refuse ends the text
// there instead, its reason kept (a 1 GiB string with a stray control character at its end would otherwise
// cost several times its size in copies of itself). And of a run of white space outside the tokens only the
// first byte is handed over, since the lexer gathers everything between two strings or numbers.
class FileText {
public:
    FileText(int fd, off_t start, std::size_t bound) : fd_(fd), start_(start), bound_(bound) {}

    // The next byte (0-255), or -1 at the end of the text: the end of the file, a read failure, the bound, or
    // a bad token found ahead.
    int peek() {
        if (!peeked_) {
            next_ = fetch();
            peeked_ = true;
        }
        return next_;
    }
    // Moves past the byte `peek` gave.
    void advance() {
        if (peek() < 0)
            return;
        between_tokens_white_ = offset_ >= checked_until_ && is_white(next_);
        consume(next_);
        ++delivered_;
        before_last_ = last_;
        last_ = Place{offset_, line_feeds_, last_line_feed_};
        peeked_ = false;
    }

    std::size_t delivered() const { return delivered_; }
    int read_error() const { return read_error_; }
    const std::string& bad_token() const { return bad_token_; }

    // Places an error met after `pos` delivered bytes (the parser stops at most one byte behind what it read):
    // line and column in the file, the skipped white space counted.
    void place(JsonError& err, std::size_t pos) const {
        const Place& at = pos == 0 ? Place{} : pos >= delivered_ ? last_ : before_last_;
        place_error(err, at.offset, at.line_feeds, at.last_line_feed);
    }
    // Places the bad token's error after its bad byte, as the parser counts: the token's bytes before it hold
    // no line feed, so the line is that of the token's start (the next byte to deliver), or the next one when
    // the bad byte is itself a line feed.
    void place_bad_token(JsonError& err) const {
        if (bad_byte_ == '\n')
            place_error(err, bad_at_ + 1, line_feeds_ + 1, static_cast<std::ptrdiff_t>(bad_at_));
        else
            place_error(err, bad_at_ + 1, line_feeds_, last_line_feed_);
    }

private:
    static constexpr std::size_t kBuffer = 65536;
    // The longest number read: the parser's messages quote a refused number whole.
    static constexpr std::size_t kMaxNumber = 4096;
    static constexpr int kEnd = -1, kPastBound = -2, kFailed = -3;

    // Where the text stood after a delivered byte: the offset past it, the line feeds up to it, the last one.
    struct Place {
        std::size_t offset = 0;
        std::size_t line_feeds = 0;
        std::ptrdiff_t last_line_feed = -1;
    };

    // A window of the file read by offset (pread), at most `bound` + 1 bytes from the start, so that a byte
    // at offset `bound` tells that the file holds more.
    struct Window {
        std::vector<char> bytes = std::vector<char>(kBuffer);
        std::size_t offset = 0;  // offset of bytes[0] from the start
        std::size_t length = 0;
    };

    static bool is_white(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    // Moves past the byte at the current offset, counting line feeds.
    void consume(int c) {
        if (c == '\n') {
            last_line_feed_ = static_cast<std::ptrdiff_t>(offset_);
            ++line_feeds_;
        }
        ++offset_;
    }

    // The byte at `offset` from the start through window `w`, or kEnd, kPastBound, kFailed (error in `err`).
    int byte_at(Window& w, std::size_t offset, int& err) {
        if (offset < w.offset || offset >= w.offset + w.length) {
            if (offset > bound_)
                return kPastBound;
            const std::size_t want = std::min(kBuffer, bound_ - offset + 1);
            ssize_t n = 0;
            do {
                n = ::pread(fd_, w.bytes.data(), want, start_ + static_cast<off_t>(offset));
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                err = errno;
                return kFailed;
            }
            w.offset = offset;
            w.length = static_cast<std::size_t>(n);
            if (n == 0)
                return kEnd;
        }
        if (offset == bound_)
            return kPastBound;
        return static_cast<unsigned char>(w.bytes[offset - w.offset]);
    }

    // The next byte to deliver, after the look-ahead its kind calls for.
    int fetch() {
        for (;;) {
            if (stopped_)
                return kEnd;
            int err = 0;
            const int c = byte_at(text_, offset_, err);
            if (c < 0)
                return stop(c, err);
            if (offset_ < checked_until_)
                return c;
            // Outside every token already read ahead: white space after white space is skipped, a quote opens
            // a string and a digit or minus a number.
            if (between_tokens_white_ && is_white(c)) {
                consume(c);
                continue;
            }
            if (c == '"' && !read_ahead_string())
                return kEnd;
            if ((c == '-' || (c >= '0' && c <= '9')) && !read_ahead_number())
                return kEnd;
            return c;
        }
    }

    int stop(int why, int err) {
        stopped_ = true;
        if (why == kPastBound)
            read_error_ = kFileTooLarge;
        else if (why == kFailed)
            read_error_ = err;
        return kEnd;
    }

    // Ends the text before the token now due: `reason` is why the parser would refuse it, at byte `at`.
    bool refuse(std::string reason, std::size_t at, int byte = 0) {
        stopped_ = true;
        bad_token_ = std::move(reason);
        bad_at_ = at;
        bad_byte_ = byte;
        return false;
    }

    // The byte at `offset` of a token read ahead; false with the text stopped when there is none to read.
    bool ahead(std::size_t offset, int& c) {
        int err = 0;
        c = byte_at(ahead_, offset, err);
        if (c == kPastBound || c == kFailed) {
            stop(c, err);
            return false;
        }
        return true;
    }

    // Reads the string that starts at the next byte to its closing quote, with the checks nlohmann's lexer
    // makes: control characters, escapes, surrogate pairs and well-formed UTF-8. True when it would take it.
    bool read_ahead_string() {
        std::size_t i = offset_ + 1;
        int c = 0;
        // The next byte as a value, or false (the reason given) at the end of the file.
        const auto next = [&]() {
            if (!ahead(i, c))
                return false;
            if (c == kEnd)
                return refuse("invalid string: missing closing quote", i);
            return true;
        };
        const auto continuation = [&](int low, int high) {
            ++i;
            if (!next())
                return false;
            if (c < low || c > high)
                return refuse("invalid string: ill-formed UTF-8 byte", i);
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
                    refuse("invalid string: '\\u' must be followed by 4 hex digits", i);
                    return -1;
                }
                v = v * 16 + d;
            }
            return v;
        };
        for (;; ++i) {
            if (!next())
                return false;
            if (c == '"')
                break;
            if (c < 0x20)
                return refuse(fmt::format("invalid string: control character U+{:04X} must be escaped", c), i, c);
            if (c == '\\') {
                ++i;
                if (!next())
                    return false;
                if (c == 'u') {
                    const long unit = hex4();
                    if (unit < 0)
                        return false;
                    if (unit >= 0xDC00 && unit <= 0xDFFF)
                        return refuse("invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF", i);
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        const auto low_missing = [&]() {
                            return refuse("invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF",
                                          i);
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
                    return refuse("invalid string: forbidden character after backslash", i);
                }
                continue;
            }
            if (c < 0x80)
                continue;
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
                return refuse("invalid string: ill-formed UTF-8 byte", i);
            if (!ok)
                return false;
        }
        checked_until_ = i + 1;
        return true;
    }

    // Reads the number that starts at the next byte to its end, by the grammar nlohmann's lexer follows:
    // -? (0 | [1-9][0-9]*) (.[0-9]+)? ([eE][+-]?[0-9]+)?. True when it would take it.
    bool read_ahead_number() {
        std::size_t i = offset_;
        int c = 0;
        const auto at = [&](std::size_t k) { return ahead(k, c); };
        const auto digit = [&]() { return c >= '0' && c <= '9'; };
        const auto digits = [&]() {
            while (digit()) {
                if (i - offset_ >= kMaxNumber)
                    return refuse(fmt::format("number longer than {} characters", kMaxNumber), i);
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
                return refuse("invalid number; expected digit after '-'", i);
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
                return refuse("invalid number; expected digit after '.'", i);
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
                    return refuse("invalid number; expected digit after exponent sign", i);
            } else if (!digit()) {
                return refuse("invalid number; expected '+', '-', or digit after exponent", i);
            }
            if (!digits())
                return false;
        }
        checked_until_ = i;
        return true;
    }

    int fd_;
    off_t start_;
    std::size_t bound_;
    Window text_;                        // what is delivered
    Window ahead_;                       // what is read ahead
    std::size_t offset_ = 0;             // offset of the next byte from the start
    std::size_t delivered_ = 0;          // bytes handed to the parser
    std::size_t checked_until_ = 0;      // end of the last token read ahead
    bool between_tokens_white_ = false;  // the last byte delivered was white space outside the tokens
    bool peeked_ = false;
    int next_ = 0;
    bool stopped_ = false;
    int read_error_ = 0;
    std::string bad_token_;
    std::size_t bad_at_ = 0;              // offset of the bad byte of a refused token
    int bad_byte_ = 0;                    // that byte when it is a control character
    std::size_t line_feeds_ = 0;          // line feeds before `offset_`
    std::ptrdiff_t last_line_feed_ = -1;  // offset of the last of them
    Place last_, before_last_;            // after the last two bytes delivered
};

// An input iterator over a FileText for nlohmann's parser; the default one is the end.
class FileIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    explicit FileIterator(FileText* text = nullptr) : text_(text) {}
    char operator*() const { return static_cast<char>(text_->peek()); }
    FileIterator& operator++() {
        text_->advance();
        return *this;
    }
    FileIterator operator++(int) {
        FileIterator before = *this;
        text_->advance();
        return before;
    }
    bool operator==(const FileIterator& other) const { return at_end() == other.at_end(); }

private:
    bool at_end() const { return text_ == nullptr || text_->peek() < 0; }
    FileText* text_;
};

}  // namespace

std::string JsonError::to_string() const {
    if (!has_position)
        return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

tl::expected<Json, JsonError> parse_json(std::string_view text, std::size_t max_depth, bool refuse_duplicate_keys) {
    Json root;
    BoundedSax sax(root, max_depth, refuse_duplicate_keys);
    std::string thrown;
    const bool ok = run_parser(text.data(), text.data() + text.size(), sax, thrown);
    if (!thrown.empty())
        return tl::unexpected(JsonError{thrown});
    if (ok && !sax.too_deep_ && !sax.failed_ && !sax.duplicate_ && !sax.too_many_)
        return root;
    JsonError err = stopped_error(sax, max_depth);
    if (!err.has_position)
        return tl::unexpected(std::move(err));

    std::size_t pos = 0;
    if (sax.too_deep_) {
        // The parser stopped on the opening bracket of the container one level too deep.
        std::size_t depth = 0;
        bool in_string = false, escape = false;
        for (std::size_t i = 0; i < text.size(); ++i) {
            char c = text[i];
            if (in_string) {
                if (escape)
                    escape = false;
                else if (c == '\\')
                    escape = true;
                else if (c == '"')
                    in_string = false;
                continue;
            }
            if (c == '"')
                in_string = true;
            else if (c == '[' || c == '{') {
                if (++depth > max_depth) {
                    pos = i + 1;
                    break;
                }
            } else if (c == ']' || c == '}')
                --depth;
        }
    } else {
        pos = sax.position_;
    }
    if (pos > text.size())
        pos = text.size();
    std::size_t feeds = 0;
    std::ptrdiff_t last = -1;
    for (std::size_t i = 0; i < pos; ++i) {
        if (text[i] == '\n') {
            ++feeds;
            last = static_cast<std::ptrdiff_t>(i);
        }
    }
    place_error(err, pos, feeds, last);
    return tl::unexpected(std::move(err));
}

tl::expected<Json, JsonError> parse_json_file(int fd, std::size_t bound, std::size_t max_depth,
                                              bool refuse_duplicate_keys) {
    const auto read_failure = [](int err) {
        JsonError e{read_error_text(err)};
        e.read_error = err;
        return tl::unexpected(std::move(e));
    };
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    struct stat st {};
    if (start < 0 || ::fstat(fd, &st) != 0)
        return read_failure(errno);
    // A file that says it is larger than the bound is refused before any byte is read.
    if (st.st_size > start && static_cast<std::uint64_t>(st.st_size - start) > bound)
        return read_failure(kFileTooLarge);

    Json root;
    BoundedSax sax(root, max_depth, refuse_duplicate_keys);
    FileText text(fd, start, bound);
    std::string thrown;
    const bool ok = run_parser(FileIterator(&text), FileIterator(), sax, thrown);
    if (text.read_error() != 0)
        return read_failure(text.read_error());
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
    if (err.has_position)
        text.place(err, sax.too_deep_ ? text.delivered() : sax.position_);
    return tl::unexpected(std::move(err));
}

std::string compact_json(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace base
