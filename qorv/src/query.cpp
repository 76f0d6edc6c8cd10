// Query parsing for search: quoted phrases, word runs, CJK detection, fold keys for duplicate terms and the
// FTS5 MATCH expression. Unicode data (normalisation, general categories, lower case) comes from ICU, which
// is handed the text as UTF-8.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include "base/keyed_hash.hpp"
#include "base/text.hpp"
#include "qorv/search_lexical.hpp"

namespace qorv {

namespace {

// Bytes handed to ICU in one piece at most (its lengths are 32-bit); a longer text is cut where the cut changes
// nothing: before a code point the normaliser has a boundary before. A run with no such boundary at all (only
// combining marks) is cut at twice this.
constexpr std::size_t kPieceBytes = std::size_t{1} << 28;

using base::append_utf8;

// The text with every ill-formed sequence read as U+FFFD: a view of `text` itself when it is well formed,
// else of `storage`, which then holds the mended copy.
std::string_view well_formed(std::string_view text, std::string& storage) {
    if (base::is_valid_utf8(text))
        return text;
    storage.reserve(text.size() + text.size() / 2);
    std::size_t pos = 0;
    while (pos < text.size())
        append_utf8(storage, base::next_code_point(text, pos));
    return storage;
}

// The place of the first code point at or after `from` that the normaliser has a boundary before, at most
// `limit` (a place where the text may be cut without changing its normalisation).
std::size_t boundary_at_or_after(std::string_view text, std::size_t from, std::size_t limit,
                                 const icu::Normalizer2& form) {
    std::size_t pos = from;
    while (pos < limit && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80)
        ++pos;
    while (pos < limit) {
        std::size_t next = pos;
        if (form.hasBoundaryBefore(static_cast<UChar32>(base::next_code_point(text, next))))
            return pos;
        pos = next;
    }
    return limit;
}

// Well-formed UTF-8 text normalised by `form`: a view of `text` when it is normalised already, else of
// `storage`. The text goes to ICU as UTF-8, piece by piece at boundaries, so the result equals the
// normalisation of the whole and no UTF-16 or UTF-32 copy of it is made. A normaliser that is unavailable
// leaves the text unchanged.
std::string_view normalize(std::string_view text, const icu::Normalizer2* form, std::string& storage) {
    if (form == nullptr)
        return text;
    UErrorCode status = U_ZERO_ERROR;
    if (text.size() < kPieceBytes &&
        form->isNormalizedUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), status) &&
        U_SUCCESS(status))
        return text;
    storage.clear();
    storage.reserve(text.size());
    icu::StringByteSink<std::string> sink(&storage);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.size();
        if (end - start > kPieceBytes)
            end =
                boundary_at_or_after(text, start + kPieceBytes, std::min(text.size(), start + 2 * kPieceBytes), *form);
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            ++end;
        status = U_ZERO_ERROR;
        form->normalizeUTF8(0, icu::StringPiece(text.data() + start, static_cast<int32_t>(end - start)), sink, nullptr,
                            status);
        if (U_FAILURE(status))
            storage.append(text.data() + start, end - start);
        start = end;
    }
    return storage;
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

// Calls `f` with each maximal run of word characters of well-formed UTF-8 text (a view into it).
template <class F>
void for_each_run(std::string_view text, F&& f) {
    std::size_t pos = 0;
    std::size_t start = std::string_view::npos;
    while (pos < text.size()) {
        const std::size_t here = pos;
        const bool word = is_word_char(base::next_code_point(text, pos));
        if (word && start == std::string_view::npos) {
            start = here;
        } else if (!word && start != std::string_view::npos) {
            f(text.substr(start, here - start));
            start = std::string_view::npos;
        }
    }
    if (start != std::string_view::npos)
        f(text.substr(start));
}

constexpr char32_t kStraightQuote = 0x0022;
constexpr char32_t kLeftAngle = 0x00AB;
constexpr char32_t kRightAngle = 0x00BB;
constexpr char32_t kLeftDouble = 0x201C;
constexpr char32_t kRightDouble = 0x201D;
constexpr char32_t kLowDouble = 0x201E;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Finds closing quotes of one kind in well-formed UTF-8 text (its bytes, which match no part of another code
// point). Searches start at non-decreasing places (the parse only moves forward), so no byte is searched twice
// and a text full of unclosed openers is still parsed in linear time.
class CloserCursor {
public:
    explicit CloserCursor(char32_t closer) { append_utf8(closer_, closer); }

    // The place of the first closer at or after `from`, or kNone.
    std::size_t find(std::string_view text, std::size_t from) {
        if (found_ != kNone && found_ >= from)
            return found_;
        if (none_after_ <= from)
            return kNone;
        found_ = text.find(closer_, from);
        if (found_ == std::string_view::npos) {
            found_ = kNone;
            none_after_ = from;
        }
        return found_;
    }

private:
    std::string closer_;
    std::size_t found_ = kNone;       // the last closer found
    std::size_t none_after_ = kNone;  // no closer lies at or after this place
};

// The closing quotes of the four openers.
struct Closers {
    CloserCursor straight{kStraightQuote};
    CloserCursor angle{kRightAngle};
    CloserCursor left_double{kLeftDouble};
    CloserCursor right_double{kRightDouble};

    // The place of the closer of `opener` at or after `from`, kNone when there is none or `opener` opens
    // nothing.
    std::size_t find(std::string_view text, char32_t opener, std::size_t from) {
        switch (opener) {
            case kStraightQuote:
                return straight.find(text, from);
            case kLeftAngle:
                return angle.find(text, from);
            case kLeftDouble:
                return right_double.find(text, from);
            case kLowDouble:
                return std::min(left_double.find(text, from), right_double.find(text, from));
            default:
                return kNone;
        }
    }
};

bool is_opener(char32_t c) {
    return c == kStraightQuote || c == kLeftAngle || c == kLeftDouble || c == kLowDouble;
}

// The distinct terms of one kind, as they come: the first term of each fold key, up to kMaxQueryTerms.
class DistinctTerms {
public:
    bool full() const { return terms_.size() == kMaxQueryTerms; }
    void add(std::string term) {
        if (!full() && seen_.insert(fold_key(term)).second)
            terms_.push_back(std::move(term));
    }
    std::vector<std::string> take() { return std::move(terms_); }

private:
    std::vector<std::string> terms_;
    std::unordered_set<std::string, base::TextHash, std::equal_to<>> seen_;  // the query's words: keyed hash
};

}  // namespace

