// The legacy 4.x dialect: every row read from a legacy file passes through here, so that the readers above it
// see format-5.x records; also the conversion of legacy bibliographic metadata to a CSL-JSON item.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace qorv {

// The schema of a legacy 4.x file (Spanish names, untyped columns, its full-text index and the triggers that
// keep it), as SQL text; the sample generator and the tests write legacy files from it.
inline constexpr std::string_view kLegacy4Schema = R"SQL(
PRAGMA user_version = 400;
CREATE TABLE qorv (clave PRIMARY KEY, valor);
CREATE TABLE documentos (
  id PRIMARY KEY, tipo, metadatos, huella, original, mime, bytes, unidades, duracion, creado, actualizado, titulo,
  autores, anio, idioma);
CREATE TABLE unidades (
  id PRIMARY KEY, documento, orden, ancla, texto, notas, cabecera, pie, imagen, miniatura, lector, confianza,
  impresa, t0, t1, palabras);
CREATE TABLE secciones (
  id PRIMARY KEY, documento, padre, nivel, titulo, unidad_desde, unidad_hasta, resumen);
CREATE TABLE fragmentos (
  n INTEGER PRIMARY KEY, id UNIQUE, documento, unidad, orden, texto, contexto, seccion, ancla, ancla_fin,
  texto_busqueda);
CREATE VIRTUAL TABLE fragmentos_fts USING fts5(texto, contexto, seccion, texto_busqueda,
  content='fragmentos', content_rowid='n');
CREATE TRIGGER fragmentos_ai AFTER INSERT ON fragmentos BEGIN
  INSERT INTO fragmentos_fts(rowid, texto, contexto, seccion, texto_busqueda)
  VALUES (new.n, new.texto, new.contexto, new.seccion, new.texto_busqueda);
END;
CREATE TRIGGER fragmentos_ad AFTER DELETE ON fragmentos BEGIN
  INSERT INTO fragmentos_fts(fragmentos_fts, rowid, texto, contexto, seccion, texto_busqueda)
  VALUES ('delete', old.n, old.texto, old.contexto, old.seccion, old.texto_busqueda);
END;
CREATE TRIGGER fragmentos_au AFTER UPDATE ON fragmentos BEGIN
  INSERT INTO fragmentos_fts(fragmentos_fts, rowid, texto, contexto, seccion, texto_busqueda)
  VALUES ('delete', old.n, old.texto, old.contexto, old.seccion, old.texto_busqueda);
  INSERT INTO fragmentos_fts(rowid, texto, contexto, seccion, texto_busqueda)
  VALUES (new.n, new.texto, new.contexto, new.seccion, new.texto_busqueda);
END;
CREATE TABLE figuras (id PRIMARY KEY, documento, unidad, imagen, pie, descripcion, ancla);
CREATE TABLE espacios (id PRIMARY KEY, proveedor, modelo, version, dims, normalizado, modalidades, creado);
CREATE TABLE vectores (objetivo, id, espacio, documento, valores, PRIMARY KEY (objetivo, id, espacio));
CREATE TABLE blobs (clave PRIMARY KEY, mime, datos);
CREATE TABLE procedencia (documento, fase, proveedor, detalle, ms, cuando);
)SQL";

class Reader;

// Rewrites one row object of a legacy file, in place, for its logical table. Members keep their places and
// a member the row lacks is never added.
void translate_legacy_row(const Reader& reader, std::string_view logical_table, base::Json& row);

// Numbers legacy units 1..n by stored number, then id, then read position; reorders them by the new
// number when the order text begins with "ord".
void renumber_legacy_units(std::vector<base::Json>& rows, std::span<const std::string_view> columns,
                           std::string_view order);

// A legacy document kind in format-5 words ("presentacion" gives "slides"); other texts unchanged.
std::string legacy_kind(std::string_view kind);

// A legacy anchor with its top-level keys, and the values of "tipo" and "origen", in format-5 words; a value
// that is not an object is returned unchanged.
base::Json legacy_anchor(const base::Json& anchor);

// A legacy vector target kind in format-5 words ("unidad" gives "unit"); other texts unchanged.
std::string legacy_target(std::string_view kind);

// A legacy modalities array with "texto" and "imagen" in format-5 words; a value that is not an array is
// returned unchanged.
base::Json legacy_modalities(const base::Json& modalities);

// Rewrites a legacy image reference into a blob reference when a blob of that key exists; an empty text
// becomes null when `empty_to_null` is set.
void legacy_blob_reference(const Reader& reader, base::Json& value, bool empty_to_null);

// ---------------------------------------------------------------------------------------------------------
// Legacy bibliographic metadata

// The CSL-JSON item for a legacy metadata object and the row's untranslated legacy kind text; legacy data
// CSL has no variable for goes into a last member "qorv". A value that is not an object is returned unchanged.
base::Json legacy_metadata_to_csl(const base::Json& metadata, std::string_view kind);

// The CSL `type` of a legacy item: its "tipoCSL", else "article-journal" for a journal, else by legacy kind.
base::Json legacy_csl_type(std::string_view kind, const base::Json& metadata);

// The CSL name objects ("family", "given") of a legacy array of persons; elements giving no name are skipped,
// and a value that is not an array gives none.
std::vector<base::Json> legacy_csl_names(const base::Json& persons);

// The CSL variable name of a legacy metadata key ("anio" gives "issued"); other keys unchanged.
std::string legacy_csl_key(std::string_view key);

}  // namespace qorv
