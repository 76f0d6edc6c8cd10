#!/usr/bin/env python3
# The desktop window under a virtual display: the test page's checks over the real window, its size and
# minimum size, new-window links (the loopback server's own refused), the context menu of a page image, the
# dialog stub, local storage across two runs and the page language.
# Usage (inside `xvfb-run -a`): ventana_test.py VASMIR_PRUEBA QORV_TOOL CAPTURAS_DIR
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

PRUEBAS = [
    "script-en-linea-bloqueado", "script-de-fichero", "iniciar", "orden-desconocida", "argumentos-invalidos",
    "importar", "biblioteca", "imagen-de-pagina", "fetch-qorv", "audio", "fetch-https-rechazado", "object-rechazado",
    "almacen-local", "lengua", "dialogo-abrir", "escribir-fichero", "salir-del-origen",
]
PLAZO = 90


class Programa:
    """One run of the program with its standard output read line by line; with `entrada`, its standard input
    takes the test orders of the window ("evaluar", see `evaluar`)."""

    def __init__(self, orden, entorno, entrada=False):
        self.proc = subprocess.Popen(orden, env=entorno, stdin=subprocess.PIPE if entrada else None,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.evaluados = 0
        self.lineas = []
        self.cambio = threading.Condition()
        threading.Thread(target=self._leer, args=(self.proc.stdout, True), daemon=True).start()
        threading.Thread(target=self._leer, args=(self.proc.stderr, False), daemon=True).start()

    def _leer(self, flujo, salida):
        for linea in flujo:
            linea = linea.rstrip("\n")
            if not salida:
                sys.stderr.write("[vasmir] " + linea + "\n")
                continue
            with self.cambio:
                self.lineas.append(linea)
                self.cambio.notify_all()

    def esperar(self, patron, plazo=PLAZO):
        """The first output line matching `patron`; fails after `plazo` seconds."""
        fin = time.monotonic() + plazo
        regex = re.compile(patron)
        with self.cambio:
            while True:
                for linea in self.lineas:
                    m = regex.search(linea)
                    if m:
                        return m
                resto = fin - time.monotonic()
                if resto <= 0 or self.proc.poll() is not None:
                    raise AssertionError(f"sin «{patron}» en la salida:\n" + "\n".join(self.lineas))
                self.cambio.wait(min(resto, 0.5))

    def evaluar(self, guion, plazo=30):
        """The value of a one-line script run in the window's page, read back as JSON."""
        self.evaluados += 1
        self.proc.stdin.write(f"evaluar {self.evaluados} {guion}\n")
        self.proc.stdin.flush()
        valor = self.esperar(rf"^PRUEBA evaluado {self.evaluados} (.*)$", plazo).group(1)
        assert not valor.startswith("error "), f"{guion}: {valor}"
        return json.loads(valor)

    def hasta(self, guion, que, plazo=30):
        """The first true value of a script run again every 200 ms; fails after `plazo` seconds."""
        fin = time.monotonic() + plazo
        while True:
            valor = self.evaluar(guion)
            if valor:
                return valor
            if time.monotonic() > fin:
                raise AssertionError(f"no llegó: {que}")
            time.sleep(0.2)

    def __enter__(self):
        return self

    def __exit__(self, tipo, valor, traza):
        """A failed run leaves no program behind."""
        if tipo is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def terminar(self):
        self.proc.send_signal(signal.SIGTERM)
        codigo = self.proc.wait(30)
        assert codigo == 0, f"salida {codigo} tras SIGTERM"


def llenar_cola(base, cuerpo):
    token = base.rstrip("/").rsplit("/", 1)[1]
    peticion = urllib.request.Request(base + "prueba/dialogos", data=json.dumps(cuerpo).encode(), method="POST",
                                      headers={"X-Vasmir-Token": token, "Content-Type": "application/json"})
    with urllib.request.urlopen(peticion, timeout=10) as r:
        assert r.status in (200, 204), r.status


def xdotool(*args):
    return subprocess.run(["xdotool", *args], check=True, capture_output=True, text=True).stdout


def geometria(ventana):
    salida = xdotool("getwindowgeometry", ventana)
    m = re.search(r"Geometry: (\d+)x(\d+)", salida)
    assert m, salida
    return int(m.group(1)), int(m.group(2))


def hasta_geometria(ventana, condicion, que, plazo=20):
    """The window's size once `condicion(ancho, alto)` holds of it; fails after `plazo` seconds naming `que` and
    the sizes seen."""
    fin = time.monotonic() + plazo
    vistos = []
    while True:
        tamano = geometria(ventana)
        if condicion(*tamano):
            return tamano
        if not vistos or vistos[-1] != tamano:
            vistos.append(tamano)
        if time.monotonic() > fin:
            raise AssertionError(f"no llegó: {que}; tamaños vistos: " + ", ".join(f"{a}x{h}" for a, h in vistos))
        time.sleep(0.1)


def ventana_del_programa():
    """The program's window, once shown: its visible one only, since GTK's unmapped leader window is named
    "vasmir" too and the search ignores case."""
    fin = time.monotonic() + PLAZO
    while time.monotonic() < fin:
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Vasmir$"], capture_output=True,
                           text=True)
        ids = r.stdout.split()
        if ids:
            return ids[0]
        time.sleep(0.2)
    raise AssertionError("no apareció la ventana «Vasmir»")


