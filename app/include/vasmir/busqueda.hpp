// The search of one library document (lexical, vector or hybrid, with the query embedded in the first of
// the document's spaces an engine serves) and the merging of several documents' hit lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.hpp"
#include "qorv/search_lexical.hpp"
#include "qorv/search_vector.hpp"
#include "vasmir/estado.hpp"
#include "vasmir/opciones.hpp"

namespace vasmir {

// One hit as the front end receives it; the members in the order of its JSON form.
struct Acierto {
    std::string fragment_id;
    std::int64_t n = 0;
    double score = 0;
    std::vector<std::string> via;
    base::Json anchor;
    std::string anchor_uri;
    std::string documento;  // the library entry id
    std::string texto;
    std::string contexto;
    std::int64_t unidad_ord = 1;       // 1 when the fragment's unit is not in the unit index
    std::optional<std::string> folio;  // the anchor's "printed" when it is text
    std::string cita;
};

// The hit as a JSON object with its twelve keys in order (`folio` null when absent; a score that is not
// finite null).
base::Json acierto_json(const Acierto& acierto);

// The outcome of one document's search.
struct BusquedaDocumento {
    std::vector<Acierto> aciertos;
    std::string modo;                   // "lexica" whenever the lexical search ran, else the request's `modo`
    std::optional<std::string> motivo;  // "sin-vectores", "sin-modelo" or "incompatible" after a fallback
};

// Searches the library entry `id` with the request's `consulta`, `modo` and `lengua`, asking the search for at
// most `limite` hits. The open document's lock is held for the whole call, a query embedding included. The
// error is the text of the open or of the format library's failure.
tl::expected<BusquedaDocumento, std::string> buscar_en_documento(Estado& estado, std::string_view id,
                                                                 const PeticionBusqueda& peticion,
                                                                 std::uint64_t limite);
// The same, with the vector scoring's own threads given: a search that runs beside other documents' searches
// scores on its own thread (the cores are busy already); the answer is the same whatever the threads.
tl::expected<BusquedaDocumento, std::string> buscar_en_documento(Estado& estado, std::string_view id,
                                                                 const PeticionBusqueda& peticion, std::uint64_t limite,
                                                                 const qorv::VectorScoring& puntuacion);
// The same, with the place of the entry in the library as the caller found it (see obtener_documento), and the
// request's query made ready once for all the documents the caller searches.
tl::expected<BusquedaDocumento, std::string> buscar_en_documento(
    Estado& estado, std::string_view id, const PeticionBusqueda& peticion, const qorv::PreparedQuery& consulta,
    std::uint64_t limite, const qorv::VectorScoring& puntuacion, std::size_t posicion);

// Merges per-document hit lists (in document order) by 1/(position + 11), then score, then list index, then
// `n` (NaN scores count as equal), and keeps the first `limite`.
std::vector<Acierto> fusionar_aciertos(std::vector<std::vector<Acierto>> listas, std::uint64_t limite);

}  // namespace vasmir
