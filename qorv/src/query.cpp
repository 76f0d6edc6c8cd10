// Query parsing for search: quoted phrases, word runs, CJK detection, fold keys for duplicate terms and the
// FTS5 MATCH expression. Unicode data (normalisation, general categories, lower case) comes from ICU.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/keyed_hash.hpp"
#include "base/text.hpp"
#include "qorv/search_lexical.hpp"

namespace qorv {

namespace {

// Code points handed to ICU in one piece at most; longer texts are cut where the normaliser says a cut
// changes nothing (a code point with a normalisation boundary before it). UnicodeString lengths are 32-bit.
constexpr std::size_t kSegmentCodePoints = std::size_t{1} << 24;
// Hard cut for a run with no boundary at all (only combining marks): keeps every piece within ICU's range.
constexpr std::size_t kMaxSegmentCodePoints = std::size_t{1} << 28;

// The code points of UTF-8 bytes; an ill-formed sequence reads as U+FFFD.
std::u32string decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size())
        out.push_back(base::next_code_point(text, pos));
    return out;
}

// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encode(std::u32string_view cps) {
    std::string out;
    out.reserve(cps.size());
    for (char32_t c : cps)
        append_utf8(out, c);
    return out;
}

// Appends the code points of a UnicodeString.
void append_code_points(std::u32string& out, const icu::UnicodeString& s) {
    for (int32_t i = 0; i < s.length();) {
        UChar32 c = s.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        i += U16_LENGTH(c);
    }
}

// The text normalised by `form`, piece by piece at normalisation boundaries (so the result equals the
// normalisation of the whole). A normaliser that is unavailable leaves the text unchanged.
std::u32string normalize(std::u32string_view cps, const icu::Normalizer2* form) {
    if (form == nullptr)
        return std::u32string(cps);
    std::u32string out;
    out.reserve(cps.size());
    std::size_t start = 0;
    while (start < cps.size()) {
        std::size_t end = start;
        while (end < cps.size()) {
            std::size_t len = end - start;
            if (len >= kMaxSegmentCodePoints ||
                (len >= kSegmentCodePoints && form->hasBoundaryBefore(static_cast<UChar32>(cps[end]))))
                break;
            ++end;
        }
        icu::UnicodeString piece = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(cps.data() + start),
                                                                 static_cast<int32_t>(end - start));
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeString normalized = form->normalize(piece, status);
        if (U_FAILURE(status))
            append_code_points(out, piece);
        else
            append_code_points(out, normalized);
        start = end;
    }
    return out;
}

const icu::Normalizer2* nfc() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* form = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? form : nullptr;
}

const icu::Normalizer2* nfd() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* form = icu::Normalizer2::getNFDInstance(status);
    return U_SUCCESS(status) ? form : nullptr;
}

// Letters, marks and numbers are word characters; everything else separates words.
bool is_word_char(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// Whether a code point belongs to one of the CJK blocks that mark a query as CJK.
bool is_cjk(char32_t c) {
    return (c >= 0x2E80 && c <= 0x2FDF) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3100 && c <= 0x312F) ||
           (c >= 0x3130 && c <= 0x318F) || (c >= 0x31A0 && c <= 0x31FF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA960 && c <= 0xA97F) || (c >= 0xAC00 && c <= 0xD7AF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF66 && c <= 0xFF9F) || (c >= 0x20000 && c <= 0x3FFFF);
}

// The word runs of code points, as UTF-8 texts.
std::vector<std::string> runs_of(std::u32string_view cps) {
    std::vector<std::string> runs;
    std::size_t i = 0;
    while (i < cps.size()) {
        if (!is_word_char(cps[i])) {
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < cps.size() && is_word_char(cps[i]))
            ++i;
        runs.push_back(encode(cps.substr(start, i - start)));
    }
    return runs;
}