def una_ejecucion(programa, ficheros, entorno, tmp, numero, medir):
    with Programa([programa, *ficheros], entorno) as p:
        base = p.esperar(r"^(http://127\.0\.0\.1:\d+/[0-9a-f]{64}/)$").group(1)
        guardado = os.path.join(tmp, f"salida-{numero}.txt")
        llenar_cola(base, {"abrir": [[ficheros[0]]], "guardar": [guardado]})
        fin = p.esperar(r"PRUEBA fin (\d+) (\d+)")
        fallos = [l for l in p.lineas if "PRUEBA fallo" in l]
        assert not fallos, "\n".join(fallos)
        for nombre in PRUEBAS:
            p.esperar(rf"PRUEBA ok {re.escape(nombre)}$", 0)
        assert int(fin.group(2)) == 0
        arranques = int(p.esperar(r"PRUEBA dato arranques=(\d+)", 0).group(1))
        assert arranques == numero, f"arranque {arranques} en la ejecución {numero}: el almacén local no se conservó"
        lengua = p.esperar(r"PRUEBA dato lengua=(\S+)", 0).group(1)
        assert lengua.lower().startswith("es"), f"navigator.language {lengua}"
        with open(guardado, encoding="utf-8") as f:
            assert f.read() == "hola desde la página\n"
        assert not os.path.exists(guardado + ".otro"), "escribió fuera de la ruta concedida"
        if medir:
            ventana = ventana_del_programa()
            assert geometria(ventana) == (1320, 860), geometria(ventana)
            # A real click on the page's new-window link, fixed at the bottom left corner.
            xdotool("mousemove", "--window", ventana, "30", "845", "click", "1")
            p.esperar(r"^PRUEBA abrir-fuera https://example\.org/ventana-nueva$", 20)
            # The link to the loopback server's own image (beside it) is refused.
            xdotool("mousemove", "--window", ventana, "230", "845", "click", "1")
            p.esperar(r"^PRUEBA abrir-fuera rechazada$", 20)
            assert not [l for l in p.lineas if l.startswith("PRUEBA abrir-fuera http://127.")], p.lineas
            # The context menu of that image (bottom right corner), read from its items as WebKit built them.
            xdotool("mousemove", "--window", ventana, "1280", "820", "click", "3")
            menu = p.esperar(r"^PRUEBA menu-contextual imagen=(\d) antes=(\S*) despues=(\S*)$", 20)
            assert menu.group(1) == "1", menu.group(0)
            antes, despues = menu.group(2).split(","), [a for a in menu.group(3).split(",") if a]
            assert "open-image-in-new-window" in antes and "copy-image-url-to-clipboard" in antes, antes
            direcciones = ("open-", "copy-image", "copy-link", "copy-video", "copy-audio", "download-", "go-",
                           "reload", "stop", "inspect-element", "custom")
            assert not [a for a in despues if a.startswith(direcciones)], despues
            # Shrunk below its minimum, the window comes back to it: its size as the X server gives it is
            # read until it has left 1320x860 and is no smaller than 380x480 (200x200 may be seen on the way).
            xdotool("windowsize", ventana, "200", "200")
            hasta_geometria(ventana, lambda a, h: (a, h) != (1320, 860) and a >= 380 and h >= 480,
                            "la ventana de vuelta a 380x480 como mínimo tras encogerla a 200x200")
            # The page's own snapshot request, and the one every load leaves with QORV_CAPTURAS set.
            for nombre in ("ventana", "arranque"):
                captura = p.esperar(rf"^PRUEBA captura (/\S+/{nombre}\.png)$").group(1)
                with open(captura, "rb") as f:
                    assert f.read(8) == b"\x89PNG\r\n\x1a\n"
        p.terminar()


def main():
    programa, qorv, capturas = sys.argv[1:4]
    os.makedirs(capturas, exist_ok=True)
    # WebKit's own processes may still be writing the page's storage under the data folder after the program
    # ended: what they leave there is not this test's to wait for.
    with tempfile.TemporaryDirectory(prefix="vasmir-ventana-", ignore_cleanup_errors=True) as tmp:
        muestras = os.path.join(tmp, "muestras")
        subprocess.run([qorv, "samples", muestras], check=True, capture_output=True)
        ficheros = sorted(os.path.join(muestras, n) for n in os.listdir(muestras) if n.endswith((".qorv", ".gz")))
        entorno = dict(os.environ)
        for clave in ("WAYLAND_DISPLAY", "QORV_MEDIR", "LANGUAGE", "LC_ALL", "LC_MESSAGES"):
            entorno.pop(clave, None)
        entorno.update({
            "QORV_PRUEBAS": "1", "LANG": "es_ES.UTF-8", "HOME": tmp,
            "XDG_DATA_HOME": os.path.join(tmp, "datos"), "XDG_CACHE_HOME": os.path.join(tmp, "cache"),
            "XDG_CONFIG_HOME": os.path.join(tmp, "config"), "QORV_CAPTURAS": os.path.abspath(capturas),
        })
        una_ejecucion(programa, ficheros, entorno, tmp, 1, True)
        una_ejecucion(programa, ficheros, entorno, tmp, 2, False)
    print("ventana: todo bien")


if __name__ == "__main__":
    main()
