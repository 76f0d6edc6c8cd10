#!/usr/bin/env python3
# The desktop program with the front end in its window, under a virtual display and in test mode: a document
# named on the command line enters the library, the interface measurement is written and a snapshot is saved;
# then the demonstration script plays in the window and writes the same step lines as in the browser; then the
# reader's copies reach the X clipboard, and no drag or copy out of the window carries the loopback token, and the
# notices of clashing and of orphaned notes show and give the focus back when taken; and a document named on the command line while the data folder is read-only is told in the window, in both languages.
# Usage (inside `xvfb-run -a`): escritorio_test.py VASMIR FIXTURES_DIR CAPTURAS_DIR SHELL_TESTS_DIR
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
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
    })
    return entorno


def guion_en_la_ventana(programa, fixtures, capturas, Programa):
    """The demonstration script (shared with the browser check) played in the window: every step's line in
    order over the WebKit transport, its channels (import, re-vectorisation) and its streamed answers."""
    with tempfile.TemporaryDirectory(prefix="vasmir-escritorio-guion-", ignore_cleanup_errors=True) as tmp:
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


# Debian's Python, whose GTK bindings the helper uses (python3-gi), whatever Python runs this script.
PYTHON_GTK = "/usr/bin/python3"


def seleccion_x(ayudante, *args, plazo=30):
    """What another program reads from the display (see seleccion_x.py)."""
    r = subprocess.run([PYTHON_GTK, ayudante, *args], capture_output=True, text=True, timeout=plazo, check=True)
    return json.loads(r.stdout.strip().splitlines()[-1])


def portapapeles_hasta(ayudante, condicion, que, plazo=15):
    """The X selections once `condicion` holds of them; fails after `plazo` seconds."""
    fin = time.monotonic() + plazo
    while True:
        leido = seleccion_x(ayudante, "leer")
        if condicion(leido):
            return leido
        if time.monotonic() > fin:
            raise AssertionError(f"no llegó: {que}; el portapapeles tiene {json.dumps(leido, ensure_ascii=False)[:600]}")
        time.sleep(0.3)


def texto_del_portapapeles(leido):
    return (leido.get("CLIPBOARD") or {}).get("UTF8_STRING")


def copiado_y_elegido(texto):
    """Whether a copy holding `texto` is on the clipboard and the selection holding it is the primary one: both
    owners have answered for what Ctrl+A, Ctrl+C did, so whatever they hand out is there to be read."""
    return lambda l: all(texto in (((l.get(s) or {}).get("UTF8_STRING")) or "") for s in ("CLIPBOARD", "PRIMARY"))


def seleccionado(p, texto):
    """Waits until the page's selection holds `texto` (Ctrl+A has been taken)."""
    p.hasta(f"String(getSelection()).includes({json.dumps(texto)})", f"«{texto}» en la selección de la página")


# The middle of the first visible element matching a selector (and, when given, whose text or label is `texto`),
# scrolled into view, in the page's pixels: the window's, since the view fills the window.
CENTRO = ("(() => {{ const e = [...document.querySelectorAll({sel})].find((x) => {texto} === null || "
          "x.textContent.trim() === {texto} || x.getAttribute('aria-label') === {texto}); if (!e) return null; "
          "e.scrollIntoView({{block: 'nearest'}}); const r = e.getBoundingClientRect(); return r.width > 0 && "
          "r.height > 0 ? [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)] : null; }})()")

# The first word of five letters or more in the shown unit's text, and its middle.
PALABRA = ("(() => { const p = document.querySelector('.hoja article p'); if (!p) return null; "
           "const w = document.createTreeWalker(p, NodeFilter.SHOW_TEXT); let n; while ((n = w.nextNode())) { "
           "const m = /\\p{L}{5,}/u.exec(n.data); if (m) { const r = document.createRange(); r.setStart(n, m.index); "
           "r.setEnd(n, m.index + m[0].length); const b = r.getBoundingClientRect(); "
           "return [m[0], Math.round(b.x + b.width / 2), Math.round(b.y + b.height / 2)]; } } return null; })()")


