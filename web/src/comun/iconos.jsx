// The interface icons: line drawings in the current text colour, hidden from assistive technology.

// One icon from its shapes; extra attributes (size, class, style) pass through.
function icono(formas, caja = "0 0 24 24") {
    return function Icono({ size = 20, ...resto }) {
        return (
            <svg
                viewBox={caja}
                width={size}
                height={size}
                fill="none"
                stroke="currentColor"
                strokeWidth="1.6"
                strokeLinecap="round"
                strokeLinejoin="round"
                aria-hidden="true"
                focusable="false"
                {...resto}
            >
                {formas}
            </svg>
        );
    };
}

const c = (cx, cy, r) => <circle cx={cx} cy={cy} r={r} />;
const p = (d, extra) => <path d={d} {...extra} />;
const r = (x, y, w, h, rx) => <rect x={x} y={y} width={w} height={h} rx={rx} />;

export const IconoVolver = icono(p("M19 12H5.5M11 6l-6 6 6 6"));
export const IconoAnterior = icono(p("M14.5 6l-6 6 6 6"));
export const IconoSiguiente = icono(p("M9.5 6l6 6-6 6"));
export const IconoBuscar = icono(<>{c(10.5, 10.5, 6)}{p("M15 15l5.5 5.5")}</>);
export const IconoCerrar = icono(p("M6 6l12 12M18 6L6 18"));
export const IconoMas = icono(p("M12 5v14M5 12h14"));
export const IconoMenos = icono(p("M5 12h14"));
export const IconoMenu = icono(p("M5.5 12h.01M12 12h.01M18.5 12h.01", { strokeWidth: 2.6 }));
export const IconoAjustes = icono(<>{p("M4 7h10M18 7h2M4 17h4M12 17h8")}{c(16, 7, 2)}{c(10, 17, 2)}</>);
export const IconoCita = icono(p("M10 7l-4 5 4 5M17 7l-4 5 4 5"));
export const IconoFicha = icono(<>{r(4, 5, 16, 14, 1)}{p("M8 9h8M8 12.5h8M8 16h5")}{c(12, 5, 1)}</>);
export const IconoPreguntar = icono(
    <>
        {p("M5 5h14v10h-7l-4 4v-4H5z")}
        {p("M10.2 8.6a1.9 1.9 0 113 1.6c-.7.4-1.2.8-1.2 1.6")}
        {p("M12 13.4v.1")}
    </>,
);
export const IconoRevectorizar = icono(
    <>
        {c(6, 17, 1.6)}
        {c(17, 6, 1.6)}
        {c(18, 16, 1.6)}
        {p("M7.4 16l9-9M7.6 17h8.8", { strokeDasharray: "1.5 2.5" })}
    </>,
);
export const IconoExportar = icono(<>{p("M12 4v11M7.5 8.5L12 4l4.5 4.5")}{p("M5 14v5h14v-5")}</>);
export const IconoImportar = icono(<>{p("M12 4v11M7.5 10.5L12 15l4.5-4.5")}{p("M5 14v5h14v-5")}</>);
export const IconoBorrar = icono(p("M5 7h14M9 7V5h6v2M7 7l1 12h8l1-12"));
export const IconoFacsimil = icono(<>{r(5, 3.5, 14, 17, 0.5)}{p("M8 8h8M8 11h8M8 14h5", { strokeDasharray: "2 1.5" })}</>);
export const IconoTexto = icono(p("M5 6h14M5 10h14M5 14h14M5 18h9"));
export const IconoAmbos = icono(<>{r(3, 4, 8, 16, 0.5)}{p("M14 7h7M14 11h7M14 15h7M14 19h4")}</>);
export const IconoReproducir = icono(p("M8 5.5v13l10-6.5z"));
export const IconoPausar = icono(p("M8.5 5.5v13M15.5 5.5v13"));
export const IconoCopiar = icono(<>{r(8, 8, 11, 12, 0.5)}{p("M5 16V4h11")}</>);
export const IconoHecho = icono(p("M5 12.5l4.5 4.5L19 7.5"));
export const IconoManicula = icono(
    <>
        {p("M2 7.5h4.5M2 17h5")}
        {p("M7 5.5c3-1 6-1 8.5.6h17.2c1.6 0 2.4 1.1 2.4 2.2s-.8 2.3-2.4 2.3H20")}
        {p("M20 10.6h-2.6c1.4 0 2.3.9 2.3 1.9s-.9 1.9-2.3 1.9h-1.7c1.2 0 2 .8 2 1.8s-.8 1.8-2 1.8H9.8c-1.2 0-2-.3-2.8-.9V5.5")}
    </>,
    "0 0 40 24",
);