constexpr char32_t kStraightQuote = 0x0022;
constexpr char32_t kLeftAngle = 0x00AB;
constexpr char32_t kRightAngle = 0x00BB;
constexpr char32_t kLeftDouble = 0x201C;
constexpr char32_t kRightDouble = 0x201D;
constexpr char32_t kLowDouble = 0x201E;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Finds closing quotes of one kind. Searches start at non-decreasing positions (the parse only moves
// forward), so the cursor never goes back and a text full of unclosed openers is still parsed in linear time.
class CloserCursor {
public:
    explicit CloserCursor(char32_t closer) : closer_(closer) {}

    // The index of the first closer at or after `from`, or kNone.
    std::size_t find(std::u32string_view cps, std::size_t from) {
        if (at_ < from)
            at_ = from;
        while (at_ < cps.size() && cps[at_] != closer_)
            ++at_;
        return at_ < cps.size() ? at_ : kNone;
    }

private:
    char32_t closer_;
    std::size_t at_ = 0;
};

// The closing quotes of the four openers.
struct Closers {
    CloserCursor straight{kStraightQuote};
    CloserCursor angle{kRightAngle};
    CloserCursor left_double{kLeftDouble};
    CloserCursor right_double{kRightDouble};

    // The index of the closer of `opener` at or after `from`, kNone when there is none or `opener` opens
    // nothing.
    std::size_t find(std::u32string_view cps, char32_t opener, std::size_t from) {
        switch (opener) {
            case kStraightQuote:
                return straight.find(cps, from);
            case kLeftAngle:
                return angle.find(cps, from);
            case kLeftDouble:
                return right_double.find(cps, from);
            case kLowDouble:
                return std::min(left_double.find(cps, from), right_double.find(cps, from));
            default:
                return kNone;
        }
    }
};

bool is_opener(char32_t c) {
    return c == kStraightQuote || c == kLeftAngle || c == kLeftDouble || c == kLowDouble;
}

}  // namespace

std::vector<std::string> word_runs(std::string_view text) {
    return runs_of(decode(text));
}

std::string fold_key(std::string_view text) {
    std::u32string decomposed = normalize(decode(text), nfd());
    std::u32string kept;
    kept.reserve(decomposed.size());
    for (char32_t c : decomposed) {
        if (u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK)
            kept.push_back(c);
    }
    // Full lower case (one code point may become several), in pieces within ICU's length range.
    std::string out;
    out.reserve(kept.size());
    for (std::size_t start = 0; start < kept.size(); start += kMaxSegmentCodePoints) {
        std::size_t len = std::min(kMaxSegmentCodePoints, kept.size() - start);
        icu::UnicodeString piece = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(kept.data() + start),
                                                                 static_cast<int32_t>(len));
        piece.toLower(icu::Locale::getRoot());
        std::u32string lowered;
        append_code_points(lowered, piece);
        for (char32_t c : lowered)
            append_utf8(out, c);
    }
    return out;
}

ParsedQuery parse_query(std::string_view query) {
    std::u32string cps = normalize(decode(query), nfc());
    Closers closers;

    ParsedQuery parsed;
    parsed.cjk = std::any_of(cps.begin(), cps.end(), is_cjk);
    std::u32string rest;
    std::vector<std::string> phrases;
    std::size_t i = 0;
    while (i < cps.size()) {
        char32_t c = cps[i];
        if (!is_opener(c)) {
            rest.push_back(c);
            ++i;
            continue;
        }
        std::size_t close = closers.find(cps, c, i + 1);
        if (close == kNone) {
            // An opener without a closer separates words and is dropped.
            rest.push_back(U' ');
            ++i;
            continue;
        }
        std::u32string_view phrase(cps.data() + i + 1, close - i - 1);
        std::vector<std::string> runs = runs_of(phrase);
        if (!runs.empty()) {
            std::string joined = std::move(runs[0]);
            for (std::size_t k = 1; k < runs.size(); ++k) {
                joined += ' ';
                joined += runs[k];
            }
            phrases.push_back(std::move(joined));
        }
        i = close + 1;
    }

    std::vector<std::string> terms;
    if (!phrases.empty()) {
        terms = std::move(phrases);
        parsed.all_terms = true;
    } else {
        terms = runs_of(rest);
    }

    // The first term of each fold key stays, as written. Only the first kMaxQueryTerms distinct terms are
    // kept: a query of thousands of terms would otherwise hold the document's connection for a minute.
    std::unordered_set<std::string, base::TextHash, std::equal_to<>> seen;  // the query's words: keyed hash
    for (std::string& term : terms) {
        if (parsed.terms.size() == kMaxQueryTerms)
            break;
        if (seen.insert(fold_key(term)).second)
            parsed.terms.push_back(std::move(term));
    }
    return parsed;
}

std::optional<std::string> fts_expression(const ParsedQuery& query) {
    if (query.terms.empty())
        return std::nullopt;
    std::string_view joiner = query.all_terms ? " AND " : " OR ";
    std::string out;
    for (std::size_t i = 0; i < query.terms.size(); ++i) {
        if (i > 0)
            out += joiner;
        out += '"';
        for (char ch : query.terms[i]) {
            if (ch == '"')
                out += '"';
            out += ch;
        }
        out += '"';
    }
    return out;
}

}  // namespace qorv
