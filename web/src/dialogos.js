// The shell's open and save dialogs, loaded by the bridge the first time a dialog is needed.

// Opens the native open dialog; resolves to the chosen paths, or null when cancelled.
export function abrir(nativo, opciones) {
    return nativo.abrirDialogo(opciones);
}

// Opens the native save dialog; resolves to the chosen path, or null when cancelled.
export function guardar(nativo, opciones) {
    return nativo.guardarDialogo(opciones);
}
