#!/usr/bin/env python3
# The program's own window as shipped (WebKitGTK with its default settings, the page's grain and animations on)
# under a virtual display without a GPU: the time from an input to the first changed pixel on the screen, for Tab
# over the library and for the pointer moving onto a library card, each the median of 30 inputs read back from the
# display as fast as it answers. Each median is also printed as a ratio against the same page with its
# window-wide effects left out (the grain, anything drawn from behind the top bar), measured in the same run in
# alternating rounds, and against the window's floor: two plain buttons of the benchmark's own, added to the same
# page, that change colour at once under the pointer and with the focus. Exits non-zero when a median of the page
# as shipped exceeds 100 ms.
# Usage (inside `xvfb-run -a -s "-screen 0 1600x1000x24"`): ventana_bench.py VASMIR WEB_FIXTURES SOURCE_DIR
import json
import os
import subprocess
import sys
import tempfile

AIM_MS = 100
VECES = 30
RONDAS = 3


def main():
    vasmir, web_fixtures, fuente = sys.argv[1:4]
    sys.path.insert(0, os.path.join(fuente, "app", "shell", "tests"))
    from pixeles_x import Pantalla, efectos_de_ventana, mediana, medir_hover, medir_suelo, medir_tab, \
        origen_de_ventana, quieta, ver_efectos
    from ventana_test import Programa, ventana_del_programa

    css = efectos_de_ventana(os.path.join(fuente, "web"))
    carga = os.getloadavg()
    print(f"carga al empezar: {carga[0]:.2f} {carga[1]:.2f} {carga[2]:.2f} en {os.cpu_count()} núcleos")
    with tempfile.TemporaryDirectory(prefix="vasmir-bench-ventana-", ignore_cleanup_errors=True) as tmp:
        documentos = os.path.join(tmp, "documentos")
        subprocess.run([web_fixtures, os.path.join(fuente, "web", "fixtures"), documentos], check=True,
                       stdout=subprocess.DEVNULL)
        rutas = sorted(os.path.join(documentos, n) for n in os.listdir(documentos)
                       if n.startswith("biblioteca-") and n.endswith(".qorv"))
        entorno = dict(os.environ)
        for clave in ("WAYLAND_DISPLAY", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "QORV_MEDIR", "QORV_GUION",
                      "WEBKIT_DISABLE_COMPOSITING_MODE", "LIBGL_ALWAYS_SOFTWARE"):
            entorno.pop(clave, None)
        entorno.update({
            "QORV_PRUEBAS": "1", "LANG": "es_ES.UTF-8", "HOME": tmp, "XDG_DATA_HOME": os.path.join(tmp, "datos"),
            "XDG_CACHE_HOME": os.path.join(tmp, "cache"), "XDG_CONFIG_HOME": os.path.join(tmp, "config"),
        })
        pantalla = Pantalla()
        fallos = []
        with Programa([vasmir], entorno, entrada=True) as p:
            # The fixtures' twelve library documents, imported through the page, then the library drawn afresh.
            p.hasta("!!window.__qorv && !!document.querySelector('.bienvenida')", "la biblioteca vacía", 90)
            p.evaluar(f"window.__qorv.importar({json.dumps(rutas)}, () => {{}}).then((f) => {{ window.__importado = "
                      "f.every((x) => x.ok) ? 'si' : JSON.stringify(f); }); true")
            importado = p.hasta("window.__importado", "la importación", 90)
            assert importado == "si", importado
            p.evaluar("location.reload(); true")
            p.hasta(f"document.querySelectorAll('.ficha-libro').length === {len(rutas)}", "las fichas", 90)
            quieta(p, "la entrada de las fichas")
            # The CSL processor the page makes while idle after start takes seconds of CPU of its own.
            p.hasta("(window.__referenciasHechasEn || []).length > 0", "el procesador CSL hecho", 90)
            x0, y0 = origen_de_ventana(ventana_del_programa())
            medidas = {(nombre, ver): [] for nombre in ("tab", "hover") for ver in (False, True)}
            suelo = {"tab": [], "hover": []}
            # Alternating rounds: a loaded machine slows both alike.
            for _ in range(RONDAS):
                for ver in (False, True):
                    ver_efectos(p, css, ver)
                    medidas[("tab", ver)] += medir_tab(p, pantalla, x0, y0, VECES // RONDAS)
                    medidas[("hover", ver)] += medir_hover(p, pantalla, x0, y0, VECES // RONDAS)
                for nombre, tiempos in medir_suelo(p, pantalla, x0, y0, VECES // RONDAS).items():
                    suelo[nombre] += tiempos
            p.terminar()
        pantalla.cerrar()
        for nombre in ("tab", "hover"):
            tal, sin = mediana(medidas[(nombre, True)]), mediana(medidas[(nombre, False)])
            minimo = mediana(suelo[nombre])
            print(f"{nombre:5}: {tal:.1f} ms from input to first changed pixel, median of {len(medidas[(nombre, True)])} "
                  f"({tal / sin:.2f}x the page without its window-wide effects, {sin:.1f} ms; {tal / minimo:.1f}x the "
                  f"window's floor, a plain button's change, {minimo:.1f} ms); slowest {max(medidas[(nombre, True)]):.1f} ms")
            if tal > AIM_MS:
                fallos.append(f"{nombre}: {tal:.1f} ms")
    carga = os.getloadavg()
    print(f"carga al acabar: {carga[0]:.2f} {carga[1]:.2f} {carga[2]:.2f}")
    if fallos:
        print(f"FAIL: over the {AIM_MS} ms aim: " + ", ".join(fallos))
        sys.exit(1)


if __name__ == "__main__":
    main()
