# Input to the window and its first changed pixel, through the X display as a person's input and eyes reach it:
# keys and pointer moves are sent with the XTEST extension, and a region of the screen is read back with
# XGetImage as fast as the server answers, until its pixels differ from what they were before the input.
# Shared by the window's checks and its benchmark (bench/ventana_bench.py).
import ctypes
import ctypes.util
import json
import os
import re
import subprocess
import time

_x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
_xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")

_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x11.XDefaultRootWindow.restype = ctypes.c_ulong
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XGetImage.restype = ctypes.c_void_p
_x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                           ctypes.c_ulong, ctypes.c_int]
_x11.XFree.argtypes = [ctypes.c_void_p]
_x11.XFlush.argtypes = [ctypes.c_void_p]
_x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x11.XStringToKeysym.restype = ctypes.c_ulong
_x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
_x11.XKeysymToKeycode.restype = ctypes.c_ubyte
_x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
_xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]

_Z_PIXMAP = 2
_TODOS_LOS_PLANOS = 0xFFFFFFFF


class _XImage(ctypes.Structure):
    # The leading members of Xlib's XImage, up to the ones read here.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class Pantalla:
    """A connection of its own to the display (DISPLAY), for input and screen reads."""

    def __init__(self):
        self.dpy = _x11.XOpenDisplay(None)
        if not self.dpy:
            raise RuntimeError("no se pudo abrir la pantalla X")
        self.raiz = _x11.XDefaultRootWindow(self.dpy)

    def cerrar(self):
        _x11.XCloseDisplay(self.dpy)

    def leer(self, x, y, ancho, alto):
        """The pixels of a screen rectangle, as bytes."""
        imagen = _x11.XGetImage(self.dpy, self.raiz, x, y, ancho, alto, _TODOS_LOS_PLANOS, _Z_PIXMAP)
        if not imagen:
            raise RuntimeError(f"XGetImage {x},{y} {ancho}x{alto}")
        i = _XImage.from_address(imagen)
        datos = ctypes.string_at(i.data, i.bytes_per_line * i.height)
        _x11.XFree(i.data)
        _x11.XFree(imagen)
        return datos

    def tecla(self, nombre):
        """Presses and releases a key (an X keysym name such as "Tab"); returns at once."""
        codigo = _x11.XKeysymToKeycode(self.dpy, _x11.XStringToKeysym(nombre.encode()))
        _xtst.XTestFakeKeyEvent(self.dpy, codigo, 1, 0)
        _xtst.XTestFakeKeyEvent(self.dpy, codigo, 0, 0)
        _x11.XFlush(self.dpy)

    def mover(self, x, y):
        """Moves the pointer to a screen position; returns at once."""
        _xtst.XTestFakeMotionEvent(self.dpy, -1, x, y, 0)
        _x11.XFlush(self.dpy)

    def hasta_cambio(self, region, entrada, plazo=5.0):
        """Milliseconds from `entrada()` (which sends the input) to the first read of `region` (x, y, width,
        height on the screen) whose pixels differ from those read just before; None when nothing changed
        within `plazo` seconds."""
        _x11.XSync(self.dpy, 0)
        antes = self.leer(*region)
        t0 = time.perf_counter()
        entrada()
        fin = t0 + plazo
        while True:
            ahora = self.leer(*region)
            t = time.perf_counter()
            if ahora != antes:
                return (t - t0) * 1000
            if t > fin:
                return None


def recortar(region, ancho_pantalla, alto_pantalla):
    """The part of a rectangle (x, y, width, height) inside the screen, or None."""
    x, y, w, h = region
    x0, y0 = max(0, x), max(0, y)
    x1, y1 = min(ancho_pantalla, x + w), min(alto_pantalla, y + h)
    return (x0, y0, x1 - x0, y1 - y0) if x1 > x0 and y1 > y0 else None


def origen_de_ventana(ventana):
    """The screen position of a window's top left corner (xdotool's window id)."""
    salida = subprocess.run(["xdotool", "getwindowgeometry", ventana], capture_output=True, text=True,
                            check=True).stdout
    return tuple(map(int, re.search(r"Position: (\d+),(\d+)", salida).groups()))


# The library's interactions measured in the window's page. `p` is a running program in test mode (ventana_test's
# `Programa`, whose `evaluar` runs a script in the page), `x0, y0` the window's screen position.

# The rectangles (left, top, right, bottom) of the focused element and of the next one in Tab order; null for the
# page itself.
_FOCO_Y_SIGUIENTE = (
    "(() => { const l = [...document.querySelectorAll('a[href], button, input, select, textarea, summary, "
    "[tabindex]')].filter((e) => !e.disabled && e.tabIndex >= 0 && e.getClientRects().length > 0 && "
    "getComputedStyle(e).visibility !== 'hidden'); const a = document.activeElement; "
    "const s = l[(l.indexOf(a) + 1) % l.length]; const r = (e) => { if (!e || "
    "e === document.body) return null; const b = e.getBoundingClientRect(); return [b.left, b.top, b.right, "
    "b.bottom]; }; return [r(a), r(s)]; })()")