std::vector<std::string> word_runs(std::string_view text) {
    std::string storage;
    std::vector<std::string> runs;
    for_each_run(well_formed(text, storage), [&](std::string_view run) { runs.emplace_back(run); });
    return runs;
}

std::string fold_key(std::string_view text) {
    std::string mended, decomposed_storage;
    const std::string_view decomposed = normalize(well_formed(text, mended), nfd(), decomposed_storage);
    std::string kept;
    kept.reserve(decomposed.size());
    for (std::size_t pos = 0; pos < decomposed.size();) {
        const std::size_t here = pos;
        if (u_charType(static_cast<UChar32>(base::next_code_point(decomposed, pos))) != U_NON_SPACING_MARK)
            kept.append(decomposed.data() + here, pos - here);
    }
    std::string out;
    out.reserve(kept.size());
    base::append_lower_case(kept, out);
    return out;
}

ParsedQuery parse_query(std::string_view query) {
    // Everything stays UTF-8, and only what is kept is copied: the terms as they come, not the whole query
    // split into words first (a query of millions of words took twenty times its size).
    std::string mended, normalized;
    const std::string_view text = normalize(well_formed(query, mended), nfc(), normalized);
    Closers closers;

    ParsedQuery parsed;
    DistinctTerms phrases;
    DistinctTerms runs;
    bool any_phrase = false;
    // The run of word characters outside phrases being read, as its pieces of the text: a quoted part in its
    // middle joins its two halves. Copied once it ends, to its own size.
    std::vector<std::string_view> run;
    const auto end_run = [&] {
        if (run.empty())
            return;
        std::size_t size = 0;
        for (std::string_view piece : run)
            size += piece.size();
        std::string term;
        term.reserve(size);
        for (std::string_view piece : run)
            term.append(piece);
        runs.add(std::move(term));
        run.clear();
    };
    for (std::size_t pos = 0; pos < text.size() && !parsed.cjk;)
        parsed.cjk = is_cjk(base::next_code_point(text, pos));
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t next = i;
        const char32_t c = base::next_code_point(text, next);
        if (!is_opener(c)) {
            if (!is_word_char(c))
                end_run();
            else if (!runs.full() && !run.empty() && run.back().data() + run.back().size() == text.data() + i)
                run.back() = std::string_view(run.back().data(), run.back().size() + (next - i));
            else if (!runs.full())
                run.push_back(text.substr(i, next - i));
            i = next;
            continue;
        }
        const std::size_t close = closers.find(text, c, next);
        if (close == kNone) {
            // An opener without a closer separates words and is dropped.
            end_run();
            i = next;
            continue;
        }
        std::string joined;
        for_each_run(text.substr(next, close - next), [&](std::string_view r) {
            if (!joined.empty())
                joined += ' ';
            joined.append(r);
        });
        if (!joined.empty()) {
            any_phrase = true;
            phrases.add(std::move(joined));
        }
        i = close;
        base::next_code_point(text, i);
    }
    end_run();

    // The first term of each fold key stays, as written. Only the first kMaxQueryTerms distinct terms are
    // kept: a query of thousands of terms would otherwise hold the document's connection for a minute.
    if (any_phrase) {
        parsed.terms = phrases.take();
        parsed.all_terms = true;
    } else {
        parsed.terms = runs.take();
    }
    return parsed;
}

std::optional<std::string> fts_expression(const ParsedQuery& query) {
    if (query.terms.empty())
        return std::nullopt;
    std::string_view joiner = query.all_terms ? " AND " : " OR ";
    // Sized first, so that a query of long words is not written through buffers that double.
    std::size_t size = 0;
    for (const std::string& term : query.terms)
        size += joiner.size() + 2 + term.size() + static_cast<std::size_t>(std::count(term.begin(), term.end(), '"'));
    std::string out;
    out.reserve(size);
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
