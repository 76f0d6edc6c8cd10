// Loading the model catalogue: the JSON text read strictly into the catalogue records.
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/json.hpp"
#include "qorv/infer/catalog.hpp"

namespace qorv::infer {

namespace {

using base::Json;

// The first fault of a load; caught in load_catalog, so it never leaves the library.
struct Fault {
    // The whole text of the fault, beginning with the place of the offending value, e.g.
    // "models[2].files[0].bytes: expected a non-negative integer"; load_catalog turns it into the
    // `Json` error unchanged.
    std::string message;
};

// Every check below calls this and relies on it not returning, so code after a failed check never
// runs and parsing stops at the first fault.
[[noreturn]] void fail(std::string message) {
    throw Fault{std::move(message)};
}

// The members of one object that the record knows, found by exact name; other members are skipped. Repeated
// keys never get here: the parser refuses them.
class Members {
public:
    // The object pointer is set only after the type check passes, so `find` and everything built
    // on it always see an object.
    Members(const Json& value, std::string where) : where_(std::move(where)) {
        if (!value.is_object())
            fail(fmt::format("{}: expected an object", where_));
        object_ = &value;
    }

    const std::string& where() const { return where_; }

    // The member, or null when it is absent.
    const Json* find(std::string_view key) const { return base::find_member(*object_, key); }

    // A required member.
    const Json& required(std::string_view key) const {
        // Absent and null are told apart: a null member is found here, and the typed readers then
        // refuse it, unlike `optional_text`.
        const Json* v = find(key);
        if (v == nullptr)
            fail(fmt::format("{}: missing key \"{}\"", where_, key));
        return *v;
    }

    std::string text(std::string_view key) const { return as_text(required(key), at(key)); }

    // An optional text: absent or null is none.
    std::optional<std::string> optional_text(std::string_view key) const {
        const Json* v = find(key);
        if (v == nullptr || v->is_null())
            return std::nullopt;
        return as_text(*v, at(key));
    }

    std::uint64_t unsigned_integer(std::string_view key) const { return as_unsigned(required(key), at(key)); }

    bool boolean(std::string_view key) const { return as_bool(required(key), at(key)); }

    // Every item is reported at the same place "where.key", without its index.
    std::vector<std::string> texts(std::string_view key) const {
        std::vector<std::string> out;
        const std::string where = at(key);
        for (const Json& item : array(key))
            out.push_back(as_text(item, where));
        return out;
    }

    const Json& array(std::string_view key) const {
        const Json& v = required(key);
        if (!v.is_array())
            fail(fmt::format("{}: expected an array", at(key)));
        return v;
    }

    // "where.key", the place of a member in messages.
    std::string at(std::string_view key) const { return fmt::format("{}.{}", where_, key); }

    static std::string as_text(const Json& v, const std::string& where) {
        if (!v.is_string())
            fail(fmt::format("{}: expected a string", where));
        return v.get<std::string>();
    }

    // A non-negative JSON integer; 2.0 and 2e0 are numbers with a fraction part and are refused.
    static std::uint64_t as_unsigned(const Json& v, const std::string& where) {
        // Only integers pass. For example, 5 is accepted, while -3 reaches the second test and is
        // refused because it is not 0, and 2.5 fails both tests.
        if (v.is_number_unsigned())
            return v.get<std::uint64_t>();
        if (v.is_number_integer() && v.get<std::int64_t>() == 0)
            return 0;  // "-0"
        fail(fmt::format("{}: expected a non-negative integer", where));
    }