def copias_en_la_ventana(programa, fixtures, capturas, Programa, ventana_del_programa, ayudante, llenar_cola):
    """The reader's copies in the window reach the X clipboard ("c", a passage's hand, "Citar la selección" and
    the citation dialog's copy of the reference, with its HTML form), each with its notice; and neither Ctrl+A,
    Ctrl+C in the reader nor a drag of the page image hands another program an address holding the token. Then
    the notes notices in the same page: a clash merged at the reader's opening, and notes kept for a document
    no longer in the library, each taken with a real click, the focus left where the person can go on."""
    with tempfile.TemporaryDirectory(prefix="vasmir-escritorio-copias-", ignore_cleanup_errors=True) as tmp:
        libro = os.path.join(tmp, "libro.qorv")
        video = os.path.join(tmp, "medio-video.qorv")
        shutil.copyfile(os.path.join(fixtures, "libro.qorv"), libro)
        shutil.copyfile(os.path.join(fixtures, "medio-video.qorv"), video)
        with open(os.path.join(fixtures, "fixtures.json"), encoding="utf-8") as f:
            ids = json.load(f)
        id_libro, id_video = ids["libro.qorv"]["sha256"], ids["medio-video.qorv"]["sha256"]
        entorno = entorno_de_prueba(tmp, capturas)
        with Programa([programa, libro, video], entorno, entrada=True) as p:
            token = p.esperar(r"^http://127\.0\.0\.1:\d+/([0-9a-f]{64})/$").group(1)
            ventana = ventana_del_programa()

            def centro(sel, texto=None, que=None):
                return p.hasta(CENTRO.format(sel=json.dumps(sel), texto=json.dumps(texto)), que or f"{sel} {texto}")

            def pulsar(x, y, veces=1):
                subprocess.run(["xdotool", "mousemove", "--window", ventana, str(x), str(y), "click", "--repeat",
                                str(veces), "--delay", "120", "1"], check=True)

            vistos = [0]

            def aviso_nuevo():
                """The text of the next notice the page shows (notices leave by their own timers)."""
                texto = p.hasta(f"window.__avisos.length > {vistos[0]} && window.__avisos[{vistos[0]}]", "un aviso", 15)
                vistos[0] += 1
                return texto

            medidas = os.path.join(tmp, "datos", "com.brannoch.vasmir", "medidas.jsonl")
            hasta(lambda: {"libro.qorv", "medio-video.qorv"} <= {m["detalle"] for m in lineas(medidas)
                                                                 if m["medida"] == "importar"}, "las importaciones")
            p.evaluar(f"location.hash = '#/leer/{id_libro}'; true")
            p.hasta("(() => { const i = document.querySelector('.facsimil img'); return !!i && i.complete && "
                    "i.naturalWidth > 0 && !!document.querySelector('.citar-pasaje'); })()", "la página 1 con su imagen")
            # The page's images come from the window's own scheme: no address in the page holds the token.
            fuente = p.evaluar("document.querySelector('.facsimil img').src")
            assert fuente.startswith("vasmir://app/qorv/"), fuente
            assert not p.evaluar(f"document.documentElement.outerHTML.includes('{token}')"), "el token está en la página"

            p.evaluar("window.__avisos = []; new MutationObserver((ms) => { for (const m of ms) for (const n of "
                      "m.addedNodes) if (n.nodeType === 1 && n.classList.contains('aviso')) "
                      "window.__avisos.push(n.textContent); }).observe(document.body, {childList: true, subtree: true}); "
                      "true")

            # "c": the page's citation, alone.
            x, y = centro(".hoja article p")
            pulsar(x, y)
            p.evaluar("document.activeElement && document.activeElement.blur(); getSelection().removeAllRanges(); true")
            subprocess.run(["xdotool", "key", "c"], check=True)
            leido = portapapeles_hasta(ayudante, lambda l: (texto_del_portapapeles(l) or "").startswith("("),
                                       "la cita de la página en el portapapeles")
            cita = texto_del_portapapeles(leido)
            assert re.fullmatch(r"\(.+, p\. 1\)", cita), cita
            assert aviso_nuevo().startswith(f"Cita copiada: {cita}")
            p.evaluar("document.title = 'PRUEBA captura copia-cita'; true")
            p.esperar(r"^PRUEBA captura (/\S+/copia-cita\.png)$")

            # A passage's hand: the passage in quotation marks, then the citation.
            x, y = centro(".citar-pasaje")
            pulsar(x, y)
            leido = portapapeles_hasta(ayudante, lambda l: (texto_del_portapapeles(l) or "").startswith("«"),
                                       "la cita del pasaje en el portapapeles")
            pasaje = texto_del_portapapeles(leido)
            assert pasaje == f"«Página 1 del cuaderno del río.» {cita}", pasaje
            assert aviso_nuevo().startswith(f"Cita copiada: {cita}")

            # "Citar la selección" over a word chosen with a double click.
            palabra, x, y = p.hasta(PALABRA, "una palabra en el texto")
            pulsar(x, y, 2)
            elegida = p.hasta("String(getSelection()).trim()", "la palabra elegida")
            assert elegida == palabra, (elegida, palabra)
            x, y = centro(".burbuja-seleccion button", "Citar la selección")
            pulsar(x, y)
            esperado = f"«{palabra}» {cita}"
            portapapeles_hasta(ayudante, lambda l: texto_del_portapapeles(l) == esperado,
                               f"«{esperado}» en el portapapeles")
            assert aviso_nuevo().startswith(f"Cita copiada: {cita}")

            # The citation dialog's copy of the reference: plain text and HTML.
            # On a loaded machine a click can land while the menu still moves into place: the dialog is asked
            # for again (the menu closed first) until its copy button shows.
            for vez in range(3):
                x, y = centro("button[aria-haspopup='menu']", "Exportar")
                pulsar(x, y)
                x, y = centro("[role='menuitem']", "Referencia bibliográfica")
                pulsar(x, y)
                try:
                    x, y = p.hasta(CENTRO.format(sel=json.dumps("button"),
                                                 texto=json.dumps("Copiar: Referencia bibliográfica")),
                                   "el botón de copiar la referencia", 15)
                    break
                except AssertionError:
                    if vez == 2:
                        raise
                    subprocess.run(["xdotool", "key", "Escape"], check=True)
                    p.hasta("!document.querySelector('[role=menu]')", "el menú cerrado", 10)
            pulsar(x, y)
            # The button says so for 1.6 s.
            p.hasta("[...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Copiado')",
                    "«Copiado» en el diálogo", 10)
            leido = portapapeles_hasta(ayudante, lambda l: "text/html" in (l.get("CLIPBOARD") or {}),
                                       "la referencia con su forma HTML")
            destinos = leido["CLIPBOARD"]
            assert "text/plain" in destinos and "Cuaderno del río" in destinos["text/plain"], destinos
            assert "Cuaderno del río" in destinos["text/html"], destinos
            # The CSL processor's worker starts under the window's scheme: every reference, the dialog's first
            # among them, was made there, none by the page's fallback.
            hechas = p.evaluar("window.__referenciasHechasEn")
            assert hechas and set(hechas) == {"trabajo"}, f"referencias hechas en {hechas}"
            subprocess.run(["xdotool", "key", "Escape"], check=True)
            p.hasta("!document.querySelector('dialog[open], [role=dialog]')", "el diálogo cerrado", 10)

            # Ctrl+A, Ctrl+C in the reader: neither CLIPBOARD nor PRIMARY holds the token.
            x, y = centro(".hoja article p")
            pulsar(x, y)
            subprocess.run(["xdotool", "key", "ctrl+a"], check=True)
            seleccionado(p, "Página 1 del cuaderno del río.")
            subprocess.run(["xdotool", "key", "ctrl+c"], check=True)
            leido = portapapeles_hasta(ayudante, copiado_y_elegido("Página 1 del cuaderno del río."),
                                       "el texto de la página copiado y en la selección primaria")
            for seleccion, destinos in leido.items():
                for destino, valor in destinos.items():
                    assert token not in (valor or "").lower(), f"{seleccion} {destino}: {valor[:300]}"

            # The page image dragged onto another program's drop target, nothing else selected.
            p.evaluar("getSelection().removeAllRanges(); true")
            salida = soltar(p, ventana, ayudante, centro(".facsimil img"))
            for destino, valor in salida.items():
                assert token not in (valor or "").lower(), f"arrastre {destino}: {valor[:300]}"

            # A video plays from the loopback server, whose address holds the token: neither a drag of the player
            # nor Ctrl+A, Ctrl+C over the document hands it out.
            p.evaluar(f"location.hash = '#/leer/{id_video}'; true")
            fuente = p.hasta("(() => { const v = document.querySelector('video'); return v && v.src; })()", "el vídeo")
            assert token in fuente, fuente
            salida = soltar(p, ventana, ayudante, centro("video"))
            for destino, valor in salida.items():
                assert token not in (valor or "").lower(), f"arrastre del vídeo {destino}: {valor[:300]}"
            x, y = centro("video")
            pulsar(x, y)
            subprocess.run(["xdotool", "key", "ctrl+a"], check=True)
            seleccionado(p, "Llegamos a Madrid, por fin")
            subprocess.run(["xdotool", "key", "ctrl+c"], check=True)
            # Select all keeps the transcript selected and copied, without the player.
            leido = portapapeles_hasta(ayudante, copiado_y_elegido("Llegamos a Madrid, por fin"),
                                       "la transcripción copiada y en la selección primaria")
            for seleccion, destinos in leido.items():
                for destino, valor in destinos.items():
                    assert token not in (valor or "").lower(), f"{seleccion} {destino}: {valor[:300]}"
            notas_en_la_ventana(p, pulsar, centro, id_libro, tmp, llenar_cola)
            p.terminar()


