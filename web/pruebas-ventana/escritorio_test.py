#!/usr/bin/env python3
# The desktop program with the front end in its window, under a virtual display and in test mode: a document
# named on the command line enters the library, the interface measurement is written and a snapshot is saved.
# Usage (inside `xvfb-run -a`): escritorio_test.py VASMIR FIXTURES_DIR CAPTURAS_DIR SHELL_TESTS_DIR
import json
import os
import shutil
import sys
import tempfile
import time


def lineas(ruta):
    """The JSON lines of a file, or none while it does not exist."""
    if not os.path.exists(ruta):
        return []
    with open(ruta, encoding="utf-8") as f:
        return [json.loads(l) for l in f if l.strip()]


def hasta(condicion, que, plazo=90):
    fin = time.monotonic() + plazo
    while time.monotonic() < fin:
        valor = condicion()
        if valor:
            return valor
        time.sleep(0.2)
    raise AssertionError(f"no llegó: {que}")


def main():
    programa, fixtures, capturas, pruebas_shell = sys.argv[1:5]
    sys.path.insert(0, pruebas_shell)
    from ventana_test import Programa  # the shell's runner of one program with its output read by lines

    os.makedirs(capturas, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="vasmir-escritorio-") as tmp:
        libro = os.path.join(tmp, "libro.qorv")
        shutil.copyfile(os.path.join(fixtures, "libro.qorv"), libro)
        with open(os.path.join(fixtures, "fixtures.json"), encoding="utf-8") as f:
            id_libro = json.load(f)["libro.qorv"]["sha256"]
        datos = os.path.join(tmp, "datos", "com.brannoch.vasmir")
        entorno = dict(os.environ)
        for clave in ("WAYLAND_DISPLAY", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "QORV_MEDIR_CONSULTAS"):
            entorno.pop(clave, None)
        entorno.update({
            "QORV_PRUEBAS": "1", "QORV_MEDIR": "1", "LANG": "es_ES.UTF-8", "HOME": tmp,
            "XDG_DATA_HOME": os.path.join(tmp, "datos"), "XDG_CACHE_HOME": os.path.join(tmp, "cache"),
            "XDG_CONFIG_HOME": os.path.join(tmp, "config"), "QORV_CAPTURAS": os.path.abspath(capturas),
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        })
        with Programa([programa, libro], entorno) as p:
            medidas = os.path.join(datos, "medidas.jsonl")
            interfaz = hasta(lambda: [m for m in lineas(medidas) if m["medida"] == "webview_hasta_interfaz"],
                             "webview_hasta_interfaz en medidas.jsonl")
            assert len(interfaz) == 1 and interfaz[0]["ms"] > 0, interfaz
            hasta(lambda: any(m["medida"] == "importar" and m["detalle"] == "libro.qorv" for m in lineas(medidas)),
                  "la importación de libro.qorv")
            with open(os.path.join(datos, "biblioteca.json"), encoding="utf-8") as f:
                biblioteca = json.load(f)
            entradas = biblioteca if isinstance(biblioteca, list) else biblioteca.get("entradas", [])
            assert [e["id"] for e in entradas] == [id_libro], entradas
            captura = p.esperar(r"^PRUEBA captura (/\S+/arranque\.png)$").group(1)
            with open(captura, "rb") as f:
                assert f.read(8) == b"\x89PNG\r\n\x1a\n"
            p.terminar()
    print("escritorio: todo bien")


if __name__ == "__main__":
    main()
