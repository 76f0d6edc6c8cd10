// The blocking pool that runs every command's decoding and body off the caller's thread, and
// `ejecutar_bloqueante`, which runs one body there and turns an abnormal stop into its failure text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vasmir/resultado.hpp"

namespace vasmir {

// A pool of threads for blocking work. A piece of work starts on an idle thread, or on a new one while
// fewer than `maximo` exist; past that it waits, in the order it came. A thread idle for `ocio` ends.
// Every piece gets a task number, counted from 1 in the order pieces are handed in.
class PoolBloqueante {
public:
    struct Ajustes {
        std::size_t maximo = 64;
        std::chrono::milliseconds ocio = std::chrono::seconds(10);
    };

    // One piece of work: run on a pool thread with its task number, or told that it was cancelled
    // (`cancelada`) when the pool closed before it started or no thread could be started for it.
    using Trabajo = std::function<void(std::uint64_t tarea, bool cancelada)>;

    explicit PoolBloqueante(Ajustes ajustes);
    PoolBloqueante() : PoolBloqueante(Ajustes{}) {}
    // Closes the pool and waits until the work already running has finished.
    ~PoolBloqueante();
    PoolBloqueante(const PoolBloqueante&) = delete;
    PoolBloqueante& operator=(const PoolBloqueante&) = delete;

    // Hands in one piece of work and returns its task number; never waits for it.
    std::uint64_t enviar(Trabajo trabajo);

    // Stops taking work: the pieces still waiting are cancelled (on the calling thread), the running ones
    // finish, and later pieces are cancelled as they come.
    void cerrar();

    // The threads alive now (running or idle).
    std::size_t hilos() const;

    struct Interno;

private:
    std::shared_ptr<Interno> interno_;
};

// The pool every command call runs on; it lives until the process ends.
PoolBloqueante& pool_comandos();

// The failure texts of a task that stopped abnormally: "task {n} panicked with message {message}" ({message}
// the failure's text as a JSON string), "task {n} panicked" without one, "task {n} was cancelled".
std::string texto_panico(std::uint64_t tarea, const std::string* mensaje);
std::string texto_cancelada(std::uint64_t tarea);

// Runs `cuerpo` on the pool and hands its result to `al_terminar`, on the same pool thread. A body that
// throws gives the abnormal-stop text of its task (the exception's text as the message; none for a thrown
// value that is not an exception), so its call is still answered; a cancelled task gives the cancelled text.
void ejecutar_bloqueante(PoolBloqueante& pool, std::function<Resultado()> cuerpo,
                         std::function<void(Resultado)> al_terminar);

}  // namespace vasmir