# The cards' rectangles (left, top, right, bottom) inside the view.
_FICHAS = ("[...document.querySelectorAll('.ficha-libro')].map((f) => f.getBoundingClientRect()).filter((b) => "
           "b.top >= 0 && b.bottom <= innerHeight).map((b) => [b.left, b.top, b.right, b.bottom])")

# What the page holds when no card lies whole in the view: its size and scroll, the focused element, every card's
# rectangle and the notices shown.
_SIN_FICHAS = (
    "({vista: [innerWidth, innerHeight, scrollY], foco: document.activeElement && "
    "document.activeElement.outerHTML.slice(0, 120), fichas: [...document.querySelectorAll('.ficha-libro')].map((f) => "
    "{ const b = f.getBoundingClientRect(); return [b.left, b.top, b.right, b.bottom]; }), "
    "avisos: [...document.querySelectorAll('.aviso')].map((a) => a.textContent)})")

# A point of the view over nothing that reacts to the pointer.
_PUNTO_NEUTRO = (
    "(() => { for (let y = innerHeight - 4; y > 0; y -= 16) for (let x = 4; x < innerWidth; x += 16) { "
    "const e = document.elementFromPoint(x, y); if (e && !e.closest('a, button, input, select, textarea, label, "
    "summary, [tabindex], .ficha-libro')) return [x, y]; } return [2, 2]; })()")

# Whether the page's finite animations and transitions are over and two frames were drawn since they were: a
# counter that each call starts afresh once they are over.
_QUIETA = (
    "(() => { if (document.getAnimations().some((a) => a.playState === 'running' && "
    "a.effect.getComputedTiming().endTime !== Infinity)) { window.__quieta = 0; return false; } "
    "if (!window.__quieta) { window.__quieta = 1; requestAnimationFrame(() => requestAnimationFrame(() => "
    "{ if (window.__quieta === 1) window.__quieta = 2; })); } return window.__quieta === 2; })()")

# Shows (true) or leaves out (false) the page's window-wide effects with a style sheet of the check's own,
# outside the page's DOM; the sheet's text is `css`.
_EFECTOS = ("(() => {{ if (!window.__efectosDeVentana) {{ const h = new CSSStyleSheet(); h.replaceSync({css}); "
            "document.adoptedStyleSheets = [...document.adoptedStyleSheets, h]; window.__efectosDeVentana = h; }} "
            "window.__efectosDeVentana.disabled = {ver}; return true; }})()")


def efectos_de_ventana(web):
    """The style sheet that leaves out the page's window-wide effects, from its one home in the browser checks'
    helpers (web/pruebas-navegador/comun.mjs), so the window weighs the same effects the browser does."""
    with open(os.path.join(web, "pruebas-navegador", "comun.mjs"), encoding="utf-8") as f:
        return re.search(r"const EFECTOS_DE_VENTANA = `([^`]*)`", f.read()).group(1)


def ver_efectos(p, css, ver):
    p.evaluar(_EFECTOS.format(css=json.dumps(css), ver="true" if ver else "false"))


def quieta(p, que="la página quieta"):
    """Waits until the page's finite animations are over and two frames were drawn after them."""
    p.evaluar("window.__quieta = 0; true")
    p.hasta(_QUIETA, que, 30)


def _region(rects, x0, y0, margen, ancho, alto):
    """The screen rectangle around the page rectangles given (None ones skipped), widened by `margen` and cut
    to the view of `ancho` x `alto` at `x0, y0`."""
    rects = [r for r in rects if r]
    izq = max(0, min(r[0] for r in rects) - margen)
    arr = max(0, min(r[1] for r in rects) - margen)
    der = min(ancho, max(r[2] for r in rects) + margen)
    aba = min(alto, max(r[3] for r in rects) + margen)
    return (int(x0 + izq), int(y0 + arr), max(1, int(der - izq)), max(1, int(aba - arr)))


def medir_tab(p, pantalla, x0, y0, veces):
    """Milliseconds from each of `veces` Tab presses to the first changed pixel around the focus that leaves and
    the one that comes. A Tab that changes nothing within 5 s is a failure."""
    ancho, alto = p.evaluar("[innerWidth, innerHeight]")
    tiempos = []
    for _ in range(veces):
        quieta(p)
        actual, siguiente = p.evaluar(_FOCO_Y_SIGUIENTE)
        # A focus ring lies 2 px outside its element, and a card's actions show inside the card.
        # An element out of the view comes into it (the skip link) or scrolls the page: the whole view is read.
        fuera = [r for r in (actual, siguiente) if r and (r[2] <= 0 or r[3] <= 0 or r[0] >= ancho or r[1] >= alto)]
        region = _region([[0, 0, ancho, alto]] if fuera or not (actual or siguiente) else [actual, siguiente], x0,
                         y0, 6, ancho, alto)
        ms = pantalla.hasta_cambio(region, lambda: pantalla.tecla("Tab"))
        if ms is None:
            raise AssertionError(f"ningún píxel cambió tras Tab en {region}")
        tiempos.append(ms)
    quieta(p)
    p.evaluar("document.activeElement && document.activeElement.blur(); true")
    return tiempos


