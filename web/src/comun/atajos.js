// The reader's keyboard shortcuts as the help dialog and the settings list them.

// The reader's keys and what each does, as [keys, text key] in the order shown, for the help dialog and the
// settings alike.
export const ATAJOS = [
    [["←", "→"], "atajoPaginas"],
    [["g"], "atajoIr"],
    [["/"], "atajoBuscar"],
    [["c"], "atajoCitar"],
    [["f", "i"], "atajoFicha"],
    [["v"], "atajoVista"],
    [["n", "⇧N"], "atajoResultados"],
    [["Esc"], "atajoCerrar"],
    [["?"], "atajoAyuda"],
];
