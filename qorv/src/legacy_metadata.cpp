// The conversion of a legacy 4.x document's bibliographic metadata (an object with Spanish keys) into the
// CSL-JSON item that format 5.x stores, with legacy data CSL has no variable for kept under "qorv".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/json_builder.hpp"
#include "base/text.hpp"
#include "qorv/legacy.hpp"

namespace qorv {

namespace {

using base::find_member;

using Json = base::Json;

// One legacy word and its CSL word.
struct Word {
    std::string_view legacy;
    std::string_view csl;
};

// The CSL word of `text` in `table` (exact comparison), or none.
template <std::size_t N>
std::optional<std::string_view> find_word(const Word (&table)[N], std::string_view text) {
    for (const Word& w : table) {
        if (w.legacy == text)
            return w.csl;
    }
    return std::nullopt;
}

constexpr Word kKeys[] = {
    {"doi", "DOI"},
    {"url", "URL"},
    {"isbn", "ISBN"},
    {"anio", "issued"},
    {"fecha", "issued"},
    {"lugar", "publisher-place"},
    {"titulo", "title"},
    {"numero", "issue"},
    {"idioma", "language"},
    {"autores", "author"},
    {"revista", "container-title"},
    {"volumen", "volume"},
    {"tituloOriginal", "original-title"},
    {"entrevistadores", "interviewer"},
    {"paginas", "page"},
    {"edicion", "edition"},
    {"tipoCSL", "type"},
    {"resumen", "abstract"},
    {"editores", "editor"},
    {"sinFecha", "undated"},
    {"subtitulo", "subtitle"},
    {"editorial", "publisher"},
    {"coleccion", "collection-title"},
    {"contenedor", "container-title"},
    {"traductores", "translator"},
    {"anioOriginal", "original-date"},
    {"idiomaOriginal", "original_language"},
};

// Legacy kinds whose CSL type is not "book".
constexpr Word kKindTypes[] = {
    {"web", "webpage"},   {"hoja", "dataset"},   {"audio", "speech"},        {"video", "motion_picture"},
    {"fotos", "graphic"}, {"imagen", "graphic"}, {"presentacion", "speech"},
};

// Legacy keys copied unchanged under their CSL names, in result order.
constexpr Word kCopied[] = {
    {"editorial", "publisher"},
    {"lugar", "publisher-place"},
    {"coleccion", "collection-title"},
    {"volumen", "volume"},
    {"numero", "issue"},
    {"paginas", "page"},
    {"edicion", "edition"},
    {"doi", "DOI"},
    {"isbn", "ISBN"},
    {"url", "URL"},
    {"idioma", "language"},
    {"resumen", "abstract"},
};

// Legacy person lists and their CSL roles, in result order.
constexpr Word kRoles[] = {
    {"autores", "author"},
    {"editores", "editor"},
    {"traductores", "translator"},
    {"entrevistadores", "interviewer"},
};

// Legacy words for where a value was found.
constexpr Word kSources[] = {
    {"impresores", "printers"},
    {"lectura", "reading"},
    {"usuario", "user"},
    {"colofon", "colophon"},
};

// Present: the member exists and is not null, the empty string or an empty array (false, 0 and {} count).
bool present(const Json* v) {
    if (v == nullptr || v->is_null())
        return false;
    if (v->is_string())
        return !v->get_ref<const std::string&>().empty();
    if (v->is_array())
        return !v->empty();
    return true;
}

// Truthy: the member is true, a number other than zero, or a non-empty string, array or object.
bool truthy(const Json* v) {
    if (v == nullptr)
        return false;
    switch (v->type()) {
        case Json::value_t::boolean:
            return v->get<bool>();
        case Json::value_t::number_unsigned:
            return v->get<std::uint64_t>() != 0;
        case Json::value_t::number_integer:
            return v->get<std::int64_t>() != 0;
        case Json::value_t::number_float:
            return v->get<double>() != 0.0;
        case Json::value_t::string:
            return !v->get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !v->empty();
        default:
            return false;
    }
}

// Compact JSON text, with floating-point numbers in the JSON writer's shortest form (keeping ".0").
std::string json_text(const Json& v) {
    if (v.is_number_float())
        return base::shortest_double(v.get<double>());
    if (v.is_array()) {
        std::string out = "[";
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0)
                out += ',';
            out += json_text(v[i]);
        }
        return out + "]";
    }
    if (v.is_object()) {
        std::string out = "{";
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first)
                out += ',';
            first = false;
            out += base::compact_json(Json(it.key()));
            out += ':';
            out += json_text(*it);
        }
        return out + "}";
    }
    return base::compact_json(v);
}

// The text of a value: a string's own text, any other value's compact JSON text (42 gives "42").
std::string text_of(const Json& v) {
    return v.is_string() ? v.get<std::string>() : json_text(v);
}

