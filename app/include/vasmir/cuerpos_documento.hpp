// The bodies of the document commands: the summary of an open document, its records, its dump and validation,
// and its citations and references. Each runs on the blocking pool with its decoded arguments and answers a
// JSON value or one failure text; an unusable document or library lock throws CerrojoInutilizable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "vasmir/estado.hpp"
#include "vasmir/resultado.hpp"

namespace vasmir {

// Opening and summary: the `DocumentoAbiertoVista` of the entry's document.
Resultado abrir_bloqueante(Estado&, const std::string& id);

// Records: units with `desde` <= `ord` <= `hasta`; the fragments (of one unit when `unidad` is given); the
// figures; the provenance stages; the `ord` of every unit printed with the folio.
Resultado unidades_bloqueante(Estado&, const std::string& id, std::int64_t desde, std::int64_t hasta);
Resultado fragmentos_bloqueante(Estado&, const std::string& id, const std::optional<std::string>& unidad);
Resultado figuras_bloqueante(Estado&, const std::string& id);
Resultado procedencia_bloqueante(Estado&, const std::string& id);
Resultado unidades_por_folio_bloqueante(Estado&, const std::string& id, const std::string& folio);

// The dump as ready canonical text, and the validation report of the entry's file read from disk (a file that
// is not there fails with "No encuentro el fichero: {path}", as opening it does; a check that could not run
// leaves the report incomplete, under "not_run").
Resultado volcado_bloqueante(Estado&, const std::string& id);
Resultado validar_bloqueante(Estado&, const std::string& id);

// Citations and references: the short citation of an anchor, its anchor URI, the document's reference.
Resultado citar_bloqueante(Estado&, const std::string& id, const base::Json& ancla, const std::string& lengua,
                           const std::optional<base::Json>& fin);
Resultado uri_ancla_bloqueante(Estado&, const std::string& id, const base::Json& ancla,
                               const std::optional<base::Json>& fin);
Resultado referencia_bloqueante(Estado&, const std::string& id, const std::string& formato);

}  // namespace vasmir
