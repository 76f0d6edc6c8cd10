// The shell's open and save dialogs, loaded by the bridge the first time a dialog is needed; and, for a
// browser whose shell has no file dialogs, the browser's own file picker and downloads.

// Opens the native open dialog; resolves to the chosen paths, or null when cancelled.
export function abrir(nativo, opciones) {
    return nativo.abrirDialogo(opciones);
}

// Opens the native save dialog; resolves to the chosen path, or null when cancelled.
export function guardar(nativo, opciones) {
    return nativo.guardarDialogo(opciones);
}

// The browser's file picker (`aceptar`: its list of accepted endings); resolves to the chosen file objects,
// empty when cancelled. It must run while the user's click still counts, or the browser shows nothing.
export function elegirEnNavegador({ multiple = false, aceptar = "" } = {}) {
    return new Promise((resolver) => {
        const campo = document.createElement("input");
        campo.type = "file";
        campo.multiple = multiple;
        campo.accept = aceptar;
        campo.hidden = true;
        const acabar = (ficheros) => {
            campo.remove();
            resolver(ficheros);
        };
        campo.addEventListener("change", () => acabar(Array.from(campo.files || [])), { once: true });
        campo.addEventListener("cancel", () => acabar([]), { once: true });
        document.body.append(campo);
        campo.click();
    });
}

// Hands a download named `nombre` to the browser: `fuente` is a Blob, or the address of something the
// loopback server serves as an attachment.
export function descargar(nombre, fuente) {
    const enlace = document.createElement("a");
    const direccion = typeof fuente === "string" ? fuente : URL.createObjectURL(fuente);
    enlace.href = direccion;
    enlace.download = nombre;
    enlace.hidden = true;
    document.body.append(enlace);
    enlace.click();
    enlace.remove();
    // The browser has taken the bytes once the download starts; the address is released a while after.
    if (typeof fuente !== "string") setTimeout(() => URL.revokeObjectURL(direccion), 60000);
}

// Asks the loopback server for the first byte of what `direccion` serves, before its download starts: what the
// core cannot serve (a document whose file was moved away) rejects with the core's own sentence, for the page
// to show where the person is looking, instead of a download failing in the browser's list, out of sight.
export async function comprobarDescarga(direccion) {
    const respuesta = await fetch(direccion, { headers: { Range: "bytes=0-0" }, cache: "no-store" });
    if (!respuesta.ok) throw new Error((await respuesta.text()) || `HTTP ${respuesta.status}`);
    await respuesta.body?.cancel();
}