// The string's text, or the empty text for any other value.
std::string string_or_empty(const Json* v) {
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// A JSON number as a double (integers converted to the nearest double).
double as_double(const Json& v) {
    if (v.is_number_unsigned())
        return static_cast<double>(v.get<std::uint64_t>());
    if (v.is_number_integer())
        return static_cast<double>(v.get<std::int64_t>());
    return v.get<double>();
}

// {"date-parts": [parts]}, `parts` being the array of one date's parts.
Json date_parts(Json parts) {
    Json outer = Json::array();
    outer.push_back(std::move(parts));
    Json date = Json::object();
    date["date-parts"] = std::move(outer);
    return date;
}

// An array holding `value` as its one element.
Json single(const Json& value) {
    Json array = Json::array();
    array.push_back(value);
    return array;
}

// Whether a byte is an ASCII digit.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads up to `max` ASCII digits at `pos` (advancing it) into `value`; false when there is none.
bool read_digits(std::string_view s, std::size_t& pos, std::size_t max, std::int64_t& value) {
    std::size_t start = pos;
    value = 0;
    while (pos < s.size() && pos - start < max && is_digit(s[pos])) {
        value = value * 10 + (s[pos] - '0');
        ++pos;
    }
    return pos > start;
}

// The date parts of a legacy date text: an optional "-", a year of 1 to 4 digits, then "-" and a month of
// up to 2 digits, then "-" and a day of up to 2 digits; anything after the last part read is ignored and no
// part is range-checked. None when the text has no year.
std::optional<std::vector<std::int64_t>> read_date(std::string_view text) {
    std::string_view s = base::trim_white_space(text);
    std::size_t pos = 0;
    const bool negative = pos < s.size() && s[pos] == '-';
    if (negative)
        ++pos;
    std::int64_t year = 0;
    if (!read_digits(s, pos, 4, year))
        return std::nullopt;
    std::vector<std::int64_t> parts = {negative ? -year : year};
    // A further part follows only as a minus sign and at least one digit.
    auto next_part = [&](std::int64_t& value) {
        if (pos + 1 >= s.size() || s[pos] != '-' || !is_digit(s[pos + 1]))
            return false;
        ++pos;
        return read_digits(s, pos, 2, value);
    };
    std::int64_t month = 0;
    if (next_part(month)) {
        parts.push_back(month);
        std::int64_t day = 0;
        if (next_part(day))
            parts.push_back(day);
    }
    return parts;
}

// The CSL `issued` date: from "fecha" when it reads as a date that "anio" (when present) agrees with, else
// from "anio" as it stands; none when neither gives one.
std::optional<Json> issued_date(const Json& m) {
    const Json* fecha = find_member(m, "fecha");
    const Json* anio = find_member(m, "anio");
    if (present(fecha) && fecha->is_string()) {
        if (auto parts = read_date(fecha->get_ref<const std::string&>())) {
            const bool agrees =
                !present(anio) || (anio->is_number() && as_double(*anio) == static_cast<double>(parts->front()));
            if (agrees) {
                Json values = Json::array();
                for (std::int64_t part : *parts)
                    values.push_back(base::json_integer(part));
                return date_parts(std::move(values));
            }
        }
    }
    if (present(anio))
        return date_parts(single(*anio));
    return std::nullopt;
}

// The legacy "sinFecha" value as {"from", "to", "basis"}: bounds that exist and are not null, a truthy basis.
Json undated(const Json& v) {
    Json out = Json::object();
    if (const Json* from = find_member(v, "desde"); from != nullptr && !from->is_null())
        out["from"] = *from;
    if (const Json* to = find_member(v, "hasta"); to != nullptr && !to->is_null())
        out["to"] = *to;
    if (const Json* basis = find_member(v, "fundamento"); truthy(basis))
        out["basis"] = *basis;
    return out;
}

// The legacy "procedencia" value as an object keyed by CSL names, each entry {"source", "confidence"}; two
// keys with one CSL name keep the first place and the later entry.
Json provenance(const Json& v) {
    Json out = Json::object();
    if (!v.is_object())
        return out;
    // Built through the linear builder: assigning by key into the ordered object would search its members
    // for every key, the square of their number on a document of many keys.
    base::JsonBuilder builder(out);
    builder.start_object();
    for (auto it = v.begin(); it != v.end(); ++it) {
        Json entry = Json::object();
        const Json* source = find_member(*it, "fuente");
        std::optional<std::string_view> word;
        if (source != nullptr && source->is_string())
            word = find_word(kSources, source->get_ref<const std::string&>());
        if (word) {
            entry["source"] = std::string(*word);
        } else {
            entry["source"] = source != nullptr ? *source : Json(nullptr);
        }
        const Json* confidence = find_member(*it, "confianza");
        entry["confidence"] = confidence != nullptr ? *confidence : Json(nullptr);
        std::string key = legacy_csl_key(it.key());
        builder.key(key);
        builder.value(std::move(entry));
    }
    builder.end();
    return out;
}

}  // namespace

