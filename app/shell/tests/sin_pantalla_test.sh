#!/usr/bin/env bash
# Without a display the program prints how to use it in a browser and exits with 101, before any window.
# Usage: sin_pantalla_test.sh VASMIR_PRUEBA
set -u
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
salida="$(env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME="$tmp/datos" HOME="$tmp" "$1" 2>&1 >/dev/null)"
codigo=$?
esperado="no se pudo construir el Vasmir: no hay pantalla gráfica; para usarlo en un navegador, arranca con --servir"
if [ "$codigo" != 101 ]; then echo "salida $codigo, se esperaba 101"; exit 1; fi
if ! grep -qxF "$esperado" <<<"$salida"; then printf 'texto inesperado:\n%s\n' "$salida"; exit 1; fi
echo "sin pantalla: bien"
