// Canonical JSON: one member order, one rounding and notation for numbers, one string escaping, no
// whitespace; the content hash and the anchor comparisons are built on it. Also the number-to-text rule.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace qorv {

// Orders two texts by their UTF-16 code units, the first difference deciding and a prefix first. A
// character above U+FFFF counts as its surrogate pair, so it sorts before U+E000..U+FFFF. Texts are
// decoded from UTF-8; a byte that does not start a well-formed sequence counts as one U+FFFD, and two
// different texts that decode alike are then ordered by their bytes, so only equal texts compare equal.
std::strong_ordering cmp_utf16(std::string_view a, std::string_view b);

// Rounds a finite double to `digits` decimals: its exact value written in fixed-point notation with
// exactly that many fraction digits (ties to the even last digit), read back as the nearest double, and
// negative zero made zero. Infinities and NaN, a text that cannot be read back, and `digits` outside
// 0..20 give x unchanged.
double round_decimals(double x, int digits);

// The six-decimal rounding of canonical numbers and anchor times: round_decimals(x, 6).
double round6(double x);

// A JSON number as a signed 64-bit integer: a signed integer as it is, an unsigned one above the range as
// the largest signed value, a double truncated toward zero and saturated at both ends (NaN gives 0). None
// for a value that is not a number.
std::optional<std::int64_t> saturating_int64(const base::Json& number);

// ECMAScript's Number-to-String text of a double over the shortest round-trip digits: "12" for 12.0,
// "0.000001", "1.5e-7", "1e+21", "-2.5"; "0" for both zeros; "null" for infinities and NaN.
std::string format_number(double x);

// The canonical text of a JSON number: an unsigned or signed integer in exact decimal; a double rounded
// to six decimals (when finite) and written by format_number. A value that is not a number gives "null".
std::string write_canonical_number(const base::Json& number);

// Appends `text` to `out` in double quotes, escaping quote, backslash and U+0000..U+001F (the short
// escapes \b \t \n \f \r where they exist, else \u00xx in lower-case hex); every other byte is copied.
void write_canonical_string(std::string_view text, std::string& out);

// Appends the canonical text of any JSON value to `out`: no whitespace, object members in cmp_utf16
// order of their keys, numbers by write_canonical_number, strings by write_canonical_string. The value
// need not be canonical: its text equals the text of canonicalize(value).
void write_canonical(const base::Json& value, std::string& out);

// A new value in canonical form: object members in cmp_utf16 key order, doubles rounded to six decimals,
// whole doubles below 2^53 in magnitude turned into integers (unsigned from zero up, signed below),
// infinite and NaN doubles turned into null. Everything else is copied; the input is not changed.
base::Json canonicalize(const base::Json& value);

}  // namespace qorv
