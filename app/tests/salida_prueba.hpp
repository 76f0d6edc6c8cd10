// A call's output for tests: records every channel message, end mark and the answer in the order written,
// and lets a test wait for the answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vasmir/comandos.hpp"

namespace pruebas {

class SalidaGrabada : public vasmir::Salida {
public:
    // Messages and end marks whose write fails: none, every one, or (as a thrown exception) every one.
    enum class Escrituras { bien, fallan, lanzan };
    explicit SalidaGrabada(Escrituras escrituras = Escrituras::bien) : escrituras_(escrituras) {}

    bool mensaje(std::uint64_t canal, std::uint64_t indice, std::string_view json) override {
        return anotar("m " + std::to_string(canal) + " " + std::to_string(indice) + " " + std::string(json));
    }
    bool fin(std::uint64_t canal, std::uint64_t indice) override {
        return anotar("fin " + std::to_string(canal) + " " + std::to_string(indice));
    }
    void exito(std::string json) override { responder("ok " + json); }
    void fallo(std::string texto) override { responder("error " + texto); }

    // The answer ("ok {json}" or "error {text}"), waiting up to `espera` for it; "(sin respuesta)" after.
    std::string respuesta(std::chrono::seconds espera = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> c(mutex_);
        cambio_.wait_for(c, espera, [&] { return respuesta_.has_value(); });
        return respuesta_.value_or("(sin respuesta)");
    }
    bool respondida() {
        std::lock_guard<std::mutex> c(mutex_);
        return respuesta_.has_value();
    }
    // Everything written, the answer last (written ones only when writes fail).
    std::vector<std::string> eventos() {
        std::lock_guard<std::mutex> c(mutex_);
        return eventos_;
    }
    int respuestas() {
        std::lock_guard<std::mutex> c(mutex_);
        return respuestas_;
    }

private:
    bool anotar(std::string e) {
        if (escrituras_ == Escrituras::lanzan)
            throw std::runtime_error("la página se fue");
        if (escrituras_ == Escrituras::fallan)
            return false;
        std::lock_guard<std::mutex> c(mutex_);
        eventos_.push_back(std::move(e));
        return true;
    }
    void responder(std::string r) {
        std::lock_guard<std::mutex> c(mutex_);
        eventos_.push_back(r);
        ++respuestas_;
        respuesta_ = std::move(r);
        cambio_.notify_all();
    }

    Escrituras escrituras_;
    std::mutex mutex_;
    std::condition_variable cambio_;
    std::vector<std::string> eventos_;
    std::optional<std::string> respuesta_;
    int respuestas_ = 0;
};

}  // namespace pruebas
