// Conversion of any readable document (format 5.x or the legacy 4.x dialect) into a new writer holding the
// same content in the format-5.0 schema.
#include <string>
#include <utility>

#include "qorv/writer.hpp"

namespace qorv {

namespace {

// Adds every record of a list with one adder; the first failure ends it.
template <class Record, class Add>
tl::expected<void, QorvError> add_all(const tl::expected<std::vector<Record>, QorvError>& records, Add add) {
    if (!records)
        return tl::unexpected(records.error());
    for (const Record& r : *records)
        if (auto done = add(r); !done)
            return done;
    return {};
}

// The meta map of the converted document: the source's pairs, re-versioned when the source is not 5.0,
// without any seal keys.
void convert_meta(const Reader& reader, std::map<std::string, std::string>& meta) {
    // A later minor (5.1 ...) is written in the 5.0 schema too: the result must not claim a version whose
    // content it may not hold, so it is re-versioned exactly like a legacy source.
    if (reader.dialect() == Dialect::Legacy4 || reader.version() != "5.0") {
        meta["qorv_version"] = "5.0";
        meta["converted_from"] = reader.version();
        if (auto it = meta.find("generator"); it != meta.end()) {
            meta["source_generator"] = std::move(it->second);
            meta.erase("generator");
        }
        meta.erase("fts_pendiente");
    }
    // A copy never carries the source's seal.
    meta.erase("content_sha256");
    meta.erase("signature");
    meta.erase("signer");
}

}  // namespace

// Meta, document, units, sections, fragments, figures, spaces with their vectors, blobs, provenance and
// extensions, in that order; the first failure ends the conversion.
tl::expected<Writer, QorvError> Writer::from_reader(const Reader& reader) {
    auto created = Writer::create();
    if (!created)
        return created;
    Writer w = std::move(*created);
    w.set_source_file(reader.file());

    auto meta = reader.meta();
    if (!meta)
        return tl::unexpected(std::move(meta.error()));
    for (auto& [key, value] : *meta)
        w.meta_[key] = std::move(value);
    convert_meta(reader, w.meta_);

    auto document = reader.document();
    if (!document)
        return tl::unexpected(std::move(document.error()));
    if (auto r = w.set_document(*document); !r)
        return tl::unexpected(std::move(r.error()));

    // Records are copied as they are read, a row at a time; legacy units are numbered over their whole list.
    auto add_unit = [&](const Unit& u) { return w.add_unit(u); };
    auto units = reader.dialect() == Dialect::Legacy4
                     ? add_all(reader.units(), add_unit)
                     : for_each_record(reader, tables::units, "ord, id", "unit", &Unit::take_row, add_unit);
    if (!units)
        return tl::unexpected(std::move(units.error()));
    if (auto r = for_each_record(reader, tables::sections, "id", "section", &Section::take_row,
                                 [&](const Section& s) { return w.add_section(s); });
        !r)
        return tl::unexpected(std::move(r.error()));
    if (auto r = for_each_record(reader, tables::fragments, "n", "fragment", &Fragment::take_row,
                                 [&](const Fragment& f) { return w.add_fragment(f); });
        !r)
        return tl::unexpected(std::move(r.error()));
    if (auto r = for_each_record(reader, tables::figures, "id", "figure", &Figure::take_row,
                                 [&](const Figure& f) { return w.add_figure(f); });
        !r)
        return tl::unexpected(std::move(r.error()));

    auto spaces = reader.spaces();
    if (!spaces)
        return tl::unexpected(std::move(spaces.error()));
    for (const Space& space : *spaces) {
        if (auto r = w.insert_space_row(space); !r)
            return tl::unexpected(std::move(r.error()));
        auto rows = reader.vectors_of_space(space.id);
        if (!rows)
            return tl::unexpected(std::move(rows.error()));
        for (const VectorRow& row : *rows)
            if (auto r = w.insert_vector_row(row.target, row.id, space.id, document->id, row.data); !r)
                return tl::unexpected(std::move(r.error()));
    }

    auto blobs = reader.blob_list();
    if (!blobs)
        return tl::unexpected(std::move(blobs.error()));
    for (const BlobInfo& info : *blobs) {
        // Read by the exact stored key: a key that itself starts with "blob:" must neither be lost nor
        // receive the bytes of the blob stored under the rest of the key.
        auto blob = reader.blob_exact(info.key);
        if (!blob)
            return tl::unexpected(std::move(blob.error()));
        if (!*blob)
            continue;
        if (auto r = w.add_blob((*blob)->key, (*blob)->mime, (*blob)->data); !r)
            return tl::unexpected(std::move(r.error()));
    }

    if (auto r = for_each_record(reader, tables::provenance, "at, stage, provider, model, detail, ms", "provenance",
                                 &Provenance::take_row, [&](const Provenance& p) { return w.add_provenance(p); });
        !r)
        return tl::unexpected(std::move(r.error()));
    if (auto r = add_all(reader.extensions(), [&](const Extension& e) { return w.add_extension(e); }); !r)
        return tl::unexpected(std::move(r.error()));

    w.trigram_ = reader.has_trigram_index();
    return w;
}

}  // namespace qorv
