// Copying plain text, with an HTML form when given, to the clipboard.

// Copies through a hidden text area and the browser's copy command; its result.
function copiarConArea(texto) {
    const area = document.createElement("textarea");
    area.value = texto;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.top = "0";
    area.style.left = "0";
    area.style.opacity = "0";
    document.body.appendChild(area);
    area.select();
    let hecho = false;
    try {
        hecho = document.execCommand("copy");
    } catch {
        hecho = false;
    }
    area.remove();
    return hecho;
}

// Copies `texto` (and `html` as a second form when given); true when the text reached the clipboard. In the
// desktop window the shell writes the clipboard: the web view refuses a page's write that comes after an await
// (the citation arrives from the core after the click).
export async function copiarAlPortapapeles(texto, html, nativo = globalThis.vasmirNativo) {
    if (nativo && typeof nativo.copiar === "function") {
        try {
            return (await nativo.copiar(texto, html)) === true;
        } catch {
            return false;
        }
    }
    try {
        const portapapeles = navigator.clipboard;
        if (html && typeof ClipboardItem !== "undefined" && portapapeles?.write) {
            await portapapeles.write([
                new ClipboardItem({
                    "text/plain": new Blob([texto], { type: "text/plain" }),
                    "text/html": new Blob([html], { type: "text/html" }),
                }),
            ]);
        } else {
            await portapapeles.writeText(texto);
        }
        return true;
    } catch {
        return copiarConArea(texto);
    }
}