# Stores one note of entry `id` as another view left it, and keeps in the page the same note as changed here
# (on the text before both); keeps notes of a document no longer in the library. Sets `window.__notas` to true
# once done, or to the failure's text.
NOTAS = (
    "(() => {{ window.__notas = null; const q = window.__qorv, id = {id}, nota = 'urn:uuid:0b7c8d2e-3f41-4a5b-9c6d-7e8f90a1b2c3'; "
    "const registro = (texto) => ({{ id: nota.slice(9), tipo: 'nota', unidad: '', ord: 0, desde: -1, hasta: -1, exacto: '', "
    "prefijo: '', sufijo: '', nota: texto, uri: '', cita: '', creada: '2026-01-02T03:04:05.678Z' }}); "
    "const clave = (d) => `vasmir:notasSinGuardar:${{q.claveDatos}}:${{d}}`; (async () => {{ "
    "const sha = (await q.biblioteca()).find((e) => e.id === id).source_sha256.toLowerCase(); "
    "const coleccion = (texto) => JSON.stringify({{ '@context': 'http://www.w3.org/ns/anno.jsonld', type: 'AnnotationCollection', "
    "qorv_annotations: '1.0', label: '', generator: 'qorv-reader/0.1.0', total: 1, first: {{ type: 'AnnotationPage', items: [{{ "
    "id: nota, type: 'Annotation', motivation: 'commenting', created: '2026-01-02T03:04:05.678Z', body: {{ type: 'TextualBody', "
    "value: texto, format: 'text/plain', language: 'es' }}, target: {{ source: 'qorv:sha256-' + sha, selector: [{{ type: "
    "'QorvAnchorSelector', value: '' }}, {{ type: 'TextQuoteSelector', exact: '', prefix: '', suffix: '' }}] }}, 'qorv:unit': '', "
    "'qorv:citation': '' }}] }} }}); const leida = await q.leerAnotaciones(id); "
    "const antes = await q.guardarAnotaciones(id, coleccion('antes'), leida?.version ?? null); "
    "await q.guardarAnotaciones(id, coleccion('de la otra vista'), antes?.version ?? null); "
    "localStorage.setItem(clave(id), JSON.stringify({{ lista: [registro('de esta vista')], base: [registro('antes')], version: null, "
    "sha: null, titulo: '', nombre: '' }})); localStorage.setItem(clave('f'.repeat(64)), JSON.stringify({{ lista: [registro('quitada')], "
    "base: [], version: null, sha: 'f'.repeat(64), titulo: 'Un libro quitado', nombre: 'quitado.qorv' }})); "
    "}})().then(() => {{ window.__notas = true; }}, (x) => {{ window.__notas = String(x); }}); return true; }})()"
)

