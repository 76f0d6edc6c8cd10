// The tests' child process.
#include "programa.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace shell_pruebas {

// The child gets the parent's environment without DISPLAY and WAYLAND_DISPLAY. Each `entorno`
// entry then removes every variable of its name, and is added back only when it holds '='. For
// "QORV_MEDIR", substr(0, npos) takes the whole text, so that variable is only removed.
Programa::Programa(const std::string& ruta, const std::vector<std::string>& argumentos,
                   const std::vector<std::string>& entorno) {
    std::vector<std::string> variables;
    auto quitar = [&](const std::string& nombre) {
        std::erase_if(variables, [&](const std::string& v) { return v.starts_with(nombre + "="); });
    };
    for (char** e = environ; *e; ++e)
        variables.emplace_back(*e);
    quitar("DISPLAY");
    quitar("WAYLAND_DISPLAY");
    for (const auto& v : entorno) {
        const auto igual = v.find('=');
        quitar(v.substr(0, igual));
        if (igual != std::string::npos)
            variables.push_back(v);
    }
    std::vector<std::string> args = {ruta};
    args.insert(args.end(), argumentos.begin(), argumentos.end());
    // argv and envp point into args and variables, which must outlive execve; both arrays end in
    // nullptr.
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);

    int salida[2], error[2];
    // If a pipe cannot be made, pid_ and both descriptors stay -1, so linea and esperar answer
    // none at once.
    if (::pipe2(salida, O_CLOEXEC) != 0 || ::pipe2(error, O_CLOEXEC) != 0)
        return;
    pid_ = ::fork();
    // The copies on 1 and 2 lack O_CLOEXEC, so only they survive execve. The child exits with 127
    // when execve fails.
    if (pid_ == 0) {
        ::dup2(salida[1], 1);
        ::dup2(error[1], 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(salida[1]);
    ::close(error[1]);
    salida_ = salida[0];
    error_ = error[0];
    ::fcntl(error_, F_SETFL, O_NONBLOCK);
}

Programa::~Programa() {
    // Once esperar has taken the status, the process is already reaped and is neither signalled
    // nor waited on again.
    if (pid_ > 0 && !estado_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (salida_ >= 0)
        ::close(salida_);
    if (error_ >= 0)
        ::close(error_);
}

std::optional<std::string> Programa::linea(std::chrono::milliseconds espera) {
    const auto limite = std::chrono::steady_clock::now() + espera;
    for (;;) {
        const auto fin = pendiente_.find('\n');
        if (fin != std::string::npos) {
            std::string l = pendiente_.substr(0, fin);
            pendiente_.erase(0, fin + 1);
            return l;
        }
        // duration_cast truncates: with 0.9 ms left, queda is 0 and the wait ends.
        const auto queda =
            std::chrono::duration_cast<std::chrono::milliseconds>(limite - std::chrono::steady_clock::now()).count();
        if (queda <= 0 || salida_ < 0)
            return std::nullopt;
        pollfd p{salida_, POLLIN, 0};
        // A poll timeout or interruption loops back, so the deadline is checked again before
        // giving up.
        if (::poll(&p, 1, static_cast<int>(queda)) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(salida_, buffer, sizeof buffer);
        if (n <= 0)
            return std::nullopt;
        pendiente_.append(buffer, static_cast<std::size_t>(n));
        // Standard error is drained after each read of output, so a full error pipe does not stall
        // the child.
        leer_error();
    }
}

void Programa::senal(int numero) {
    if (pid_ > 0 && !estado_)
        ::kill(pid_, numero);
}

std::optional<int> Programa::esperar(std::chrono::milliseconds espera) {
    const auto limite = std::chrono::steady_clock::now() + espera;
    while (!estado_ && pid_ > 0) {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // A child killed by SIGKILL (9) gives 137.
            estado_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        leer_error();
        if (std::chrono::steady_clock::now() > limite) {
            std::fprintf(stderr, "the program (pid %d) did not end within %lld ms\n", static_cast<int>(pid_),
                         static_cast<long long>(espera.count()));
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    leer_error();
    return estado_;
}

std::string Programa::error() {
    leer_error();
    return texto_error_;
}

void Programa::leer_error() {
    char buffer[4096];
    for (;;) {
        // Reads until read returns 0 at the end, or -1 once the non-blocking pipe is empty.
        const ssize_t n = ::read(error_, buffer, sizeof buffer);
        if (n <= 0)
            break;
        texto_error_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::pair<unsigned, std::string> partes_base(const std::string& base) {
    const std::string prefijo = "http://127.0.0.1:";
    if (!base.starts_with(prefijo))
        return {0, ""};
    const auto barra = base.find('/', prefijo.size());
    if (barra == std::string::npos)
        return {0, ""};
    return {static_cast<unsigned>(std::stoul(base.substr(prefijo.size(), barra - prefijo.size()))), base.substr(barra)};
}

}  // namespace shell_pruebas
