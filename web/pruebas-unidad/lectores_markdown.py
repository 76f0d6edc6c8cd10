#!/usr/bin/python3
"""Renders Markdown texts with the readers a digest meets and prints what each made of them as element trees.

usage: lectores_markdown.py < TEXTS.json

TEXTS.json is a JSON list of Markdown texts, each beginning with a level-1 heading and holding no other. The
readers:
- "commonmark": Debian's python3-markdown-it, CommonMark with raw HTML on, its tables and strikethrough too, and
  every link address accepted, as a viewer that does not filter them shows them;
- "python-markdown" and "python-markdown-extra": Debian's python3-markdown, which follows the original Markdown
  rules, without extensions (as static-site tools use it) and with `extra` (attribute lists, tables, footnotes,
  definition lists, fenced code, abbreviations, Markdown in HTML);
- "pandoc" and "pandoc-s": Debian's pandoc, its own Markdown with all its default extensions (attributes, raw
  blocks, fenced divs, spans, footnotes, metadata blocks, math, citations ...), as a fragment and as a standalone
  page (`-s`, where a metadata block reaches the page's head).
A text pandoc refuses gives the node ["#error", {}, its message]. Each rendered HTML text is parsed by the standard library's HTML parser into a tree, printed as JSON: for each
text an object with one member per reader, the list of top-level nodes, each an element ["tag", {attributes},
child, ...], a text node "text" or a comment ["#comment", {}, "text"]; for "pandoc-s", the body's nodes, with
the member "pandoc-s-head" holding the head's.

Pandoc starts slowly, so the texts go to it joined in one document, cut again at its level-1 headings; when
the cut does not give one piece per text (a text that makes or swallows a heading), or a standalone page's head
is not the one a plain text gives, the texts are read again in halves, down to one text per run, so each text
gets what pandoc makes of it alone.
"""

import json
import subprocess
import sys
import tempfile
from html.parser import HTMLParser

import markdown
from markdown_it import MarkdownIt

# Between two texts given to pandoc in one run.
JUNTURA = "\n\n"
# The most runs of pandoc that the halving of one list of texts may take.
RUNS = 64
# Elements that have no end tag.
VACIOS = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}


