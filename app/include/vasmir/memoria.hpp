// The process's memory policy: how the allocator is set up, and when what large calls took goes back to the
// system.
#pragma once

#include <cstddef>

namespace vasmir {

// A call's text, or its answer, at least this long counts as large: its text is parsed in its turn (see
// `leer_argumentos`), and the memory it took is given back to the system once freed.
inline constexpr std::size_t kTextoGrande = std::size_t{1} << 20;

// Sets the allocator up for the process, before any thread starts: as many malloc arenas as cores (2 to 8),
// not glibc's eight per core, and fixed thresholds for mapping and trimming. Freed memory kept at the top of
// an arena other than the main one is out of reach of `malloc_trim`, and glibc's own thresholds rise with
// every large block freed (up to 32 MiB): a passage of 8 MiB, once judged, stayed at the top of its thread's
// arena for good. So a block of `kTextoGrande` or more gets a mapping of its own, given back when it is
// freed, and an arena's top is given back once it passes twice that. Few arenas keep what those leave small;
// one arena would do as much, but would make the threads of a library search wait on each other's
// allocations (three times slower side by side, measured).
void ajustar_asignador();

// Once what a call of `bytes` bytes (its text or its answer, the larger) took has been freed: gives the
// allocator's free memory back to the system when the call was large. The allocator would otherwise keep it
// for ever: eight passages judged at once left a gigabyte resident.
void devolver_memoria_de_llamada(std::size_t bytes);

}  // namespace vasmir
