// What runs at start-up, before any command, to put right what a stopped process left: half-recorded
// rewrites, temporaries of writers that are gone, and library copies no entry names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vasmir/biblioteca.hpp"

namespace vasmir {

// The folder of the data folder where files of "ficheros" that no entry names are moved aside.
inline constexpr std::string_view kCarpetaRecuperados = "recuperados";

// The note a start leaves in the data folder when `biblioteca.json` is missing (or could be neither read nor
// set aside) while the data folder holds what a library names: "biblioteca.json.falta-{UTC time}".
inline constexpr std::string_view kSufijoFalta = ".falta-";

// The library files that were not read whole and that the person has not accounted for yet: every
// "biblioteca.json.roto-..." (set aside, see `cargar_entradas`), "biblioteca.json.falta-..." (a missing
// one) and "biblioteca-interina.json.roto-..." (an interim file set aside) in the data folder, by name, sorted. What
// each named is unknown: it may be put back. The person accounts for one by putting the library back as
// "biblioteca.json" or by removing the file once it is no longer needed.
std::vector<std::string> bibliotecas_sin_cuenta(const std::string& datos);

// What a start found of the library: whether what it names is known, and if not, which files stand for it.
struct EstadoBiblioteca {
    // Read whole with no library file unaccounted for, or a first start (no file, and nothing a library names
    // in the data folder): nothing the person had is unknown.
    bool entera = true;
    CargaBiblioteca carga = CargaBiblioteca::Leida;  // how `biblioteca.json` was found at this start
    std::vector<std::string> sin_cuenta;             // see `bibliotecas_sin_cuenta`; names in the data folder
    // The collections files not read whole that stand in the data folder (see `colecciones_sin_cuenta`), and
    // `kFicheroColecciones` itself when this start could neither read nor set it aside.
    std::vector<std::string> colecciones;
};

// The collections files set aside ("colecciones.json.roto-...") in the data folder, by name, sorted: the page
// names them until the person puts a good copy back as "colecciones.json" or removes them.
std::vector<std::string> colecciones_sin_cuenta(const std::string& datos);

// Runs every step of the recovery over the library just loaded (`carga` says how its file was found):
//  0. the entries a start whose library was not known whole added (`kFicheroInterina`) and this library lacks
//     (by id, or by the place of a document kept in place) are put in front of it and saved, so that a good
//     copy put back costs nothing added meanwhile; once the library is known whole (or at a first start)
//     that file goes (all it names is then in the library), and while it is not, or while the entries that
//     came back could not be saved yet, the library is `interina`;
//     that file not read whole (torn, a link, not a regular file) is set aside and counts among the library
//     files not read whole, so nothing of what it named moves;
//  1. a rewrite of a document kept in place that the library did not record yet is recorded;
//  2. a copy a re-vectorisation placed but never entered is removed, when its note proves it every way (a
//     path of the copy form reached without links, the noted identity, size, modification time and bytes,
//     and, beside a document, the record of its reserved name with the same random part, identity and birth
//     time); a note that proves nothing is moved into "recuperados", said on standard error;
//  3. a step (an import's copy, a removal, the rewrite of a library copy) that a stop cut short is finished
//     or undone as its note says, removing only the very files noted (identity, size, modification time);
//  4. temporaries of writers that are gone are removed: in the data folder's own folders by their names, in
//     the person's folders only the recorded ones whose identity and birth time still match (anything else at
//     a recorded name stays, said on standard error);
//  5. copies and notes of "ficheros" that no entry names are moved into "recuperados", never deleted.
// Steps 2, 3 and 5, and the dropping of a rewrite note whose entry is not in the library, need to know what
// the library names: they run only when `biblioteca.json` was read whole and no library file is unaccounted
// for (`bibliotecas_sin_cuenta`); otherwise their notes wait, nothing of "ficheros" or "anotaciones" moves,
// and one line on standard error says why and what the person can do. A missing library while the data
// folder holds what a library names is noted ("biblioteca.json.falta-..."), so that the state stays unknown
// past the next save. The set-aside libraries themselves are never read. The answer says what was found.
EstadoBiblioteca recuperar(Biblioteca& biblioteca, CargaBiblioteca carga);

struct NotaCopia;  // see importar.hpp

// Whether the open file `fd`, a copy a re-vectorisation placed beside a document in `carpeta` under the copy
// note `nota`, is the very file it reserved: the record of its reserved name ("temporales/{azar}.registro",
// kept while the note waits) names a temporary of that random part in that folder, with the file's identity
// and birth time. The noted identity, size, modification time and bytes are the caller's to check.
bool copia_probada_por_registro(const std::string& datos, int fd, const std::string& carpeta, const NotaCopia& nota);

// The text of a short note of the program's (a path and a few short lines at most): none when it is not a
// regular file (a FIFO is never waited on), cannot be read, is reached through a link, or is longer than that.
std::optional<std::string> leer_nota(const std::string& ruta);

}  // namespace vasmir
