// The tests' plain HTTP client.
#include "http_crudo.hpp"

#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/text.hpp"

namespace shell_pruebas {

namespace {

// Joins the chunks of a chunked body.
std::string sin_trozos(std::string_view datos) {
    // A chunked body is a hex size line, CRLF, that many bytes and another CRLF, repeated until a
    // size of 0. For example "5\r\nhola!\r\n0\r\n\r\n" gives "hola!". `stoul` throws if the size
    // line doesn't start with a hex digit. `min` keeps the cut within bounds when the last CRLF is
    // missing.
    std::string salida;
    for (;;) {
        const auto fin = datos.find("\r\n");
        if (fin == std::string_view::npos)
            break;
        const std::size_t n = std::stoul(std::string(datos.substr(0, fin)), nullptr, 16);
        if (n == 0)
            break;
        salida.append(datos.substr(fin + 2, n));
        datos.remove_prefix(std::min(datos.size(), fin + 2 + n + 2));
    }
    return salida;
}

}  // namespace

// Names are compared ignoring ASCII case. Values come back in the order the headers arrived.
std::vector<std::string> RespuestaHttp::todas(std::string_view nombre) const {
    std::vector<std::string> valores;
    for (const auto& [n, v] : cabeceras)
        if (base::ascii_iequals(n, nombre))
            valores.push_back(v);
    return valores;
}

// Gives nullopt both when the header is absent and when it is repeated, so duplicates make a test
// fail rather than pass on the first value.
std::optional<std::string> RespuestaHttp::cabecera(std::string_view nombre) const {
    auto valores = todas(nombre);
    if (valores.size() != 1)
        return std::nullopt;
    return valores[0];
}

namespace {

// Sends all of `texto`; false when the connection stopped taking it.
bool enviar_todo(int s, std::string_view texto) {
    // `send` may take only part of the text, so it loops. MSG_NOSIGNAL turns a closed peer into an
    // error instead of a SIGPIPE that would end the test process.
    while (!texto.empty()) {
        const ssize_t n = ::send(s, texto.data(), texto.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        texto.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A connection to 127.0.0.1:`puerto`, or -1.
int conectar(unsigned puerto) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    sockaddr_in direccion{};
    direccion.sin_family = AF_INET;
    direccion.sin_port = htons(static_cast<std::uint16_t>(puerto));
    direccion.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&direccion), sizeof direccion) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Everything the server sends until it closes the connection (or, with a receive time limit set, stops
// sending for that long).
std::string leer_todo(int s) {
    std::string todo;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
        // 0 is an orderly close; a negative result is an error, or the receive time limit running
        // out.
        if (n <= 0)
            break;
        todo.append(buffer, static_cast<std::size_t>(n));
    }
    return todo;
}

// The parts of an answer read whole.
RespuestaHttp partir(const std::string& todo) {
    RespuestaHttp r;
    const auto fin_cabeceras = todo.find("\r\n\r\n");
    // An answer with no blank line, or not starting as HTTP/1.1, leaves the response
    // default-built.
    if (fin_cabeceras == std::string::npos || !todo.starts_with("HTTP/1.1 "))
        return r;
    // The status is the three digits right after "HTTP/1.1 ", at offset 9.
    r.estado = std::stoi(todo.substr(9, 3));
    std::string_view cabeceras = std::string_view(todo).substr(0, fin_cabeceras);
    // Drops the status line, so only header lines remain.
    cabeceras.remove_prefix(std::min(cabeceras.size(), cabeceras.find("\r\n") + 2));
    while (!cabeceras.empty()) {
        auto fin = cabeceras.find("\r\n");
        std::string_view linea = cabeceras.substr(0, fin);
        const auto dos = linea.find(':');
        std::string_view valor = linea.substr(dos + 1);
        while (valor.starts_with(' '))
            valor.remove_prefix(1);
        r.cabeceras.emplace_back(std::string(linea.substr(0, dos)), std::string(valor));
        if (fin == std::string_view::npos)
            break;
        cabeceras.remove_prefix(fin + 2);
    }
    const std::string_view cuerpo = std::string_view(todo).substr(fin_cabeceras + 4);
    auto codificacion = r.cabecera("Transfer-Encoding");
    // The body is decoded as chunked only when exactly one Transfer-Encoding header says
    // "chunked", in any case.
    r.cuerpo = codificacion && base::ascii_iequals(*codificacion, "chunked") ? sin_trozos(cuerpo) : std::string(cuerpo);
    return r;
}

}  // namespace

// Sets no time limit: it reads until the server closes, which `Connection: close` from `peticion`
// asks for. A failed send is not checked; whatever arrives is parsed.
RespuestaHttp enviar(unsigned puerto, std::string_view peticion) {
    const int s = conectar(puerto);
    if (s < 0)
        return {};
    enviar_todo(s, peticion);
    const std::string todo = leer_todo(s);
    ::close(s);
    return partir(todo);
}

// The head goes out first. A second thread then sends the pieces `cuerpo` returns, until one is
// empty or a send fails, while this thread reads the answer. So a test can see the server answer
// before the body is complete.
RespuestaHttp enviar_por_partes(unsigned puerto, std::string_view cabeza, std::function<std::string()> cuerpo,
                                std::chrono::milliseconds espera) {
    const int s = conectar(puerto);
    if (s < 0)
        return {};
    timeval limite{};
    // The limit is split into seconds and microseconds; 1500 ms gives 1 s and 500000 µs.
    limite.tv_sec = static_cast<time_t>(espera.count() / 1000);
    limite.tv_usec = static_cast<suseconds_t>((espera.count() % 1000) * 1000);
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limite, sizeof limite);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limite, sizeof limite);
    std::string todo;
    if (enviar_todo(s, cabeza)) {
        // The thread uses `s` and `cuerpo` by reference; the join below keeps both alive until it
        // ends.
        std::thread emisor([&] {
            for (std::string pieza = cuerpo(); !pieza.empty() && enviar_todo(s, pieza); pieza = cuerpo()) {
            }
        });
        todo = leer_todo(s);
        // The server has answered or gone: the sender stops at its next piece.
        ::shutdown(s, SHUT_RDWR);
        emisor.join();
    }
    ::close(s);
    return partir(todo);
}

std::string peticion(std::string_view metodo, std::string_view ruta, unsigned puerto, std::string_view extra,
                     std::string_view cuerpo) {
    // Always asks the server to close, so that reading until close ends. Each header in `extra`
    // must end with its own CRLF.
    std::string texto =
        fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n{}", metodo, ruta, puerto, extra);
    // Content-Length is sent for any non-empty body, and also for a POST with an empty one (0).
    if (!cuerpo.empty() || metodo == "POST")
        texto += fmt::format("Content-Length: {}\r\n", cuerpo.size());
    texto += "\r\n";
    texto += cuerpo;
    return texto;
}

// Splits on '\n' and skips empty lines, so "a\n\nb" gives {"a", "b"}. A '\r' before the '\n' stays
// in the line.
std::vector<std::string> lineas(std::string_view cuerpo) {
    std::vector<std::string> salida;
    while (!cuerpo.empty()) {
        auto fin = cuerpo.find('\n');
        if (fin == std::string_view::npos)
            fin = cuerpo.size();
        if (fin > 0)
            salida.emplace_back(cuerpo.substr(0, fin));
        cuerpo.remove_prefix(std::min(cuerpo.size(), fin + 1));
    }
    return salida;
}

}  // namespace shell_pruebas
