// The bounded JSON parser: nlohmann's SAX parser feeding a linear-time value builder, with a depth counter so
// that no document can make a later recursive walk overflow the stack.
#include "base/json.hpp"

#include <vector>

#include "base/json_builder.hpp"

#include <fmt/format.h>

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

}  // namespace

std::string JsonError::to_string() const {
    if (!has_position)
        return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

tl::expected<Json, JsonError> parse_json(std::string_view text, std::size_t max_depth, bool refuse_duplicate_keys) {
    Json root;
    BoundedSax sax(root, max_depth, refuse_duplicate_keys);
    bool ok = false;
    try {
        ok = Json::sax_parse(text.data(), text.data() + text.size(), &sax, nlohmann::detail::input_format_t::json, true,
                             false);
    } catch (const std::exception& ex) {
        return tl::unexpected(JsonError{ex.what()});
    }
    if (ok && !sax.too_deep_ && !sax.failed_ && !sax.duplicate_ && !sax.too_many_)
        return root;
    if (sax.too_many_) {
        // Like the duplicate key, the limit is met at a value whose position the SAX interface does not give.
        return tl::unexpected(JsonError{fmt::format("JSON value has more than {} elements", kMaxJsonElements)});
    }
    if (sax.duplicate_) {
        // The SAX interface gives no position for a key; the message names the key instead.
        return tl::unexpected(JsonError{fmt::format("duplicate key \"{}\"", sax.duplicate_key_)});
    }

    JsonError err;
    std::size_t pos = 0;
    if (sax.too_deep_) {
        err.message = fmt::format("recursion limit exceeded: more than {} nested arrays or objects", max_depth);
        // The parser stopped on the opening bracket of the container one level too deep.
        pos = 0;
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
        err.message = strip_nlohmann_prefix(sax.message_);
        pos = sax.position_;
    }
    if (pos > text.size())
        pos = text.size();
    // Line and column of the byte at which the parser stopped, both counted from 1.
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < pos; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    err.has_position = true;
    err.line = line;
    err.column = column == 0 ? 1 : column;
    return tl::unexpected(std::move(err));
}

std::string compact_json(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace base
