// Keys typed while the control they are meant for is still on its way (a document opening, its reader's module
// or a panel loading): held in order, so that none reaches another control meanwhile or is lost, and handed
// once that control is there to whoever replays them.

// Whether an element is a place where typing means text (fields, editable elements, dialogs): the reader's
// keys leave it alone, and what is typed there is never held.
export function enCampo(objetivo) {
    if (!(objetivo instanceof Element)) return false;
    return Boolean(objetivo.closest("input, textarea, select, [contenteditable=''], [contenteditable='true'], dialog"));
}

// The keys held besides characters: those the reader and its fields answer.
const OTRAS = new Set(["Enter", "Escape", "Backspace", "ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "PageUp", "PageDown"]);

// The keys held, in order ({key}), or null while none are.
let retenidas = null;
// The one field whose keys are held too while keys are (the field a panel was opened from), or null.
let campoRetenido = null;

// Holds one key press. Keys with Meta, Control or Alt (the browser's and the system's), keys typed into a field
// (but `campoRetenido`) and keys that only move the focus or shift another (Tab, Shift) go on their way.
function alTecla(e) {
    if (e.metaKey || e.ctrlKey || e.altKey || e.isComposing) return;
    if (enCampo(e.target) && e.target !== campoRetenido) return;
    if (Array.from(e.key).length !== 1 && !OTRAS.has(e.key)) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    retenidas.push({ key: e.key });
}

// Holds the keys typed from now on, ahead of every other listener (nothing when they are held already), those
// typed into the field `campo` among them when given.
export function retenerTeclas(campo = null) {
    if (campo) campoRetenido = campo;
    if (retenidas !== null) return;
    retenidas = [];
    window.addEventListener("keydown", alTecla, true);
}

// Whether keys are being held.
export const reteniendo = () => retenidas !== null;

// Stops holding and hands each key held, in order, to `reproducir` (without it they are dropped). A key replayed
// that starts a new hold (a "/" whose panel is still loading) leaves the keys after it waiting in that hold.
export function soltarTeclas(reproducir) {
    if (retenidas === null) return;
    const teclas = retenidas;
    retenidas = null;
    campoRetenido = null;
    window.removeEventListener("keydown", alTecla, true);
    for (const [i, tecla] of teclas.entries()) {
        if (retenidas !== null) {
            retenidas.push(...teclas.slice(i));
            return;
        }
        reproducir?.(tecla);
    }
}

// Types a held key into the text field `campo` as the key would have: a character replaces the selection,
// Backspace deletes it (or the character before the caret), Enter submits the field's form. False for another
// key or an element that is no text field, which the caller then replays as a key.
export function escribirTecla(campo, tecla) {
    const texto = campo instanceof HTMLTextAreaElement || (campo instanceof HTMLInputElement && typeof campo.selectionStart === "number");
    if (!texto || campo.readOnly || campo.disabled) return false;
    const { key } = tecla;
    if (key === "Enter" && campo instanceof HTMLInputElement) {
        campo.form?.requestSubmit();
        return true;
    }
    let [a, b] = [campo.selectionStart, campo.selectionEnd];
    let dato = key === "Enter" ? "\n" : key;
    if (key === "Backspace") {
        // A character before the caret beyond the BMP is two code units.
        if (a === b && a > 0) a -= /[\uDC00-\uDFFF]/.test(campo.value[a - 1]) && a > 1 ? 2 : 1;
        dato = "";
    } else if (Array.from(key).length !== 1 && key !== "Enter") {
        return false;
    }
    campo.setRangeText(dato, a, b, "end");
    campo.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: dato ? "insertText" : "deleteContentBackward", data: dato || null }));
    return true;
}

// Replays a held key where the focus is: typed into the text field that has it, else sent to the focused
// element (or the page's body) as a key press, which bubbles to the listeners of the view.
export function reproducirTecla(tecla) {
    const destino = document.activeElement ?? document.body;
    if (enCampo(destino) && escribirTecla(destino, tecla)) return;
    destino.dispatchEvent(new KeyboardEvent("keydown", { key: tecla.key, bubbles: true, cancelable: true }));
}

// Gives the focus to a panel's control once the panel's own slide in has ended. A field focused while its panel
// slides and fades in draws its caret, and the content after it, on layers of their own, and the compositor
// then redraws the whole panel into a surface of its own at every frame of the slide. The keys typed meanwhile
// (into `desde` too, the field the panel was opened from, when given) are held, then replayed where the focus
// is: `enfocar` moves it first while the panel is still shown and `libre()` holds (the focus was not moved
// meanwhile); a focus moved elsewhere, or a panel closed before then, gets them as they are.
export function enfocarTrasEntrar(panel, libre, enfocar, desde = null) {
    retenerTeclas(desde);
    Promise.all(panel.getAnimations().map((a) => a.finished.catch(() => null))).then(() => {
        if (panel.isConnected && libre()) enfocar();
        soltarTeclas(reproducirTecla);
    });
}
