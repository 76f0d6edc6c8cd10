#!/usr/bin/env python3
# What another program on the X display receives from the window, read through GTK as such a program would:
#   leer                 prints {"CLIPBOARD": {target: text}, "PRIMARY": {...}}: every target offered and its contents
#   soltar X Y SEGUNDOS  shows a drop target at X,Y (screen pixels), prints "listo" once it is shown, "encima" when
#                        a drag first moves over it, then, at the first drop or once its standard input is closed
#                        (the caller knows nothing can be dropped), the targets received and their contents as JSON
#                        ({} for none); "sin soltar" when neither has happened within SEGUNDOS
import json
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

# Targets whose contents are not read (GTK's own, and images, whose bytes hold no address).
SIN_LEER = {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE"}


def texto(datos):
    """The bytes of a target as text: UTF-16 when they look like it, else UTF-8 (bad bytes replaced)."""
    if len(datos) >= 2 and (datos[1:2] == b"\0" or datos[:2] in (b"\xff\xfe", b"\xfe\xff")):
        return datos.decode("utf-16", errors="replace")
    return datos.decode("utf-8", errors="replace")


def leer():
    resultado = {}
    for nombre, atomo in (("CLIPBOARD", Gdk.SELECTION_CLIPBOARD), ("PRIMARY", Gdk.SELECTION_PRIMARY)):
        portapapeles = Gtk.Clipboard.get(atomo)
        ok, destinos = portapapeles.wait_for_targets()
        contenidos = {}
        for destino in destinos if ok else []:
            n = destino.name()
            if n in SIN_LEER or n.startswith("image/"):
                contenidos[n] = None
                continue
            datos = portapapeles.wait_for_contents(destino)
            contenidos[n] = texto(datos.get_data()) if datos is not None and datos.get_length() >= 0 else None
        resultado[nombre] = contenidos
    print(json.dumps(resultado, ensure_ascii=False))


def soltar(x, y, segundos):
    ventana = Gtk.Window(title="destino de prueba")
    ventana.set_default_size(160, 160)
    ventana.move(x, y)
    recibido = {}
    pendientes = []
    encima = []

    hecho = []

    def terminar(texto):
        if not hecho:
            hecho.append(True)
            print(texto, flush=True)
            Gtk.main_quit()
        return False

    def acabar(*_):
        return terminar(json.dumps(recibido, ensure_ascii=False))

    def sin_soltar():
        return terminar("sin soltar")

    def al_leer_entrada(canal, condicion):
        if os.read(sys.stdin.fileno(), 4096):
            return True
        GLib.idle_add(acabar)
        return False

    def al_mover(widget, contexto, px, py, tiempo):
        if not encima:
            encima.append(True)
            print("encima", flush=True)
        Gdk.drag_status(contexto, Gdk.DragAction.COPY, tiempo)
        return True

    def al_soltar(widget, contexto, px, py, tiempo):
        destinos = [d for d in contexto.list_targets() if d.name() not in SIN_LEER]
        pendientes.extend(destinos)
        if not destinos:
            Gtk.drag_finish(contexto, False, False, tiempo)
            GLib.idle_add(acabar)
            return True
        for d in destinos:
            widget.drag_get_data(contexto, d, tiempo)
        return True

    def al_recibir(widget, contexto, px, py, datos, info, tiempo):
        n = datos.get_target().name()
        recibido[n] = None if n.startswith("image/") or datos.get_length() < 0 else texto(datos.get_data())
        pendientes[:] = [d for d in pendientes if d.name() != n]
        if not pendientes:
            Gtk.drag_finish(contexto, True, False, tiempo)
            GLib.idle_add(acabar)

    ventana.drag_dest_set(0, [], Gdk.DragAction.COPY | Gdk.DragAction.MOVE | Gdk.DragAction.LINK)
    ventana.connect("drag-motion", al_mover)
    ventana.connect("drag-drop", al_soltar)
    ventana.connect("drag-data-received", al_recibir)
    ventana.connect("map-event", lambda *_: print("listo", flush=True))
    ventana.show_all()
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, al_leer_entrada)
    GLib.timeout_add(int(segundos * 1000), sin_soltar)
    Gtk.main()


if __name__ == "__main__":
    if sys.argv[1] == "leer":
        leer()
    else:
        soltar(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