class Arbol(HTMLParser):
    """An HTML text as a tree of lists: elements, texts (entities decoded) and comments."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.raiz = ["#raiz", {}]
        self.pila = [self.raiz]

    def handle_starttag(self, tag, attrs):
        nodo = [tag, {k: (v if v is not None else "") for k, v in attrs}]
        self.pila[-1].append(nodo)
        if tag not in VACIOS:
            self.pila.append(nodo)

    def handle_startendtag(self, tag, attrs):
        self.pila[-1].append([tag, {k: (v if v is not None else "") for k, v in attrs}])

    def handle_endtag(self, tag):
        # Closes up to the innermost open element of that name; a stray end tag is kept as a node of its own.
        for k in range(len(self.pila) - 1, 0, -1):
            if self.pila[k][0] == tag:
                del self.pila[k:]
                return
        self.pila[-1].append(["/" + tag, {}])

    def handle_data(self, data):
        hijos = self.pila[-1]
        if len(hijos) > 2 and isinstance(hijos[-1], str):
            hijos[-1] += data
        else:
            hijos.append(data)

    def handle_comment(self, data):
        self.pila[-1].append(["#comment", {}, data])

    def handle_decl(self, decl):
        self.pila[-1].append(["#decl", {}, decl])

    def handle_pi(self, data):
        self.pila[-1].append(["#pi", {}, data])


def arbol(html):
    p = Arbol()
    p.feed(html)
    p.close()
    return p.raiz[2:]


def pandoc_inicia(texto, solo):
    """Starts pandoc on a Markdown text in its own dialect, to HTML as a fragment or a standalone page; `pandoc_html`
    gives what it wrote. Input and output are unnamed files, so pandoc never waits on a pipe meanwhile."""
    orden = ["pandoc", "--from=markdown", "--to=html", "--no-highlight", "--wrap=none"] + (["-s"] if solo else [])
    entrada = tempfile.TemporaryFile()
    entrada.write(texto.encode("utf-8"))
    entrada.seek(0)
    salida = tempfile.TemporaryFile()
    errores = tempfile.TemporaryFile()
    proceso = subprocess.Popen(orden, stdin=entrada, stdout=salida, stderr=errores)
    entrada.close()
    return proceso, salida, errores


def pandoc_html(inicio):
    proceso, salida, errores = inicio
    proceso.wait()
    salida.seek(0)
    errores.seek(0)
    html, mensajes = salida.read().decode("utf-8"), errores.read().decode("utf-8", "replace")
    salida.close()
    errores.close()
    if proceso.returncode != 0:
        raise RuntimeError(f"pandoc failed: {mensajes[:2000]}")
    return html


def pandoc(texto, solo):
    """The HTML pandoc makes of a Markdown text in its own dialect, as a fragment or a standalone page."""
    return pandoc_html(pandoc_inicia(texto, solo))


def elementos(nodos):
    return [n for n in nodos if isinstance(n, list)]


def pagina(nodos):
    """The head's and the body's nodes of a standalone page."""
    html = next((n for n in elementos(nodos) if n[0] == "html"), ["html", {}])
    head = next((n for n in elementos(html[2:]) if n[0] == "head"), ["head", {}])
    body = next((n for n in elementos(html[2:]) if n[0] == "body"), ["body", {}])
    return [html[0], html[1], head], body[2:]


def cortes(nodos):
    """Top-level nodes cut before each level-1 heading (what comes before the first joins the first piece)."""
    piezas = []
    antes = []
    for n in nodos:
        if isinstance(n, list) and n[0] == "h1":
            piezas.append(antes + [n])
            antes = []
        elif piezas:
            piezas[-1].append(n)
        else:
            antes.append(n)
    return piezas


def pandoc_lote(textos, solo, cabeza, inicio=None, presupuesto=None):
    """What pandoc makes of each text: [(head or None, nodes)], from as few runs as give each its own (the first
    run may be started already: `inicio`). A text pandoc refuses (a metadata block it cannot parse) gives the
    node ["#error", {}, its message]. The halving stops after RUNS runs (many texts at fault), and the texts not
    read alone by then give an "#error" node saying so."""
    presupuesto = presupuesto if presupuesto is not None else [RUNS]
    presupuesto[0] -= 1
    try:
        nodos = arbol(pandoc_html(inicio) if inicio else pandoc(JUNTURA.join(textos), solo))
    except RuntimeError as error:
        if len(textos) == 1:
            return [(None, [["#error", {}, str(error)[:300]]])]
        nodos = None
    head = None
    if nodos is not None and solo:
        head, nodos = pagina(nodos)
    if len(textos) == 1:
        return [(head, nodos)]
    if nodos is not None and len(cortes(nodos)) == len(textos) and head == cabeza:
        return [(head, p) for p in cortes(nodos)]
    if presupuesto[0] <= 0:
        return [(None, [["#error", {}, "not read alone: too many texts at fault"]])] * len(textos)
    mitad = len(textos) // 2
    return pandoc_lote(textos[:mitad], solo, cabeza, None, presupuesto) + pandoc_lote(
        textos[mitad:], solo, cabeza, None, presupuesto
    )


def main():
    textos = json.load(sys.stdin)
    # Pandoc's first runs go on while the other readers work.
    inicios = [pandoc_inicia(JUNTURA.join(textos), solo) for solo in (False, True)] if textos else []
    cabeza_inicio = pandoc_inicia("# T\n", True)
    commonmark = MarkdownIt("commonmark", {"html": True}).enable(["table", "strikethrough"])
    # Every address kept, javascript: ones too: the check is on what the Markdown makes, not on this filter.
    commonmark.validateLink = lambda url: True
    simple = markdown.Markdown()
    extra = markdown.Markdown(extensions=["extra"])
    salida = []
    for texto in textos:
        simple.reset()
        extra.reset()
        salida.append(
            {
                "commonmark": arbol(commonmark.render(texto)),
                "python-markdown": arbol(simple.convert(texto)),
                "python-markdown-extra": arbol(extra.convert(texto)),
            }
        )
    # The head of a plain text's page: a metadata block in a text would change it.
    cabeza = pagina(arbol(pandoc_html(cabeza_inicio)))[0]
    if textos:
        fragmentos = pandoc_lote(textos, False, None, inicios[0])
        paginas = pandoc_lote(textos, True, cabeza, inicios[1])
        for k, lectura in enumerate(salida):
            lectura["pandoc"] = fragmentos[k][1]
            lectura["pandoc-s"] = paginas[k][1]
            lectura["pandoc-s-head"] = paginas[k][0]
            lectura["pandoc-s-head-plain"] = cabeza
    sys.stdout.write(json.dumps(salida, ensure_ascii=False))


if __name__ == "__main__":
    main()