    static bool as_bool(const Json& v, const std::string& where) {
        if (!v.is_boolean())
            fail(fmt::format("{}: expected a boolean", where));
        return v.get<bool>();
    }

private:
    const Json* object_ = nullptr;
    std::string where_;
};

// Names are matched exactly against `kind_name` of each of the three kinds, so case matters:
// "Embed" is refused.
ModelKind parse_kind(const Json& v, const std::string& where) {
    const std::string name = Members::as_text(v, where);
    for (ModelKind k : {ModelKind::Embed, ModelKind::Generate, ModelKind::Judge})
        if (kind_name(k) == name)
            return k;
    fail(fmt::format("{}: unknown model kind \"{}\"", where, name));
}

// The same exact matching as `parse_kind`, against the six platform names.
Platform parse_platform(const Json& v, const std::string& where) {
    const std::string name = Members::as_text(v, where);
    for (Platform p :
         {Platform::Macos, Platform::Ios, Platform::Windows, Platform::Linux, Platform::Android, Platform::Web})
        if (platform_name(p) == name)
            return p;
    fail(fmt::format("{}: unknown platform \"{}\"", where, name));
}

// A JSON number as a 32-bit float; magnitudes beyond the float range become infinities.
float as_float(const Json& v, const std::string& where) {
    if (!v.is_number())
        fail(fmt::format("{}: expected a number", where));
    // For example, 1e39 is above the float maximum of about 3.4e38 and becomes +infinity; a value
    // within range is rounded to the nearest float by the cast.
    const double d = v.get<double>();
    if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
        return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

Calibration parse_calibration(const Json& v, const std::string& where) {
    Members m(v, where);
    Calibration c;
    // Both members are required; temperature may be any JSON number, so 0, negative and infinite
    // temperatures all pass here.
    c.temperature = as_float(m.required("temperature"), m.at("temperature"));
    c.prior_correction = m.boolean("prior_correction");
    return c;
}

// One safe path component: letters, digits, ".", "_" and "-", and not "." or "..". An id names a folder of the
// model cache, so nothing else may reach a path from it.
bool is_safe_id(std::string_view id) {
    // For example, "model-1.q4" passes, while "a/b", "a b" and the empty id fail; "..." passes
    // because only "." and ".." are refused as whole ids.
    if (id.empty() || id == "." || id == "..")
        return false;
    for (char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// A relative "/"-separated path with no empty, "." or ".." segment and no "\", ":" or NUL: it stays inside
// the model's folder whatever it holds.
bool is_safe_path(std::string_view path) {
    if (path.empty())
        return false;
    // The path is split at each "/" and every segment is checked. For example, "a//b", "dir/" and
    // "/abs" each produce an empty segment and fail, and "a/../b" fails on "..".
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view segment =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment.empty() || segment == "." || segment == "..")
            return false;
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    // The view has length 3, so the NUL byte is one of the searched characters and is not taken as
    // the end of the string.
    return path.find_first_of(std::string_view("\\:\0", 3)) == std::string_view::npos;
}

FileEntry parse_file(const Json& v, const std::string& where) {
    Members m(v, where);
    FileEntry f;
    f.role = m.text("role");
    f.path = m.text("path");
    f.url = m.text("url");
    f.bytes = m.unsigned_integer("bytes");
    // The key must be present, but null is allowed and leaves the digest unset; a given digest
    // must be 64 lower-case hex digits.
    const Json& sha = m.required("sha256");
    if (!sha.is_null()) {
        std::string digest = Members::as_text(sha, m.at("sha256"));
        if (!is_sha256_hex(digest))
            fail(fmt::format("{}: expected 64 lower-case hexadecimal digits or null", m.at("sha256")));
        f.sha256 = std::move(digest);
    }
    // The path is checked only after every field has been read, so a missing or mistyped member is
    // reported before an unsafe path, and this message carries no place.
    if (!is_safe_path(f.path))
        fail(fmt::format("invalid file path {}", f.path));
    return f;
}

CatalogEntry parse_entry(const Json& v, const std::string& where) {
    Members m(v, where);
    CatalogEntry e;
    e.id = m.text("id");
    e.name = m.text("name");
    e.family = m.text("family");
    // Both `kind` and the `kinds` array are required and parsed independently; nothing here checks
    // that `kind` appears in `kinds`.
    e.kind = parse_kind(m.required("kind"), m.at("kind"));
    for (const Json& k : m.array("kinds"))
        e.kinds.push_back(parse_kind(k, m.at("kinds")));
    e.engine = m.text("engine");
    e.format = m.text("format");
    e.license = m.text("license");
    e.license_url = m.optional_text("license_url");
    e.source = m.text("source");
    e.revision = m.text("revision");
    e.bytes = m.unsigned_integer("bytes");
    const Json& files = m.array("files");
    for (std::size_t i = 0; i < files.size(); ++i)
        e.files.push_back(parse_file(files[i], fmt::format("{}.files[{}]", where, i)));
    e.modalities = m.texts("modalities");
    for (const Json& p : m.array("platforms"))
        e.platforms.push_back(parse_platform(p, m.at("platforms")));
    e.min_memory_mb = m.unsigned_integer("min_memory_mb");
    e.space_version = m.optional_text("space_version");
    e.dtype = m.optional_text("dtype");
    // An absent or null `judge_calibration` leaves none, while a present one needs both `choice`
    // and `noul` as objects.
    if (const Json* jc = m.find("judge_calibration"); jc != nullptr && !jc->is_null()) {
        Members c(*jc, m.at("judge_calibration"));
        e.judge_calibration = JudgeCalibration{parse_calibration(c.required("choice"), c.at("choice")),
                                               parse_calibration(c.required("noul"), c.at("noul"))};
    }
    e.notes = m.optional_text("notes");
    // An absent member leaves the record's default, and a present one must be a boolean.
    if (const Json* p = m.find("published"); p != nullptr)
        e.published = Members::as_bool(*p, m.at("published"));  // null is refused; absent is true
    // The id is checked last, after all structural checks, so an unsafe id is reported only for an
    // otherwise well-formed entry.
    if (!is_safe_id(e.id))
        fail(fmt::format("invalid model id {}", e.id));
    return e;
}

// Platform and kind keys are kept as raw strings and are not checked against the known names, and
// the listed ids are not checked against the models.
Recommendations parse_recommendations(const Json& v, const std::string& where) {
    if (!v.is_object())
        fail(fmt::format("{}: expected an object", where));
    Recommendations out;
    for (const auto& [platform, kinds] : v.items()) {
        const std::string at_platform = fmt::format("{}.{}", where, platform);
        if (!kinds.is_object())
            fail(fmt::format("{}: expected an object", at_platform));
        // `operator[]` creates the platform's map even when its kinds object is empty, so such a
        // platform still appears in the result.
        auto& per_kind = out[platform];
        for (const auto& [kind, ids] : kinds.items()) {
            const std::string at_kind = fmt::format("{}.{}", at_platform, kind);
            if (!ids.is_array())
                fail(fmt::format("{}: expected an array", at_kind));
            auto& list = per_kind[kind];
            for (const Json& id : ids)
                list.push_back(Members::as_text(id, at_kind));
        }
    }
    return out;
}

Catalog parse_catalog(const Json& root) {
    Members m(root, "catalog");
    Catalog c;
    // The number is read as 64 bits and then range-checked, so 4294967296 is refused instead of
    // wrapping to 0.
    const std::uint64_t format = m.unsigned_integer("qorv_models");
    if (format > std::numeric_limits<std::uint32_t>::max())
        fail(fmt::format("{}: {} is out of range", m.at("qorv_models"), format));
    c.qorv_models = static_cast<std::uint32_t>(format);
    c.updated = m.text("updated");
    const Json& models = m.array("models");
    for (std::size_t i = 0; i < models.size(); ++i)
        c.models.push_back(parse_entry(models[i], fmt::format("models[{}]", i)));
    c.recommendations = parse_recommendations(m.required("recommendations"), m.at("recommendations"));
    return c;
}

}  // namespace

// The last case breaks to the shared return, so every path returns, and a value outside the named
// kinds also yields "judge".
std::string_view kind_name(ModelKind kind) {
    switch (kind) {
        case ModelKind::Embed:
            return "embed";
        case ModelKind::Generate:
            return "generate";
        case ModelKind::Judge:
            break;
    }
    return "judge";
}

// Built the same way as `kind_name`: any value that is not one of the five earlier platforms
// yields "web".
std::string_view platform_name(Platform platform) {
    switch (platform) {
        case Platform::Macos:
            return "macos";
        case Platform::Ios:
            return "ios";
        case Platform::Windows:
            return "windows";
        case Platform::Linux:
            return "linux";
        case Platform::Android:
            return "android";
        case Platform::Web:
            break;
    }
    return "web";
}

// Upper-case digits are refused, so "ABCD..." fails even at length 64.
bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Parses with repeated keys refused, then reads the records; the first fault is the `Json` error.
tl::expected<Catalog, InferError> load_catalog(std::string_view text) {
    // Repeated keys fail here, at the parser, which is why `Members` never sees them; the parser's
    // own message becomes the `Json` error.
    auto root = base::parse_json(text, base::kMaxJsonDepth, /*refuse_duplicate_keys=*/true);
    if (!root)
        return tl::unexpected(InferError(InferError::Kind::Json, root.error().to_string()));
    // Only `Fault` is caught, so any other exception thrown by the JSON library propagates to the
    // caller.
    try {
        return parse_catalog(*root);
    } catch (const Fault& f) {
        return tl::unexpected(InferError(InferError::Kind::Json, f.message));
    }
}

// The built-in catalogue goes through the same strict parsing, so a fault in it is reported as a
// `Json` error too.
tl::expected<Catalog, InferError> load_catalog() {
    return load_catalog(builtin_catalog_text());
}

}  // namespace qorv::infer
