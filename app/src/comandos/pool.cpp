// The blocking pool: threads added on demand up to a cap, ended when idle, work waiting in order past the
// cap; and the abnormal-stop texts of the tasks run on it.
#include "vasmir/pool.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"

namespace vasmir {

struct PoolBloqueante::Interno {
    struct Pendiente {
        std::uint64_t tarea;
        Trabajo trabajo;
    };

    Ajustes ajustes;
    mutable std::mutex mutex;
    std::condition_variable hay_trabajo;
    std::condition_variable sin_hilos;
    std::deque<Pendiente> cola;
    std::size_t hilos = 0;
    std::size_t ociosos = 0;
    std::uint64_t ultima_tarea = 0;
    bool cerrado = false;
};

namespace {

using Interno = PoolBloqueante::Interno;

// Runs one piece of work; nothing it throws may end the thread.
void correr(Interno::Pendiente& p, bool cancelada) {
    try {
        p.trabajo(p.tarea, cancelada);
    } catch (...) {
    }
}

// The loop of one pool thread: takes work in order, and ends once idle for the pool's idle time or once
// the pool is closed and nothing waits.
void hilo_del_pool(std::shared_ptr<Interno> in) {
    std::unique_lock<std::mutex> cerrojo(in->mutex);
    for (;;) {
        if (in->cola.empty() && !in->cerrado) {
            ++in->ociosos;
            const bool llego =
                in->hay_trabajo.wait_for(cerrojo, in->ajustes.ocio, [&] { return !in->cola.empty() || in->cerrado; });
            --in->ociosos;
            if (!llego)
                break;
        }
        if (in->cola.empty())
            break;
        Interno::Pendiente p = std::move(in->cola.front());
        in->cola.pop_front();
        cerrojo.unlock();
        correr(p, false);
        p.trabajo = nullptr;  // whatever the work holds goes before the thread waits again
        cerrojo.lock();
    }
    if (--in->hilos == 0)
        in->sin_hilos.notify_all();
}

}  // namespace

PoolBloqueante::PoolBloqueante(Ajustes ajustes) : interno_(std::make_shared<Interno>()) {
    interno_->ajustes = ajustes;
    if (interno_->ajustes.maximo == 0)
        interno_->ajustes.maximo = 1;
}

PoolBloqueante::~PoolBloqueante() {
    cerrar();
    std::unique_lock<std::mutex> cerrojo(interno_->mutex);
    interno_->sin_hilos.wait(cerrojo, [&] { return interno_->hilos == 0; });
}

std::uint64_t PoolBloqueante::enviar(Trabajo trabajo) {
    std::unique_lock<std::mutex> cerrojo(interno_->mutex);
    Interno::Pendiente p{++interno_->ultima_tarea, std::move(trabajo)};
    const std::uint64_t tarea = p.tarea;
    if (interno_->cerrado) {
        cerrojo.unlock();
        correr(p, true);
        return tarea;
    }
    interno_->cola.push_back(std::move(p));
    // A new thread when more work waits than threads are idle, up to the cap; past it the work waits.
    if (interno_->cola.size() > interno_->ociosos && interno_->hilos < interno_->ajustes.maximo) {
        try {
            std::thread(hilo_del_pool, interno_).detach();
            ++interno_->hilos;
        } catch (const std::system_error&) {
            // No thread could be started: while another thread lives it takes the work later; with none,
            // the call is answered as cancelled rather than left without an answer.
            if (interno_->hilos == 0) {
                Interno::Pendiente sola = std::move(interno_->cola.back());
                interno_->cola.pop_back();
                cerrojo.unlock();
                correr(sola, true);
                return tarea;
            }
        }
    }
    interno_->hay_trabajo.notify_one();
    return tarea;
}

void PoolBloqueante::cerrar() {
    std::deque<Interno::Pendiente> canceladas;
    {
        std::lock_guard<std::mutex> cerrojo(interno_->mutex);
        interno_->cerrado = true;
        canceladas.swap(interno_->cola);
    }
    interno_->hay_trabajo.notify_all();
    for (auto& p : canceladas)
        correr(p, true);
}

std::size_t PoolBloqueante::hilos() const {
    std::lock_guard<std::mutex> cerrojo(interno_->mutex);
    return interno_->hilos;
}

PoolBloqueante& pool_comandos() {
    // Never destroyed: the program ends without unwinding, and no exit may wait for a running body.
    static PoolBloqueante* pool = new PoolBloqueante();
    return *pool;
}

std::string texto_panico(std::uint64_t tarea, const std::string* mensaje) {
    if (mensaje == nullptr)
        return fmt::format("task {} panicked", tarea);
    return fmt::format("task {} panicked with message {}", tarea, base::compact_json(base::Json(*mensaje)));
}

std::string texto_cancelada(std::uint64_t tarea) {
    return fmt::format("task {} was cancelled", tarea);
}

void ejecutar_bloqueante(PoolBloqueante& pool, std::function<Resultado()> cuerpo,
                         std::function<void(Resultado)> al_terminar) {
    pool.enviar(
        [cuerpo = std::move(cuerpo), al_terminar = std::move(al_terminar)](std::uint64_t tarea, bool cancelada) {
            if (cancelada) {
                al_terminar(tl::unexpected(texto_cancelada(tarea)));
                return;
            }
            Resultado resultado = tl::unexpected(std::string());
            try {
                resultado = cuerpo();
            } catch (const std::exception& e) {
                const std::string mensaje = e.what();
                resultado = tl::unexpected(texto_panico(tarea, &mensaje));
            } catch (...) {
                resultado = tl::unexpected(texto_panico(tarea, nullptr));
            }
            al_terminar(std::move(resultado));
        });
}

}  // namespace vasmir
