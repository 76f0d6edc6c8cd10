#!/usr/bin/python3
"""Renders Markdown texts with two independent readers and prints what each made of them as element trees.

usage: lectores_markdown.py < TEXTS.json

TEXTS.json is a JSON list of Markdown texts. The readers are a CommonMark one (Debian's python3-markdown-it,
with raw HTML on and every link address accepted, as a reader that does not filter them shows them), one that
follows the original Markdown rules (Debian's python3-markdown, without extensions, as static-site tools use
it) and pandoc's own Markdown with all its default extensions (Debian's pandoc: attributes, raw blocks, fenced
divs, spans, footnotes ...), whose code blocks are written without their colouring (the reader's own markup of
a block, not the text's). Each rendered HTML text is parsed by the standard library's HTML parser into a tree,
printed as JSON: for each text, an object {"commonmark": [...], "python-markdown": [...], "pandoc": [...]}
whose lists hold the top-level nodes, each an element ["tag", {attributes}, child, ...], a text node "text" or
a comment ["#comment", {}, "text"].
"""

import json
import subprocess
import sys
from html.parser import HTMLParser

import markdown
from markdown_it import MarkdownIt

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


def pandoc(texto):
    """The HTML pandoc makes of a Markdown text in its own dialect."""
    r = subprocess.run(
        ["pandoc", "--from=markdown", "--to=html", "--no-highlight", "--wrap=none"],
        input=texto,
        capture_output=True,
        check=True,
        encoding="utf-8",
    )
    return r.stdout


def main():
    textos = json.load(sys.stdin)
    commonmark = MarkdownIt("commonmark")
    # Every address kept, javascript: ones too: the check is on what the Markdown makes, not on this filter.
    commonmark.validateLink = lambda url: True
    salida = []
    for texto in textos:
        salida.append(
            {
                "commonmark": arbol(commonmark.render(texto)),
                "python-markdown": arbol(markdown.markdown(texto)),
                "pandoc": arbol(pandoc(texto)),
            }
        )
    json.dump(salida, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
