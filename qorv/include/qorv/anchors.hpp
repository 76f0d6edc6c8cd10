// Anchors (the JSON objects that place a unit, fragment or figure in its source), the Locator they are
// parsed into, and the anchor URI "qorv:<label>#<parts>" a Locator is written as.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.hpp"
#include "qorv/error.hpp"

namespace qorv {

// The parsed form of an anchor and its optional end anchor. Every field is optional; they are listed in
// the order the URI writes them, with the URI key of each.
struct Locator {
    std::optional<std::uint64_t> page;                             // "p": `physical`
    std::optional<std::uint64_t> page_end;                         // "pe": `physical` of the end anchor
    std::optional<std::string> folio;                              // "f": `printed`
    std::optional<std::string> folio_end;                          // "fe": `printed` of the end anchor
    std::optional<std::vector<double>> times;                      // "t": one or two seconds, `t0` and `t1`
    std::optional<std::vector<std::string>> section_path;          // "s": `path`, at least one element
    std::optional<std::uint64_t> paragraph;                        // "para"
    std::optional<std::uint64_t> slide;                            // "sl": `n`
    std::optional<std::string> sheet;                              // "sh"
    std::optional<std::pair<std::uint64_t, std::uint64_t>> rows;   // "rows": `row_from`, `row_to`
    std::optional<std::vector<std::uint64_t>> lines;               // "v": `line_from` and maybe `line_to`
    std::optional<std::pair<std::string, std::string>> reference;  // "ref": `scheme`, `ref`
    std::optional<std::pair<std::uint64_t, std::uint64_t>> chars;  // "char": start, end code point
    std::optional<std::array<double, 4>> region;                   // "xywh": x, y, w, h as fractions

    // Parses an anchor and an optional end anchor (null pointer for none). Never fails: an anchor that is
    // not an object gives an empty Locator, and a member of the wrong kind leaves its field absent. The end
    // anchor only supplies `page_end`, `folio_end` and the end time.
    static Locator from_anchor(const base::Json& anchor, const base::Json* end = nullptr);

    bool operator==(const Locator&) const = default;
};

// The anchor URI of a Locator: "qorv:", the percent-encoded label, then "#" and the "&"-joined parts of
// the fields present (nothing after the label when none is). Times are rounded to six decimals, region
// values given in percent rounded to four, both written by format_number.
std::string write_anchor_uri(const Locator& locator, std::string_view label);

// The anchor URI of an anchor and its optional end (null pointer or JSON null for none). Fails with
// InvalidAnchor "anchor must be a JSON object" when the anchor is not an object; nothing else is checked.
tl::expected<std::string, QorvError> anchor_uri(std::string_view label, const base::Json& anchor,
                                                const base::Json* end = nullptr);

// The document label of a hexadecimal digest: "sha256-" and the digest with ASCII letters lowered. The
// digest is not checked.
std::string sha256_id(std::string_view hex_digest);

// The UTF-8 bytes of a text with every byte outside A-Z, a-z, 0-9 and "-._~" written as "%" and two
// upper-case hexadecimal digits ("ñ" gives "%C3%B1").
std::string percent_encode(std::string_view text);

// A JSON number that is a non-negative whole number, else none (also for no value, a null pointer). An
// unsigned integer is taken as it is; a signed integer or a double is taken as a double and must be 0 or
// more with no fraction (NaN gives none), and saturates at 18446744073709551615.
std::optional<std::uint64_t> whole_number(const base::Json* value);

}  // namespace qorv
