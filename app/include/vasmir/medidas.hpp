// The measurement log: while "QORV_MEDIR" is set, each measurement is appended as one JSON line to
// `medidas.jsonl` in the data folder. Recording never fails and never reports anything.
#pragma once

#include <string>
#include <string_view>

namespace vasmir {

inline constexpr std::string_view kFicheroMedidas = "medidas.jsonl";

// The line of one measurement, without its line feed:
// {"medida":…,"ms":…,"detalle":…,"plataforma":"linux"}, `ms` rounded to one decimal (halves away from zero)
// and written with its ".0" when whole, null when not finite.
std::string linea_medida(std::string_view medida, double ms, std::string_view detalle);

// Whether measurement is on: "QORV_MEDIR" is set to valid UTF-8 (the variable is read on every call).
bool midiendo();

// Appends the measurement's line to the log when measurement is on.
void registrar_medida(const std::string& datos, std::string_view medida, double ms, std::string_view detalle = {});

}  // namespace vasmir
