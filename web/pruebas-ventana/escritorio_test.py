#!/usr/bin/env python3
# The desktop program with the front end in its window, under a virtual display and in test mode: a document
# named on the command line enters the library, the interface measurement is written and a snapshot is saved;
# then the demonstration script plays in the window and writes the same step lines as in the browser.
# Usage (inside `xvfb-run -a`): escritorio_test.py VASMIR FIXTURES_DIR CAPTURAS_DIR SHELL_TESTS_DIR
import json
import os
import re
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


def entorno_de_prueba(tmp, capturas):
    """The environment of one run in test mode with measurements, over the folders of `tmp`."""
    entorno = dict(os.environ)
    for clave in ("WAYLAND_DISPLAY", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "QORV_MEDIR_CONSULTAS", "QORV_GUION"):
        entorno.pop(clave, None)
    entorno.update({
        "QORV_PRUEBAS": "1", "QORV_MEDIR": "1", "LANG": "es_ES.UTF-8", "HOME": tmp,
        "XDG_DATA_HOME": os.path.join(tmp, "datos"), "XDG_CACHE_HOME": os.path.join(tmp, "cache"),
        "XDG_CONFIG_HOME": os.path.join(tmp, "config"), "QORV_CAPTURAS": os.path.abspath(capturas),
        "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
    })
    return entorno


def guion_en_la_ventana(programa, fixtures, capturas, Programa):
    """The demonstration script (shared with the browser check) played in the window: every step's line in
    order over the WebKit transport, its channels (import, re-vectorisation) and its streamed answers."""
    with tempfile.TemporaryDirectory(prefix="vasmir-escritorio-guion-") as tmp:
        libro = os.path.join(tmp, "libro.qorv")
        falta = os.path.join(tmp, "no-existe.qorv")
        shutil.copyfile(os.path.join(fixtures, "libro.qorv"), libro)
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "guion-demostracion.json"),
                  encoding="utf-8") as f:
            pasos = json.loads(f.read().replace('"{libro}"', json.dumps(libro)).replace('"{falta}"', json.dumps(falta)))
        guion = os.path.join(tmp, "guion.json")
        with open(guion, "w", encoding="utf-8") as f:
            json.dump(pasos, f)
        entorno = entorno_de_prueba(tmp, capturas)
        entorno["QORV_GUION"] = guion
        medidas = os.path.join(tmp, "datos", "com.brannoch.vasmir", "medidas.jsonl")
        del_guion = lambda: [m for m in lineas(medidas) if m["medida"].startswith("guion:")]
        with Programa([programa], entorno) as p:
            l = hasta(lambda: (lambda g: g if any(m["medida"] == "guion:fin" for m in g) else None)(del_guion()),
                      "guion:fin en medidas.jsonl", 180)
            assert [m["medida"] for m in l] == ["guion:abrir", "guion:error", "guion:buscar", "guion:revectorizar",
                                                "guion:preguntar", "guion:fin"], l
            assert l[0]["detalle"] == "Cuaderno del río · 3 unidades", l[0]
            assert l[1]["detalle"].startswith(json.dumps({"abrir": falta}, ensure_ascii=False, separators=(",", ":")) + ": "), l[1]
            assert re.match(r"^lexica «río»: 3 resultados en \d+ ms · \(Cuaderno del río, [^)]+\) Léxica$", l[2]["detalle"]), l[2]
            assert l[3]["detalle"] == "prueba @256", l[3]
            assert re.match(r"^«¿De qué habla la página 2\?» → .+ «.+» \(Cuaderno del río, s\. f\., p\. \d\) .+ · bruto: ",
                            l[4]["detalle"]), l[4]
            p.terminar()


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
        entorno = entorno_de_prueba(tmp, capturas)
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
    guion_en_la_ventana(programa, fixtures, capturas, Programa)
    print("escritorio: todo bien")


if __name__ == "__main__":
    main()
