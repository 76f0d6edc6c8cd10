// Interface language: the translator with its placeholders, the choice of language, the replacement of
// validation codes in error texts, and the byte-size and time formatters.
import { textos } from "./textos-tablas.js";

export { textos };

const tiene = (tabla, clave) => tabla !== undefined && Object.prototype.hasOwnProperty.call(tabla, clave);

// The translator of a language: the text of the key in that language, else in Spanish, else the key, with
// every placeholder whose value is given replaced by the value as text.
export function traductor(lengua) {
    const tabla = textos[lengua];
    const t = function t(clave, valores) {
        let texto = tiene(tabla, clave) ? tabla[clave] : tiene(textos.es, clave) ? textos.es[clave] : String(clave);
        if (valores) {
            for (const [nombre, valor] of Object.entries(valores)) {
                texto = texto.split("{" + nombre + "}").join(String(valor));
            }
        }
        return texto;
    };
    // The language, for the numbers an error text carries (see `textoDeError`).
    t.lengua = lengua;
    return t;
}

// "es" or "en" from the web view's preferred languages; "en" when no tag decides.
export function lenguaDelSistema(nav = globalThis.navigator) {
    let lista = [];
    if (nav && Array.isArray(nav.languages) && nav.languages.length > 0) lista = nav.languages;
    else if (nav && typeof nav.language === "string") lista = [nav.language];
    for (const etiqueta of lista) {
        const dos = String(etiqueta).slice(0, 2).toLowerCase();
        if (dos === "es" || dos === "ca" || dos === "gl" || dos === "eu") return "es";
        if (dos === "en") return "en";
    }
    return "en";
}

// Beginnings of the format library's failure texts and the validation codes they stand for.
const PREFIJOS = [
    ["not an SQLite database: ", "E001"],
    ["not a supported QORV file: ", "E002"],
    ["unsafe schema: ", "E020"],
    ["unknown required extension: ", "E060"],
];

// The sentences of the core that name what the person must act on (a folder full, read-only, forbidden or
// gone; a file not found; no connection, or a server that refused it or did not answer; a model's download
// that the server answered with a failure, that stalled, was cut short or did not match its checksum), as the
// core writes them in Spanish, and the interface text each is shown as, with the parts it names. The core's
// texts end with the system's own words and number ("Read-only file system (os error 30)"), or the
// transport's, which say again, in English, what the sentence already says: the interface text leaves them
// out. A folder's name is matched as widely as the sentence allows, since the system's words never hold the
// sentence's own marks. The parts named `libres`, `llegados` and `tamano` are byte counts, shown with their
// unit. A sentence that frames another (its part `error`) shows that one in the interface language too. A
// folder's sentence carries, third, the fault it names as the validation report writes it ("no_space",
// "read_only", "forbidden", "missing"), for the folders a report names without a sentence (`textoDeCarpeta`).
const SISTEMA = String.raw`.+ \(os error \d+\)`;
export const FORMAS = [
    [new RegExp(String.raw`^No hay espacio suficiente en (?<carpeta>.+) \((?<libres>\d+) bytes disponibles\): ${SISTEMA}$`, "s"), "falloEspacioLibres", "no_space"],
    [new RegExp(String.raw`^No hay espacio suficiente en (?<carpeta>.+): ${SISTEMA}$`, "s"), "falloEspacio", "no_space"],
    [new RegExp(String.raw`^La carpeta (?<carpeta>.+) es de solo lectura: ${SISTEMA}$`, "s"), "falloSoloLectura", "read_only"],
    [new RegExp(String.raw`^No hay permiso para escribir en la carpeta (?<carpeta>.+): ${SISTEMA}$`, "s"), "falloPermiso", "forbidden"],
    [new RegExp(String.raw`^La carpeta (?<carpeta>.+) no existe: ${SISTEMA}$`, "s"), "falloNoExiste", "missing"],
    [/^No se pudo escribir la copia temporal del documento: (?<error>.+)$/s, "falloCopiaTemporal"],
    [new RegExp(String.raw`^No hay permiso para leer (?<ruta>.+): ${SISTEMA}$`, "s"), "falloPermisoLeer"],
    [/^No encuentro el fichero: (?<ruta>.+)$/s, "falloSinFichero"],
    [/^No se pudo apartar (?<ruta>.+?\.qorva\.json): (?<error>.+)$/s, "falloNoApartada"],
    [/^Las notas guardadas han cambiado desde que se leyeron\.$/, "falloNotasCambiadas"],
    [/^Las notas no nombran este documento\.$/, "falloNotasDeOtro"],
    [/^El fichero es demasiado grande para enviarlo entero \(más de 64 MiB\): ábrelo desde su ruta\.$/, "falloDemasiadoGrande"],
    [/^Sin conexión: no se pudo llegar a (?<host>\S+?): .*$/s, "falloSinConexion"],
    [/^El servidor (?<host>\S+?) ha rechazado la conexión: .*$/s, "falloRechazada"],
    [/^El proxy (?<proxy>\S+?) ha rechazado la conexión: .*$/s, "falloProxyRechazada"],
    [/^Sin conexión: (?<host>\S+?) no ha respondido en (?<tiempo>\d+ m?s): .*$/s, "falloSinRespuesta"],
    [/^El servidor (?<host>\S+?) ha respondido (?<estado>\d{3}): el fichero (?<fichero>.+) del modelo no está ahí$/s, "falloNoEsta"],
    [/^El servidor (?<host>\S+?) ha respondido (?<estado>\d{3}): no da acceso al fichero (?<fichero>.+)$/s, "falloSinAcceso"],
    [/^El servidor (?<host>\S+?) ha respondido (?<estado>\d{3}): ahora no puede atender la descarga$/, "falloServidor"],
    [/^El servidor (?<host>\S+?) ha respondido (?<estado>\d{3}) al pedirle el fichero (?<fichero>.+)$/s, "falloRespuesta"],
    [/^La descarga de (?<fichero>.+) se detuvo: (?<host>\S+?) no envió datos durante (?<tiempo>\d+ m?s); lo recibido se guarda para continuar$/s, "falloDetenida"],
    [/^La descarga de (?<fichero>.+) desde (?<host>\S+?) se cortó: llegaron (?<llegados>\d+) de sus (?<tamano>\d+) bytes; lo recibido se guarda para continuar$/s, "falloCortada"],
    [/^El servidor (?<host>\S+?) envió más de los (?<tamano>\d+) bytes del fichero (?<fichero>.+); la descarga se paró ahí$/s, "falloDeMas"],
    [/^El fichero (?<fichero>.+) descargado no coincide con su suma de comprobación y se ha descartado: se esperaba el SHA-256 [0-9a-f]{64} y llegó [0-9a-f]{64}$/s, "falloSuma"],
    [/^No se puede verificar el fichero (?<fichero>.+): no hay suma de comprobación publicada para él$/s, "falloSinSuma"],
    [/^El modelo (?<modelo>\S+) ya se está descargando$/, "falloYaDescargando"],
    [/^La descarga de (?<fichero>.+?) desde (?<host>\S+?) falló: (?<detalle>.+)$/s, "falloDescarga"],
];

