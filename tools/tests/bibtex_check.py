#!/usr/bin/python3
"""Reads exported BibTeX with an independent parser (Debian's python3-bibtexparser) and checks every
entry against the CSL-JSON item exported for the same document.

usage: bibtex_check.py BIB JSON [BIB JSON ...]

Each BIB file holds the entries of the documents whose CSL-JSON items are the array in the JSON file, in
the same order. For every entry: the key is the item's id, the entry type follows the item's type, and
each field, once its TeX escapes are undone, equals the item's value with each line break (CR LF, CR or
LF) and each line or paragraph separator read as one space and the other controls (C0 and C1) but the tab
dropped; no field holds a control or a separator raw; the addresses (url, doi) percent-decode to the item's
value and hold nothing TeX reads; names split as BibTeX splits them, none of them empty (a name part of
white space alone counts as absent); no field is missing or extra. Prints every
mismatch and exits 1 when there is one.
"""

import json
import re
import sys
from urllib.parse import unquote_to_bytes

import bibtexparser
from bibtexparser.bparser import BibTexParser

ENTRY_TYPES = {
    "book": "book",
    "article-journal": "article",
    "article-magazine": "article",
    "article-newspaper": "article",
    "chapter": "incollection",
    "paper-conference": "inproceedings",
    "thesis": "phdthesis",
    "report": "techreport",
}

PLAIN_FIELDS = [
    ("publisher", "publisher"),
    ("publisher-place", "address"),
    ("collection-title", "series"),
    ("volume", "volume"),
    ("issue", "number"),
    ("page", "pages"),
    ("edition", "edition"),
    ("DOI", "doi"),
    ("ISBN", "isbn"),
    ("URL", "url"),
    ("language", "language"),
    ("note", "note"),
]

# TeX forms of characters, as the export writes them, longest first.
COMMANDS = [
    ("\\textbackslash{}", "\\"),
    ("\\textasciicircum{}", "^"),
    ("\\textasciitilde{}", "~"),
    ("\\textbraceleft{}", "{"),
    ("\\textbraceright{}", "}"),
] + [("\\" + c, c) for c in "{}#$%&_"]


def untex(text, drop_braces=False):
    """The text with the export's TeX escapes undone; with drop_braces, bare braces (the ones that protect
    capitals in titles or group a name) are removed too."""
    out = []
    i = 0
    while i < len(text):
        for tex, plain in COMMANDS:
            if text.startswith(tex, i):
                out.append(plain)
                i += len(tex)
                break
        else:
            if not (drop_braces and text[i] in "{}"):
                out.append(text[i])
            i += 1
    return "".join(out)


def bare_specials(text):
    """The characters TeX would read as commands, parameters, math, comments, alignment, subscripts,
    superscripts or active characters that stand in the text without their escape."""
    bare = []
    i = 0
    while i < len(text):
        for tex, _ in COMMANDS:
            if text.startswith(tex, i):
                i += len(tex)
                break
        else:
            if text[i] in "\\#$%&_^~":
                bare.append(text[i])
            i += 1
    return bare


def folded(text):
    """The text as a field reads it: each line break (CR LF, CR, LF or NEL) and each line or paragraph
    separator made one space, the other C0 and C1 controls but the tab, and DEL, gone."""
    text = re.sub(r"\r\n|\r|\n|\x85|\u2028|\u2029", " ", text)
    return re.sub(r"[\x00-\x08\x0a-\x1f\x7f-\x9f]", "", text)


# Unicode white space (the White_Space property), which the export trims a name part of.
WHITE_SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a" \
    "\u2028\u2029\u202f\u205f\u3000"


def blank(text):
    """Whether a text is empty once trimmed of Unicode white space."""
    return text.strip(WHITE_SPACE) == ""


def blanks(value):
    """A field value (text or names) with each run of spaces and tabs made one space."""
    if isinstance(value, str):
        return re.sub(r"[ \t]+", " ", value)
    return [tuple(blanks(p) for p in name) for name in value]


def raw_controls(text):
    """The characters no field may hold raw: C0 controls but the tab, DEL, C1 controls and the line and
    paragraph separators."""
    return re.findall(r"[\x00-\x08\x0a-\x1f\x7f-\x9f\u2028\u2029]", text)