# The focused element, as its tag and classes.
FOCO = "(() => { const a = document.activeElement; return a ? a.tagName + '.' + a.className : null; })()"


def notas_en_la_ventana(p, pulsar, centro, id_libro, tmp, llenar_cola):
    """The notes notices over the window's transport: a note changed here and in another view is told at the
    reader's opening, and once taken the focus is on the text; notes kept for a document no longer in the library
    are told there, copied out through the save dialog and forgotten, the focus then on the shelf's heading."""
    p.evaluar(NOTAS.format(id=json.dumps(id_libro)))
    assert p.hasta("window.__notas", "las notas preparadas") is True
    p.evaluar(f"location.hash = '#/leer/{id_libro}/1'; true")
    aviso = p.hasta("(() => { const a = document.querySelector('.aviso-choque span'); return a && a.textContent; })()",
                    "el aviso de notas cambiadas en otra vista")
    assert aviso.startswith("Mientras escribías, otra ventana o pestaña cambió también notas que cambiaste aquí (1)"), aviso
    x, y = centro(".aviso-choque button", "Entendido")
    pulsar(x, y)
    p.hasta("!document.querySelector('.aviso-choque')", "el aviso de notas cambiadas retirado", 10)
    assert p.evaluar(FOCO).startswith("SECTION.capa-texto"), p.evaluar(FOCO)

    p.evaluar("location.hash = '#/'; true")
    titulo = p.hasta("(() => { const h = document.querySelector('[data-aviso=\"notas-huerfanas\"] h2'); "
                     "return h && h.textContent; })()", "el aviso de notas sin documento")
    assert titulo == "Notas sin guardar de documentos que ya no están en la biblioteca", titulo
    copia = os.path.join(tmp, "quitado.qorva.json")
    llenar_cola(p.esperar(r"^(http://127\.0\.0\.1:\d+/[0-9a-f]{64}/)$").group(1), {"guardar": [copia]})
    pulsar(*centro(".notas-huerfanas button", "Guardar una copia"))
    hasta(lambda: os.path.exists(copia), "la copia de las notas sin documento", 20)
    with open(copia, encoding="utf-8") as f:
        assert [i["body"]["value"] for i in json.load(f)["first"]["items"]] == ["quitada"]
    pulsar(*centro(".notas-huerfanas button", "Olvidarlas"))
    p.hasta("!document.querySelector('[data-aviso=\"notas-huerfanas\"]')", "el aviso de notas sin documento retirado", 10)
    assert p.evaluar(FOCO) == "H1.", p.evaluar(FOCO)