// The parts of a sentence that are byte counts.
const BYTES = new Set(["libres", "llegados", "tamano"]);

// The interface text of a core sentence of `FORMAS`, or null when the text is none of them.
function textoDeForma(texto, t) {
    for (const [forma, clave] of FORMAS) {
        const hallado = forma.exec(texto);
        if (!hallado) continue;
        const valores = { ...hallado.groups };
        for (const nombre of Object.keys(valores)) {
            if (BYTES.has(nombre)) valores[nombre] = formatearBytes(Number(valores[nombre]), t.lengua);
        }
        if (valores.error !== undefined) valores.error = textoDeError(valores.error, t);
        return t(clave, valores);
    }
    return null;
}

// The interface text of a folder's fault named by `razon` ("no_space", "read_only", "forbidden", "missing"), as
// `FORMAS` shows the core's sentence of that fault: `carpeta` the folder, `libres` the bytes free there when
// known (a full folder). Null for a fault none of them names.
export function textoDeCarpeta(razon, { carpeta, libres }, t) {
    const conLibres = Number.isFinite(libres);
    const fila = FORMAS.find(([forma, , r]) => r === razon && (r !== "no_space" || forma.source.includes("?<libres>") === conLibres));
    if (!fila) return null;
    return t(fila[1], { carpeta: String(carpeta ?? ""), libres: conLibres ? formatearBytes(libres, t.lengua) : "" });
}

// The text to show for an error text: a core sentence of `FORMAS` in the interface language; else the
// interface text of the first validation code named as a whole word (or implied by the format library's
// prefix) when there is one; else the text as it came.
export function textoDeError(error, t) {
    const texto = String(error ?? "");
    const forma = textoDeForma(texto, t);
    if (forma !== null) return forma;
    const hallado = /\bE0\d\d\b/.exec(texto);
    let codigo = hallado ? hallado[0] : null;
    if (codigo === null) {
        const fila = PREFIJOS.find(([prefijo]) => texto.startsWith(prefijo));
        if (fila) codigo = fila[1];
    }
    if (codigo !== null) {
        const propio = t(codigo);
        if (propio !== codigo) return propio;
    }
    return texto;
}

// The text of a failure of what the person asked for: the frame `clave` (which says what failed, with the
// `valores` it names) around the failure's text as `textoDeError` gives it. A failure is its message when it
// is an error object and the value as text otherwise.
export function textoDeFallo(t, clave, valores, fallo) {
    const texto = fallo instanceof Error ? fallo.message : String(fallo ?? "");
    return t(clave, { ...valores, error: textoDeError(texto, t) });
}

const UNIDADES = ["B", "KB", "MB", "GB"];

// A byte count with its unit in steps of 1000, in the language's number conventions.
export function formatearBytes(bytes, lengua) {
    let n = Number(bytes) || 0;
    let u = 0;
    while (Math.abs(n) >= 1000 && u < UNIDADES.length - 1) {
        n /= 1000;
        u++;
    }
    const decimales = (UNIDADES[u] === "MB" || UNIDADES[u] === "GB") && Math.abs(n) < 10 ? 1 : 0;
    const formato = new Intl.NumberFormat(lengua === "en" ? "en" : "es", {
        maximumFractionDigits: decimales,
        minimumFractionDigits: 0,
        roundingMode: "halfExpand",
    });
    return formato.format(n) + " " + UNIDADES[u];
}

const dos = (n) => String(n).padStart(2, "0");

// Seconds as "m:ss", or "h:mm:ss" from one hour on; negative values count as 0.
export function formatearTiempo(segundos) {
    const total = Math.max(0, Math.floor(Number(segundos) || 0));
    const h = Math.floor(total / 3600);
    const m = Math.floor((total % 3600) / 60);
    const s = total % 60;
    return h > 0 ? `${h}:${dos(m)}:${dos(s)}` : `${m}:${dos(s)}`;
}
