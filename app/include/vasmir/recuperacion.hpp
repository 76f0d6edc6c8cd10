// What runs at start-up, before any command, to put right what a stopped process left: half-recorded
// rewrites, temporaries of writers that are gone, and library copies no entry names.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "vasmir/biblioteca.hpp"

namespace vasmir {

// The folder of the data folder where files of "ficheros" that no entry names are moved aside.
inline constexpr std::string_view kCarpetaRecuperados = "recuperados";

// Runs every step of the recovery over the library just loaded; `limpia` says whether `biblioteca.json`
// was there and read whole (only then are unnamed library copies moved aside).
void recuperar(Biblioteca& biblioteca, bool limpia);

// For every note "reescritura-{id}.pendiente", the entry of that id and path whose file now has other
// bytes (the process stopped between the rewrite and the save) is put right: its id becomes the file's
// SHA-256 and its fields are read from the file, while its place, name, times and notes (beside the file)
// stay; then the library is saved and the note goes. A note whose file still has the entry's bytes, or
// whose entry is gone, just goes. A new id another entry already holds is left alone (the library never
// holds one id twice); so is a file that cannot be read, with its note kept for the next start. A note that
// is not a regular file, or longer than a path, is not one of ours and is left as it is.
void completar_reescrituras(Biblioteca& biblioteca);

// A noted copy of a re-vectorisation ("copia-{id}.pendiente", see `anotar_copia`) that no entry names (the
// process stopped between naming it and saving the library, so no answer ever named it) is removed, provided
// the note proves it the copy that was made: a path of the copy form (in "ficheros" by its id, or beside the
// document of the entry it was made from under a copy's name), reached without following a link, holding the
// noted identity and exactly the noted bytes; then its note goes. A copy an entry names stays, in the library
// loaded or in one set aside (which may be put back); so does every file while the library list is empty (a
// library file that could not be read) or a set-aside library cannot be read. Anything else a note names
// is left where it is, and the note is moved into "recuperados" with a line on standard error. One
// re-vectorisation so gives one copy, however often it is stopped and tried again.
void deshacer_copias(const Biblioteca& biblioteca);

// For every note "paso-{id}.pendiente" (see pasos.hpp), the step a stop cut short is finished as the command
// would have finished it. When the library names the step's id after and no longer the id before, the step
// took effect and the files of the id before go (a removal's copy and notes, the old copy of a rewrite); when
// it names the id before and not the id after, the step never did and the files of the id after go (the copy
// of an import never answered, the new copy of a rewrite never saved). A file goes only while it is the very
// file noted (its identity, reached without following a link) and no library file, current or set aside,
// names its id; then the note goes. A note not of the program's form is moved into "recuperados", said on
// standard error. While a set-aside library cannot be read nothing is touched and the notes stay.
void completar_pasos(const Biblioteca& biblioteca);

// Removes the temporaries of writers that are gone (each is held under a lock while it is written), with
// their companions: in the data folder's own folders every name of a kind of the table of temporaries; in
// the user's folders only the temporaries recorded in the data folder, by their exact names. A temporary
// still held is kept. The number removed.
std::size_t barrer_temporales(const std::string& datos);

// Moves the document copies ("{id}.qorv") and notes ("{id}.qorva.json") of "ficheros" whose id no library
// file names into the folder "recuperados" of the data folder, never replacing a file there, and says so on
// standard error. The library files are the one loaded and every one set aside ("biblioteca.json.roto-..."),
// which may be put back: any run of 64 hexadecimal digits in a set-aside file counts as a name. While a
// set-aside file cannot be read (or they hold more than 1 GiB in all, far more than a library takes), or either
// folder is not a real folder (a link in its place), nothing is moved. The number moved.
std::size_t apartar_huerfanos(const Biblioteca& biblioteca);

// The text of a short note of the program's (a path and a few short lines at most): none when it is not a
// regular file (a FIFO is never waited on), cannot be read, or is longer than that.
std::optional<std::string> leer_nota(const std::string& ruta);

}  // namespace vasmir