def address_faults(text):
    """What an address field must not hold: characters TeX reads or that are not written raw in an
    address ('^', '\\', braces, '$', white space) and a '%' that does not start an escape of two hex digits."""
    faults = [c for c in text if c in "^\\{}$" or c.isspace()]
    faults += ["bare %" for _ in re.finditer(r"%(?![0-9A-Fa-f]{2})", text)]
    return faults


def json_text(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def field_text(value):
    """The text a CSL value gives a field, or None when the field is left out."""
    if value is None or value == "" or value == []:
        return None
    if isinstance(value, str):
        return value
    return json_text(value)


def text_or_number(value):
    if isinstance(value, str):
        return value if value else None
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return json_text(value)
    return None


def expected_year(item):
    """The year field a CSL item gives, read independently of the exporter."""
    issued = item.get("issued")
    if not isinstance(issued, dict):
        return None
    parts = issued.get("date-parts")
    if not isinstance(parts, list) or not parts or not isinstance(parts[0], list) or not parts[0]:
        return None
    y = parts[0][0]
    if isinstance(y, bool):
        return None
    if isinstance(y, (int, float)):
        return str(max(-(2**63), min(2**63 - 1, int(y))))
    if isinstance(y, str):
        s = y.strip()
        digits = s[1:] if s.startswith("-") else s
        if digits and all("0" <= c <= "9" for c in digits) and -(2**63) <= int(s) < 2**63:
            return str(int(s))
    return None


def expected_names(names):
    """The names of a CSL name array as ("lone", text) or ("pair", family, given) tuples."""
    if not isinstance(names, list):
        return []
    out = []
    for n in names:
        if not isinstance(n, dict):
            continue
        # Each part as it is written, without controls: a part of controls or white space alone is absent.
        def part(value):
            text = folded(value or "")
            return "" if blank(text) else text

        literal = part(text_or_number(n.get("literal")))
        if literal:
            out.append(("lone", literal))
            continue
        family = n.get("family")
        family = part(family if isinstance(family, str) else text_or_number(family))
        given = part(text_or_number(n.get("given")))
        particle = part(text_or_number(n.get("non-dropping-particle")))
        if family and particle:
            family = particle + " " + family
        if family and given:
            out.append(("pair", family, given))
        elif family or given:
            out.append(("lone", family or given))
    return out


def split_top(text, separator):
    """Splits where the separator pattern matches outside braces (escaped braces do not count), as BibTeX
    splits a name list at the word "and" in any letter case between white space, and a name at each comma."""
    parts, depth, start, i = [], 0, 0, 0
    while i < len(text):
        c = text[i]
        if c == "\\":
            i += 2
            continue
        if c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
        elif depth == 0:
            m = separator.match(text, i)
            if m:
                parts.append(text[start:i])
                i = start = m.end()
                continue
        i += 1
    parts.append(text[start:])
    return parts


NAME_SEPARATOR = re.compile(r"\s+and\s+", re.I)
PART_SEPARATOR = re.compile(r",\s*")


def unbraced(piece):
    """A name part without the braces that group it whole (the first brace closed by the last one)."""
    if not (piece.startswith("{") and piece.endswith("}")):
        return piece
    depth, i = 0, 0
    while i < len(piece):
        if piece[i] == "\\":
            i += 2
            continue
        depth += {"{": 1, "}": -1}.get(piece[i], 0)
        if depth == 0 and i < len(piece) - 1:
            return piece
        i += 1
    return piece[1:-1]


def parsed_names(value):
    names = []
    for part in split_top(value, NAME_SEPARATOR):
        pieces = split_top(part, PART_SEPARATOR)
        if len(pieces) == 2:
            names.append(("pair", untex(unbraced(pieces[0])), untex(unbraced(pieces[1]))))
        elif len(pieces) == 1 and part.startswith("{") and part.endswith("}"):
            names.append(("lone", untex(part[1:-1])))
        else:
            names.append(("unreadable", part))
    return names


def check_entry(entry, item, problems):
    where = "entry " + entry.get("ID", "?")
    if entry.get("ID") != item.get("id"):
        problems.append(f"{where}: key differs from the CSL id {item.get('id')!r}")
    entry_type = ENTRY_TYPES.get(item.get("type"), "misc")
    if entry.get("ENTRYTYPE") != entry_type:
        problems.append(f"{where}: type {entry.get('ENTRYTYPE')!r}, expected {entry_type!r}")

    expected = {}
    for role in ("author", "editor"):
        names = expected_names(item.get(role))
        if names:
            expected[role] = ("names", names)
    title = field_text(item.get("title"))
    if title is not None:
        expected["title"] = ("title", title)
    year = expected_year(item)
    if year is not None:
        expected["year"] = ("plain", year)
    container = field_text(item.get("container-title"))
    if container is not None:
        expected["journal" if entry_type == "article" else "booktitle"] = ("title", container)
    for csl, bib in PLAIN_FIELDS:
        value = field_text(item.get(csl))
        if value is not None:
            expected[bib] = ("plain", value)

    got = {k: v for k, v in entry.items() if k not in ("ID", "ENTRYTYPE")}
    for name in sorted(set(got) - set(expected)):
        problems.append(f"{where}: unexpected field {name} = {got[name]!r}")
    for name, (kind, want) in expected.items():
        if name not in got:
            problems.append(f"{where}: field {name} missing (expected {want!r})")
            continue
        raw = got[name]
        if raw_controls(raw):
            problems.append(f"{where}: field {name} holds the controls {raw_controls(raw)!r}: {raw!r}")
        if name in ("url", "doi"):
            if address_faults(raw):
                problems.append(f"{where}: address {name} holds {address_faults(raw)!r}: {raw!r}")
            # The address means what the stored one means: both decode to the same bytes.
            if unquote_to_bytes(raw) != unquote_to_bytes(want.encode("utf-8")):
                problems.append(f"{where}: address {name}: {raw!r} does not decode to {want!r}")
            continue
        if bare_specials(raw):
            problems.append(f"{where}: field {name} holds unescaped {''.join(bare_specials(raw))!r}: {raw!r}")
        want = want if kind == "names" else folded(want)
        if kind == "names":
            have = parsed_names(raw)
            # No name BibTeX reads is empty, nor a name without its family part.
            for n in have:
                if blank(n[1]):
                    problems.append(f"{where}: field {name} holds an empty name: {raw!r}")
        elif kind == "title":
            have = untex(raw, drop_braces=True)
        else:
            have = untex(raw)
        if "\t" in (want if isinstance(want, str) else "".join("".join(n) for n in want)):
            # This parser expands a tab into spaces: a run of blanks holding a tab is compared as one blank.
            have, want = blanks(have), blanks(want)
        if have != want:
            problems.append(f"{where}: field {name}: read {have!r} from {raw!r}, expected {want!r}")


def main(args):
    if len(args) == 0 or len(args) % 2 != 0:
        print(__doc__, file=sys.stderr)
        return 2
    problems = []
    checked = 0
    for bib_path, json_path in zip(args[0::2], args[1::2]):
        with open(bib_path, encoding="utf-8") as f:
            text = f.read()
        with open(json_path, encoding="utf-8") as f:
            items = json.load(f)
        parser = BibTexParser(common_strings=False, ignore_nonstandard_types=False, interpolate_strings=False)
        database = bibtexparser.loads(text, parser)
        # This parser drops an entry without fields ("@misc{key,\n\n}", which BibTeX itself accepts), so
        # those are read here by hand and put back in their place.
        headers = list(re.finditer(r"^@(\w+)\{([^,\n]*),\n(\n\}\n)?", text, re.M))
        parsed = iter(database.entries)
        entries = []
        for h in headers:
            entries.append({"ENTRYTYPE": h.group(1), "ID": h.group(2)} if h.group(3) else next(parsed, {}))
        if len(database.entries) != sum(1 for h in headers if not h.group(3)):
            problems.append(f"{bib_path}: parsed {len(database.entries)} entries with fields, "
                            f"expected {sum(1 for h in headers if not h.group(3))}")
        if len(entries) != len(items):
            problems.append(f"{bib_path}: parsed {len(entries)} entries, expected {len(items)}")
            continue
        keys = [e.get("ID") for e in entries]
        if len(set(keys)) != len(keys):
            problems.append(f"{bib_path}: repeated keys {keys}")
        for entry, item in zip(entries, items):
            check_entry(entry, item, problems)
            checked += 1
    for p in problems:
        print(p)
    print(f"{checked} entries read, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
