// The process's memory policy: the allocator's settings and the trim after large calls (see memoria.hpp).
#include "vasmir/memoria.hpp"

#include <malloc.h>

#include <algorithm>
#include <thread>

namespace vasmir {

void ajustar_asignador() {
    ::mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u)));
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kTextoGrande));
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kTextoGrande));
}

void devolver_memoria_de_llamada(std::size_t bytes) {
    if (bytes >= kTextoGrande)
        ::malloc_trim(0);
}

}  // namespace vasmir
