// The legacy 4.x dialect's value translations applied to each row read from a legacy file: document kinds,
// anchors, modalities, blob references, vector target kinds and the renumbering of legacy units.
#include "qorv/legacy.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv/reader.hpp"

namespace qorv {

namespace {

// Runs `fn` on the member `name` of an object row when the row has it; a missing member is never added.
template <class Fn>
void with_member(base::Json& row, std::string_view name, Fn&& fn) {
    auto it = row.find(name);
    if (it != row.end())
        fn(*it);
}

// One legacy word and its format-5 word.
struct Word {
    std::string_view legacy;
    std::string_view current;
};

// The format-5 word of `text` in `table` (exact, case-sensitive), or `text` itself when the table lacks it.
template <std::size_t N>
std::string_view translate_word(const Word (&table)[N], std::string_view text) {
    for (const Word& w : table) {
        if (w.legacy == text)
            return w.current;
    }
    return text;
}

constexpr Word kKinds[] = {
    {"hoja", "sheet"},         {"fotos", "photos"},        {"imagen", "image"},
    {"documento", "document"}, {"presentacion", "slides"}, {"pdf_escaneado", "scanned_pdf"},
};

constexpr Word kAnchorKeys[] = {
    {"tipo", "type"},           {"ruta", "path"},
    {"hoja", "sheet"},          {"impresa", "printed"},
    {"parrafo", "paragraph"},   {"fisica", "physical"},
    {"romana", "roman"},        {"origen", "source"},
    {"hablante", "speaker"},    {"confianza", "confidence"},
    {"filaDesde", "row_from"},  {"filaHasta", "row_to"},
    {"consultado", "accessed"},
};

constexpr Word kAnchorTypes[] = {
    {"hoja", "sheet"},   {"pagina", "page"},     {"tiempo", "time"},
    {"imagen", "image"}, {"seccion", "section"}, {"diapositiva", "slide"},
};

constexpr Word kAnchorSources[] = {{"ninguno", "none"}, {"leido", "read"}, {"deducido", "inferred"}};

constexpr Word kTargets[] = {{"unidad", "unit"}, {"fragmento", "fragment"}, {"figura", "figure"}};

constexpr Word kModalities[] = {{"imagen", "image"}, {"texto", "text"}};

// The value of a legacy anchor's "tipo": a string translated by the type table, anything else "".
base::Json anchor_type(const base::Json& value) {
    if (!value.is_string())
        return "";
    return std::string(translate_word(kAnchorTypes, value.get_ref<const std::string&>()));
}

// The value of a legacy anchor's "origen": the three legacy words translated, anything else copied.
base::Json anchor_source(const base::Json& value) {
    if (!value.is_string())
        return value;
    return std::string(translate_word(kAnchorSources, value.get_ref<const std::string&>()));
}

// The stored legacy number of a unit row: a signed 64-bit integer, anything else (or one out of range) 0.
std::int64_t legacy_ord(const base::Json& row) {
    auto it = row.find("ord");
    if (it == row.end())
        return 0;
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0
                                                                                        : static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer())
        return it->get<std::int64_t>();
    return 0;
}

// The id text of a unit row, empty when it is not a string.
std::string legacy_id(const base::Json& row) {
    auto it = row.find("id");
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Rewrites the values of one legacy row that differ from their format-5 form, in place, table by table;
// sections, provenance and blobs need nothing.
void translate_legacy_row(const Reader& reader, std::string_view logical_table, base::Json& row) {
    if (!row.is_object())
        return;
    auto anchor = [](base::Json& v) { v = legacy_anchor(v); };
    if (logical_table == tables::qorv_meta.logical) {
        with_member(row, "key", [](base::Json& v) {
            if (!v.is_string())
                return;
            const std::string& key = v.get_ref<const std::string&>();
            if (key == "generador") {
                v = "generator";
            } else if (key == "creado") {
                v = "created";
            }
        });
    } else if (logical_table == tables::documents.logical) {
        // The metadata is converted with the kind as stored, before its translation.
        std::string kind;
        with_member(row, "kind", [&](base::Json& v) {
            if (v.is_string())
                kind = v.get<std::string>();
            v = legacy_kind(kind);
        });
        with_member(row, "metadata", [&](base::Json& v) { v = legacy_metadata_to_csl(v, kind); });
        with_member(row, "source_ref", [&](base::Json& v) { legacy_blob_reference(reader, v, true); });
    } else if (logical_table == tables::units.logical) {
        with_member(row, "anchor", anchor);
        with_member(row, "image", [&](base::Json& v) { legacy_blob_reference(reader, v, true); });
        with_member(row, "thumbnail", [&](base::Json& v) { legacy_blob_reference(reader, v, true); });
    } else if (logical_table == tables::fragments.logical) {
        with_member(row, "anchor", anchor);
        with_member(row, "anchor_end", anchor);
    } else if (logical_table == tables::figures.logical) {
        with_member(row, "anchor", anchor);
        with_member(row, "image", [&](base::Json& v) { legacy_blob_reference(reader, v, false); });
    } else if (logical_table == tables::spaces.logical) {
        // Legacy spaces have no stored type: their vectors are all single precision.
        with_member(row, "dtype", [](base::Json& v) { v = "f32"; });
        with_member(row, "modalities", [](base::Json& v) { v = legacy_modalities(v); });
    } else if (logical_table == tables::vectors.logical) {
        with_member(row, "target", [](base::Json& v) {
            if (v.is_string())
                v = legacy_target(v.get_ref<const std::string&>());
        });
    }
}

// Numbers legacy units 1..n by stored number, then id (bytewise), then read position, when `ord` was asked
// for; reorders the rows by that number when the order text begins with "ord", else keeps the read order.
void renumber_legacy_units(std::vector<base::Json>& rows, std::span<const std::string_view> columns,
                           std::string_view order) {
    if (std::find(columns.begin(), columns.end(), std::string_view("ord")) == columns.end())
        return;

    struct SortKey {
        std::int64_t ord;
        std::string id;
        std::size_t position;
    };
    std::vector<SortKey> keys;
    keys.reserve(rows.size());
    for (std::size_t p = 0; p < rows.size(); ++p) {
        const base::Json& row = rows[p];
        if (row.is_object()) {
            keys.push_back(SortKey{legacy_ord(row), legacy_id(row), p});
        } else {
            keys.push_back(SortKey{0, std::string(), p});
        }
    }
    std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
        if (a.ord != b.ord)
            return a.ord < b.ord;
        if (int c = a.id.compare(b.id); c != 0)
            return c < 0;
        return a.position < b.position;
    });
    for (std::size_t k = 0; k < keys.size(); ++k) {
        base::Json& row = rows[keys[k].position];
        if (row.is_object())
            row["ord"] = static_cast<std::uint64_t>(k + 1);
    }

