// The program as a child process for the start-up and security tests: its environment, its standard
// output read line by line, its standard error, signals and its exit status.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace shell_pruebas {

class Programa {
public:
    // Starts `ruta` with `argumentos`; `entorno` replaces or adds variables ("NAME=value"; "NAME" alone
    // removes one). DISPLAY and WAYLAND_DISPLAY are always removed.
    Programa(const std::string& ruta, const std::vector<std::string>& argumentos,
             const std::vector<std::string>& entorno);
    ~Programa();
    Programa(const Programa&) = delete;
    Programa& operator=(const Programa&) = delete;

    // The next line of standard output (without its newline), or none when the output ended or nothing came
    // within the time given.
    std::optional<std::string> linea(std::chrono::milliseconds espera = std::chrono::seconds(30));
    void senal(int numero);
    // The exit status (or 128 + the signal), or none when the process has not ended within the time given.
    std::optional<int> esperar(std::chrono::milliseconds espera = std::chrono::seconds(30));
    // Standard error up to now (complete once the process has ended).
    std::string error();
    pid_t pid() const { return pid_; }

private:
    void leer_error();

    pid_t pid_ = -1;
    int salida_ = -1;
    int error_ = -1;
    std::string pendiente_;
    std::string texto_error_;
    std::optional<int> estado_;
};

// The port of a base "http://127.0.0.1:{port}/{token}/", and its path "/{token}/".
std::pair<unsigned, std::string> partes_base(const std::string& base);

}  // namespace shell_pruebas