def medir_hover(p, pantalla, x0, y0, veces):
    """Milliseconds from each of `veces` pointer moves onto a library card (from a point over nothing, in turn
    over the cards in view) to the first changed pixel of the card and its shadow."""
    ancho, alto = p.evaluar("[innerWidth, innerHeight]")
    # The Tabs measured before may have scrolled the shelf to where no card lies whole in the view: the hovers
    # start from its top.
    p.evaluar("scrollTo({top: 0, behavior: 'instant'}); true")
    quieta(p)
    fichas = p.evaluar(_FICHAS)
    assert fichas, "ninguna ficha entera a la vista: " + json.dumps(p.evaluar(_SIN_FICHAS), ensure_ascii=False)
    nx, ny = p.evaluar(_PUNTO_NEUTRO)
    tiempos = []
    for i in range(veces):
        pantalla.mover(int(x0 + nx), int(y0 + ny))
        quieta(p)
        f = fichas[i % len(fichas)]
        # The shadow reaches 32 px beyond the card.
        region = _region([f], x0, y0, 36, ancho, alto)
        cx, cy = int(x0 + (f[0] + f[2]) / 2), int(y0 + (f[1] + f[3]) / 2)
        ms = pantalla.hasta_cambio(region, lambda: pantalla.mover(cx, cy))
        if ms is None:
            raise AssertionError(f"ningún píxel cambió al pasar sobre la ficha {i % len(fichas) + 1}")
        tiempos.append(ms)
    pantalla.mover(int(x0 + nx), int(y0 + ny))
    quieta(p)
    return tiempos


def cpu_del_programa(pid):
    """Seconds of CPU used so far by a process and every process under it (the program and WebKit's own)."""
    hijos, cpu = {}, {}
    tick = os.sysconf("SC_CLK_TCK")
    for nombre in os.listdir("/proc"):
        if not nombre.isdigit():
            continue
        try:
            with open(f"/proc/{nombre}/stat") as f:
                campos = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        hijos.setdefault(int(campos[1]), []).append(int(nombre))
        cpu[int(nombre)] = (int(campos[11]) + int(campos[12])) / tick
    total, pendientes = 0.0, [pid]
    while pendientes:
        uno = pendientes.pop()
        total += cpu.get(uno, 0.0)
        pendientes += hijos.get(uno, [])
    return total


def mediana(lista):
    return sorted(lista)[len(lista) // 2]


# The window's own floor: two plain buttons of the check's own, fixed at the top left corner of the view above
# everything, that change colour at once (no transition) under the pointer and with the focus.
_SUELO = (
    "(() => { if (!document.getElementById('suelo-1')) { const h = new CSSStyleSheet(); h.replaceSync("
    "'.suelo { position: fixed; top: 0; width: 60px; height: 60px; z-index: 2147483647; border: 0; outline: 0; "
    "transition: none; background: #fff; } .suelo:hover, .suelo:focus { background: #000; }'); "
    "document.adoptedStyleSheets = [...document.adoptedStyleSheets, h]; for (const n of [1, 2]) { "
    "const b = document.createElement('button'); b.id = 'suelo-' + n; b.className = 'suelo'; "
    "b.style.left = (n - 1) * 70 + 'px'; document.body.append(b); } } "
    "document.getElementById('suelo-1').focus(); return true; })()")


def medir_suelo(p, pantalla, x0, y0, veces):
    """The same measures over the check's two plain buttons: {"tab": ms from Tab (the first button focused) to
    the first changed pixel of the two, "hover": ms from the pointer moving onto one to its first changed
    pixel}, `veces` of each."""
    tiempos = {"tab": [], "hover": []}
    region = (x0, y0, 130, 60)
    for _ in range(veces):
        pantalla.mover(int(x0 + 200), int(y0 + 200))
        p.evaluar(_SUELO)
        quieta(p)
        ms = pantalla.hasta_cambio(region, lambda: pantalla.tecla("Tab"))
        if ms is None:
            raise AssertionError("ningún píxel cambió tras Tab sobre los botones de la prueba")
        tiempos["tab"].append(ms)
        p.evaluar("document.activeElement.blur(); true")
        quieta(p)
        ms = pantalla.hasta_cambio(region, lambda: pantalla.mover(int(x0 + 100), int(y0 + 30)))
        if ms is None:
            raise AssertionError("ningún píxel cambió bajo el puntero sobre los botones de la prueba")
        tiempos["hover"].append(ms)
    pantalla.mover(int(x0 + 200), int(y0 + 200))
    p.evaluar("for (const n of [1, 2]) document.getElementById('suelo-' + n).remove(); true")
    return tiempos