    if (order.starts_with("ord")) {
        std::vector<base::Json> sorted;
        sorted.reserve(rows.size());
        for (const SortKey& key : keys)
            sorted.push_back(std::move(rows[key.position]));
        rows = std::move(sorted);
    }
}

// "hoja", "fotos", "imagen", "documento", "presentacion" and "pdf_escaneado" in their format-5 words; any other
// text (letter case included) unchanged.
std::string legacy_kind(std::string_view kind) {
    return std::string(translate_word(kKinds, kind));
}

// A new object with the legacy anchor's members in visiting order, keys translated and the values of "tipo"
// and "origen" translated; a key met twice keeps the first place and the later value. Nested objects (a
// region, say) are copied as they are.
base::Json legacy_anchor(const base::Json& anchor) {
    if (!anchor.is_object())
        return anchor;
    base::Json out = base::Json::object();
    for (auto it = anchor.begin(); it != anchor.end(); ++it) {
        const std::string& key = it.key();
        base::Json value = key == "tipo" ? anchor_type(*it) : key == "origen" ? anchor_source(*it) : *it;
        // operator[] finds an existing member in place, so a repeated key keeps the earlier place.
        out[std::string(translate_word(kAnchorKeys, key))] = std::move(value);
    }
    return out;
}

// "unidad", "fragmento" and "figura" in their format-5 words; any other text (letter case included) unchanged.
std::string legacy_target(std::string_view kind) {
    return std::string(translate_word(kTargets, kind));
}

// A new array of the same length with each "imagen" as "image" and each "texto" as "text"; other elements,
// and values that are not arrays, are copied.
base::Json legacy_modalities(const base::Json& modalities) {
    if (!modalities.is_array())
        return modalities;
    base::Json out = base::Json::array();
    for (const base::Json& element : modalities) {
        if (element.is_string()) {
            out.push_back(std::string(translate_word(kModalities, element.get_ref<const std::string&>())));
        } else {
            out.push_back(element);
        }
    }
    return out;
}

// Turns a legacy image name into "blob:" + name when a blob has exactly that key; an empty text becomes null
// when `empty_to_null` is set; other values stay.
void legacy_blob_reference(const Reader& reader, base::Json& value, bool empty_to_null) {
    if (!value.is_string())
        return;
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty()) {
        if (empty_to_null)
            value = nullptr;
        return;
    }
    const std::set<std::string>& keys = reader.blob_keys();
    if (keys.contains(text))
        value = "blob:" + text;
}

}  // namespace qorv