// Builds the CSL item member by member in CSL member order: type, title (with the subtitle), names, dates,
// the copied variables and the container; collects the ORCID of every person that has one, and adds "qorv"
// (subtitle, original language, undated, provenance, orcid) last when it has anything.
Json legacy_metadata_to_csl(const Json& metadata, std::string_view kind) {
    if (!metadata.is_object())
        return metadata;
    const Json& m = metadata;
    Json out = Json::object();
    Json extra = Json::object();  // becomes "qorv"

    out["type"] = legacy_csl_type(kind, m);

    const Json* titulo = find_member(m, "titulo");
    std::string title = truthy(titulo) ? text_of(*titulo) : std::string();
    if (const Json* subtitulo = find_member(m, "subtitulo"); present(subtitulo)) {
        out["title"] = title + ": " + text_of(*subtitulo);
        out["title-short"] = title;
        extra["subtitle"] = *subtitulo;
    } else {
        out["title"] = title;
    }

    if (const Json* original = find_member(m, "tituloOriginal"); present(original))
        out["original-title"] = *original;

    // Built through the linear builder, like "procedencia": a repeated name keeps its place, takes the later
    // value, and is found without a walk over the names before it.
    Json orcid = Json::object();
    base::JsonBuilder orcid_builder(orcid);
    orcid_builder.start_object();
    for (const Word& role : kRoles) {
        const Json* persons = find_member(m, role.legacy);
        if (persons == nullptr || !persons->is_array())
            continue;
        std::vector<Json> names = legacy_csl_names(*persons);
        if (!names.empty())
            out[std::string(role.csl)] = Json(std::move(names));
        for (const Json& person : *persons) {
            const Json* id = find_member(person, "orcid");
            if (!truthy(id))
                continue;
            std::string name = string_or_empty(find_member(person, "apellidos"));
            if (const Json* given = find_member(person, "nombre"); truthy(given))
                name += ", " + string_or_empty(given);
            orcid_builder.key(name);
            orcid_builder.value(Json(*id));
        }
    }
    orcid_builder.end();

    if (auto issued = issued_date(m))
        out["issued"] = std::move(*issued);

    if (const Json* original = find_member(m, "anioOriginal"); present(original))
        out["original-date"] = date_parts(single(*original));

    for (const Word& copied : kCopied) {
        if (const Json* v = find_member(m, copied.legacy); present(v))
            out[std::string(copied.csl)] = *v;
    }

    if (const Json* journal = find_member(m, "revista"); present(journal)) {
        out["container-title"] = *journal;
    } else if (const Json* container = find_member(m, "contenedor"); present(container)) {
        out["container-title"] = *container;
    }

    if (const Json* language = find_member(m, "idiomaOriginal"); present(language))
        extra["original_language"] = *language;
    if (const Json* v = find_member(m, "sinFecha"); present(v))
        extra["undated"] = undated(*v);
    if (const Json* v = find_member(m, "procedencia"); present(v))
        extra["provenance"] = provenance(*v);
    if (!orcid.empty())
        extra["orcid"] = std::move(orcid);
    if (!extra.empty())
        out["qorv"] = std::move(extra);
    return out;
}

// "tipoCSL" when truthy, else "article-journal" when "revista" is truthy, else the type of the legacy kind
// ("book" for any kind outside the table).
Json legacy_csl_type(std::string_view kind, const Json& metadata) {
    if (const Json* type = find_member(metadata, "tipoCSL"); truthy(type))
        return *type;
    if (truthy(find_member(metadata, "revista")))
        return "article-journal";
    return std::string(find_word(kKindTypes, kind).value_or("book"));
}

// For each object element in order: "family" from a truthy "apellidos", then "given" from a truthy "nombre",
// both unchanged; elements that are not objects or give neither are skipped.
std::vector<Json> legacy_csl_names(const Json& persons) {
    std::vector<Json> names;
    if (!persons.is_array())
        return names;
    for (const Json& person : persons) {
        if (!person.is_object())
            continue;
        Json name = Json::object();
        if (const Json* family = find_member(person, "apellidos"); truthy(family))
            name["family"] = *family;
        if (const Json* given = find_member(person, "nombre"); truthy(given))
            name["given"] = *given;
        if (!name.empty())
            names.push_back(std::move(name));
    }
    return names;
}

// The CSL variable of a legacy key by the key table (exact comparison); any other key unchanged.
std::string legacy_csl_key(std::string_view key) {
    return std::string(find_word(kKeys, key).value_or(key));
}

}  // namespace qorv