# Keeps in the page what a drag from it does: its dragstart events, the pointer's last screen position, and
# whether the button was let go there (mouseup) or the drag ended (dragend).
VIGILAR_ARRASTRE = (
    "(() => { window.__arrastre = { inicios: [], movido: null, soltado: false }; if (!window.__arrastreVigilado) { "
    "window.__arrastreVigilado = true; const a = () => window.__arrastre; "
    "addEventListener('dragstart', (e) => a().inicios.push(e), true); "
    "addEventListener('mousemove', (e) => { a().movido = [e.screenX, e.screenY]; }, true); "
    "for (const t of ['mouseup', 'dragend']) addEventListener(t, () => { a().soltado = true; }, true); } "
    "return true; })()")

# What became of the pointer's path ending at screen point {x}, {y}: "arrastre" for a drag the page let start,
# "cancelado" for one it stopped, "sin arrastre" once the pointer reached the end with none; null until then.
DESENLACE_ARRASTRE = (
    "(() => {{ const a = window.__arrastre; if (a.inicios.length) return a.inicios.every((e) => e.defaultPrevented) "
    "? 'cancelado' : 'arrastre'; return a.movido && a.movido[0] === {x} && a.movido[1] === {y} ? 'sin arrastre' "
    ": null; }})()")


def soltar(p, ventana, ayudante, origen):
    """Drags from `origen` (page pixels) onto a drop target of another program: what the target received (an
    empty dict when the page started no drag or stopped it)."""
    posicion = subprocess.run(["xdotool", "getwindowgeometry", ventana], capture_output=True, text=True).stdout
    ox, oy = map(int, re.search(r"Position: (\d+),(\d+)", posicion).groups())
    destino_x, destino_y = 1420, 60
    fin_x, fin_y = destino_x + 80, destino_y + 80
    # The target's own bound is only for a drop that never comes.
    destino = subprocess.Popen([PYTHON_GTK, ayudante, "soltar", str(destino_x), str(destino_y), "120"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    lineas_destino = queue.Queue()

    def leer_destino():
        for linea in destino.stdout:
            lineas_destino.put(linea.strip())
        lineas_destino.put(None)

    threading.Thread(target=leer_destino, daemon=True).start()

    def siguiente(que, plazo=30):
        """The target's next line; fails after `plazo` seconds naming `que`."""
        try:
            return lineas_destino.get(timeout=plazo)
        except queue.Empty:
            raise AssertionError(f"no llegó: {que}") from None

    try:
        assert siguiente("el destino de prueba a la vista") == "listo"
        p.evaluar(VIGILAR_ARRASTRE)
        x, y = ox + origen[0], oy + origen[1]
        subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y)], check=True)
        subprocess.run(["xdotool", "mousedown", "1"], check=True)
        # The pointer's path, paced as a hand's: a drag starts once it has moved a few pixels with the button down.
        for paso in range(1, 21):
            subprocess.run(["xdotool", "mousemove", str(x + (fin_x - x) * paso // 20),
                            str(y + (fin_y - y) * paso // 20)], check=True)
            time.sleep(0.05)
        desenlace = p.hasta(DESENLACE_ARRASTRE.format(x=fin_x, y=fin_y), "el arrastre empezado, parado o no empezado")
        if desenlace == "arrastre":
            linea = siguiente("el arrastre sobre el destino de prueba")
            assert linea == "encima", linea
            subprocess.run(["xdotool", "mouseup", "1"], check=True)
            salida = siguiente("lo soltado en el destino de prueba", 150)
        else:
            # No drag is under way: once the page has the button back, nothing can reach the target.
            subprocess.run(["xdotool", "mouseup", "1"], check=True)
            p.hasta("window.__arrastre.soltado", "el botón soltado en la página")
            destino.stdin.close()
            salida = siguiente("la respuesta del destino de prueba")
        assert salida not in (None, "sin soltar", "encima"), f"{desenlace}: el destino de prueba dijo {salida}"
        destino.wait(20)
    finally:
        if destino.poll() is None:
            destino.kill()
            destino.wait()
    print(f"escritorio: {desenlace}; el destino recibió {salida[:200]}")
    return json.loads(salida)


# The text of the first error notice in the page, or null.
AVISO_ERROR = "(() => { const a = document.querySelector('.aviso.error span'); return a && a.textContent; })()"

# Marks the first error notice for a screenshot; whether there was one.
MARCAR_AVISO = ("(() => { const a = document.querySelector('.aviso.error'); if (a) a.dataset.captura = 'si'; "
                "return !!a; })()")

# Whether the error notice marked for a screenshot lies whole inside the view, its text and buttons inside it
# and its text not clipped; "ido" once it has left.
AVISO_ENTERO = ("(() => { const a = document.querySelector('.aviso.error[data-captura]'); if (!a) return 'ido'; "
                "const r = a.getBoundingClientRect(), s = a.querySelector('span'); return r.left >= 0 && r.top >= 0 "
                "&& r.right <= innerWidth && r.bottom <= innerHeight && [...a.children].every((h) => { "
                "const c = h.getBoundingClientRect(); return c.left >= r.left && c.right <= r.right; }) && "
                "s.scrollWidth <= s.clientWidth && s.scrollHeight <= s.clientHeight; })()")

# The notice the page shows, by language, for `libro.qorv` and the data folder `c`: the library could not take
# the document (not "could not open"), naming the folder and its state.
SOLO_LECTURA = {
    "es": lambda c: (f"No se pudo añadir «libro.qorv» a la biblioteca: La carpeta {c} es de solo lectura: "
                     "no se puede escribir en ella."),
    "en": lambda c: (f"Could not add “libro.qorv” to the library: The folder {c} is read-only: "
                     "nothing can be written in it."),
}

# [LANG, GTK theme, the page's theme that follows it]: each language and each theme once (a start of the window
# each; language and theme are read apart, so the two other pairings add time and no fault they alone show).
CASOS_SOLO_LECTURA = [
    ("es_ES.UTF-8", "Adwaita", "claro"),
    ("en_US.UTF-8", "Adwaita:dark", "oscuro"),
]


def carpeta_de_solo_lectura(programa, fixtures, capturas, Programa, ventana_del_programa, llenar_cola):
    """A document named on the command line while the data folder is read-only: the window's page says, in the
    system's language, that the library could not take it, naming the folder and that it is read-only, whole
    in the view; a screenshot of it at 1320 and 380 px wide, in the system's light and dark themes. The folder
    is a tmpfs in a mount namespace of the test's own, used once by the program and then made read-only."""
    # A path with no space or hyphen to break a line at, as a person's own data folder under their home.
    with tempfile.TemporaryDirectory(prefix="vasmir_escritorio_solo_lectura_", ignore_cleanup_errors=True) as tmp:
        libro = os.path.join(tmp, "libro.qorv")
        shutil.copyfile(os.path.join(fixtures, "libro.qorv"), libro)
        datos = os.path.join(tmp, "datos", "com.brannoch.vasmir")
        os.makedirs(datos)
        # The namespace lives as long as this process reads its standard input; the program runs inside it.
        guarda = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                                   'mount -t tmpfs -o size=8m,mode=0700 tmpfs "$1" && echo listo && exec cat',
                                   "sh", datos], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            if guarda.stdout.readline().strip() != "listo":
                # As the browser check of unfit folders, where a tmpfs cannot be mounted this scene is skipped.
                print("escritorio: sin permiso para montar un tmpfs; se omite la carpeta de solo lectura")
                return
            en_el_espacio = lambda *orden: ["nsenter", "-t", str(guarda.pid), "-m", "--", *orden]
            salida = os.path.join(capturas, "solo-lectura")
            os.makedirs(salida, exist_ok=True)
            entorno = entorno_de_prueba(tmp, salida)
            # A first start leaves the folder as the program makes it; then the folder turns read-only.
            with Programa(en_el_espacio(programa), entorno, entrada=True) as p:
                p.hasta("!!document.querySelector('.bienvenida')", "la biblioteca vacía")
                p.terminar()
            # WebKit's own processes may still hold a file there open for writing a moment after the program ended.
            hasta(lambda: subprocess.run(en_el_espacio("mount", "-o", "remount,ro", datos),
                                         capture_output=True).returncode == 0, "la carpeta de solo lectura", 30)

            for lang, tema, clase in CASOS_SOLO_LECTURA:
                lengua = lang[:2]
                esperado = SOLO_LECTURA[lengua]
                entorno.update({"LANG": lang, "GTK_THEME": tema})
                with Programa(en_el_espacio(programa, libro), entorno, entrada=True) as p:
                    base = p.esperar(r"^(http://127\.0\.0\.1:\d+/[0-9a-f]{64}/)$").group(1)
                    texto = p.hasta(AVISO_ERROR, f"el aviso de la carpeta de solo lectura ({lang})")
                    assert texto == esperado(datos), texto
                    assert p.evaluar("[document.documentElement.lang, document.documentElement.classList."
                                     "contains('oscuro')]") == [lengua, clase == "oscuro"], (lang, tema)
                    # The notice takes no focus from the page.
                    assert p.evaluar("document.activeElement === document.body"), lang
                    ventana = ventana_del_programa()
                    for ancho in (1320, 380):
                        subprocess.run(["xdotool", "windowsize", ventana, str(ancho), "860"], check=True)
                        p.hasta(f"innerWidth === {ancho}", f"la vista a {ancho} px")
                        nombre = f"solo-lectura-{lengua}-{ancho}-{clase}"
                        # A notice leaves by its own timer: the screenshot counts once the notice it shows is
                        # still there after it; otherwise the picker brings the same notice back.
                        for vez in range(3):
                            if not p.evaluar(MARCAR_AVISO):
                                llenar_cola(base, {"abrir": [[libro]]})
                                p.evaluar("document.querySelector('.barra .boton.tinta').click(); true")
                                assert p.hasta(AVISO_ERROR, "el aviso otra vez") == esperado(datos)
                                if not p.evaluar(MARCAR_AVISO):
                                    continue
                            if p.hasta(AVISO_ENTERO, f"el aviso entero a {ancho} px", 5) == "ido":
                                continue
                            p.evaluar(f"document.title = 'PRUEBA captura {nombre}{vez}'; true")
                            p.esperar(rf"^PRUEBA captura (/\S+/{nombre}{vez}\.png)$")
                            if p.evaluar("!!document.querySelector('.aviso.error[data-captura]')"):
                                os.replace(os.path.join(salida, f"{nombre}{vez}.png"),
                                           os.path.join(salida, f"{nombre}.png"))
                                break
                        else:
                            raise AssertionError(f"el aviso se fue antes de cada captura {nombre}")
                    p.terminar()
        finally:
            guarda.stdin.close()
            guarda.wait(30)


# The page as shipped may cost at most this many times the CPU of the same page without its window-wide effects.
RAZON_EFECTOS = 1.5


def coste_de_los_efectos(p, pixeles, ventana_del_programa):
    """The library as shipped in the window (the grain, the animations, WebKit's default settings) against the
    same page with its window-wide effects left out, in one run: the CPU of the program and WebKit's processes
    over Tab and the pointer onto a card, each input sent through the display and followed to its first changed
    pixel; alternating rounds, the least of each kind, so a loaded machine slows both alike."""
    web = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    css = pixeles.efectos_de_ventana(web)
    p.evaluar("location.hash = '#/'; true")
    p.hasta("!!document.querySelector('.ficha-libro')", "la ficha del libro")
    # The CSL processor made while the page is idle after start takes seconds of CPU of its own.
    p.hasta("(window.__referenciasHechasEn || []).length > 0", "la referencia de prueba del procesador CSL", 90)
    pixeles.quieta(p, "la entrada de la ficha")
    x0, y0 = pixeles.origen_de_ventana(ventana_del_programa())
    pantalla = pixeles.Pantalla()
    cpu, ms = {True: [], False: []}, {True: [], False: []}
    try:
        for _ in range(2):
            for ver in (False, True):
                pixeles.ver_efectos(p, css, ver)
                pixeles.quieta(p)
                antes = pixeles.cpu_del_programa(p.proc.pid)
                ms[ver] += pixeles.medir_tab(p, pantalla, x0, y0, 6) + pixeles.medir_hover(p, pantalla, x0, y0, 6)
                cpu[ver].append(pixeles.cpu_del_programa(p.proc.pid) - antes)
    finally:
        pantalla.cerrar()
    pixeles.ver_efectos(p, css, True)
    razon = min(cpu[True]) / max(0.01, min(cpu[False]))
    print(f"escritorio: CPU de Tab y hover tal cual {cpu[True]} s, sin efectos {cpu[False]} s, razón {razon:.2f}; "
          f"de la entrada al primer píxel {pixeles.mediana(ms[True]):.0f} ms tal cual, "
          f"{pixeles.mediana(ms[False]):.0f} ms sin efectos")
    assert razon <= RAZON_EFECTOS, (f"la página tal cual cuesta {razon:.2f} veces la CPU de la misma página sin sus "
                                    "efectos de ventana")


def main():
    programa, fixtures, capturas, pruebas_shell = sys.argv[1:5]
    sys.path.insert(0, pruebas_shell)
    from ventana_test import Programa, llenar_cola, ventana_del_programa  # the shell's runner and its window finder
    import pixeles_x  # input through the display and the first changed pixel
    ayudante = os.path.join(pruebas_shell, "seleccion_x.py")

    os.makedirs(capturas, exist_ok=True)
    # WebKit's own processes may still be writing the page's storage under the data folder after the program
    # ended: what they leave there is not this test's to wait for.
    with tempfile.TemporaryDirectory(prefix="vasmir-escritorio-", ignore_cleanup_errors=True) as tmp:
        libro = os.path.join(tmp, "libro.qorv")
        shutil.copyfile(os.path.join(fixtures, "libro.qorv"), libro)
        with open(os.path.join(fixtures, "fixtures.json"), encoding="utf-8") as f:
            id_libro = json.load(f)["libro.qorv"]["sha256"]
        datos = os.path.join(tmp, "datos", "com.brannoch.vasmir")
        entorno = entorno_de_prueba(tmp, capturas)
        with Programa([programa, libro], entorno, entrada=True) as p:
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
            coste_de_los_efectos(p, pixeles_x, ventana_del_programa)
            p.terminar()
    guion_en_la_ventana(programa, fixtures, capturas, Programa)
    copias_en_la_ventana(programa, fixtures, capturas, Programa, ventana_del_programa, ayudante, llenar_cola)
    carpeta_de_solo_lectura(programa, fixtures, capturas, Programa, ventana_del_programa, llenar_cola)
    print("escritorio: todo bien")


if __name__ == "__main__":
    main()
