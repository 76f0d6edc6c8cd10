// The loopback server (127.0.0.1, a port chosen at start): the `qorv` resources for both transports and,
// under `--servir`, the assets, nativo.js, the commands, the download of a stored document and the dialogs;
// the test mode's dialog queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "vasmir/comandos.hpp"
#include "vasmir/estado.hpp"
#include "vasmir/shell/activos.hpp"
#include "vasmir/shell/dialogos.hpp"

namespace vasmir::shell {

// The largest request body taken, by the commands that carry a file's bytes in `datos` (the command table says
// which): 1 GiB + 1 MiB.
inline constexpr std::uint64_t kCuerpoMaximo = kCuerpoDatos;
// The largest body of every other request: 16 MiB.
inline constexpr std::uint64_t kCuerpoOrden = kCuerpoComun;
// The most connections served at once.
inline constexpr unsigned kConexionesMaximas = 256;
// The most connections at once that have not sent a whole request head (new ones, and kept ones between two
// requests); a new one past them closes the oldest. Every other connection has passed the token check, so
// a request that carries the token always finds a place.
inline constexpr unsigned kConexionesPendientes = 32;
// How long a connection may stay silent while its request is incomplete (line, headers or body).
inline constexpr std::chrono::seconds kEsperaPeticion{10};

struct OpcionesServidor {
    bool servir = false;  // `--servir`: assets, nativo.js, /ipc/, /documento/ and /dialogo/ too
    std::shared_ptr<Estado> estado;
    const Activos* activos = nullptr;               // needed with `servir`
    std::shared_ptr<ColaDialogos> cola;             // test mode only: /prueba/dialogos exists
    std::chrono::seconds espera = kEsperaPeticion;  // tests shorten it
    unsigned puerto = 0;  // the port asked for, bound when it is free (else a new one); 0 for a new one
};

// A running server. Destroying it stops it.
class Servidor {
public:
    // Binds 127.0.0.1 on the port asked for when it is free, else on a free one, with a new random token
    // (at every start), and starts serving.
    static tl::expected<std::unique_ptr<Servidor>, std::string> iniciar(OpcionesServidor opciones);
    virtual ~Servidor() = default;

    virtual unsigned puerto() const = 0;
    virtual const std::string& token() const = 0;
    // "http://127.0.0.1:{port}/{token}/".
    virtual std::string base() const = 0;
    // Closes the listening socket: no new connection is taken; the ones open carry on.
    virtual void dejar_de_aceptar() = 0;
};

}  // namespace vasmir::shell
