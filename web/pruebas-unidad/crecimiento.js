// The measuring of the front end's growth tables (anotaciones-crecimiento.test.js, vistas-crecimiento.test.js):
// a row's run at n and at 4n, each size's time the best of several runs, the sizes in turn. Linear costs about
// 4x, quadratic 16x; a row fails when 4n's best costs more than 8x n's. The time is the process's CPU time, not
// the clock's: on a loaded machine the clock also counts the time other processes hold the cores.
import v8 from "node:v8";
import vm from "node:vm";

// Past this ratio of 4n over n a row fails.
export const RAZON_MAXIMA = 8;
// Rounds of a measurement (a run at n, then one at 4n): at least the first, the rest only while the ratio is
// over the limit.
const VUELTAS = 2;
const VUELTAS_MAXIMAS = 8;

// The CPU time the process has used, in milliseconds.
export function ahora() {
    const { user, system } = process.cpuUsage();
    return (user + system) / 1000;
}

// A full collection before each timed run, when it can be had, so no run pays for the garbage of another.
v8.setFlagsFromString("--expose-gc");
const recoger = vm.runInNewContext("typeof gc === 'function' ? gc : () => {}");

// Times `correr` over the input `hacer` gives for n and for 4n: rounds of one run at each size in turn, each
// after a full collection, two rounds and then more, up to eight, while 4n's best costs more than 8x n's. A
// slowdown a loaded machine put on some runs of one size is left behind once one run of that size goes
// undisturbed; a step that grows faster than its input costs every run at 4n as much. Gives each size's best
// (ms), their ratio and the rounds taken.
export function medir(correr, hacer, n) {
    const mejor = [Infinity, Infinity];
    let vueltas = 0;
    const razon = () => mejor[1] / Math.max(mejor[0], 0.01);
    while (vueltas < VUELTAS_MAXIMAS && (vueltas < VUELTAS || razon() > RAZON_MAXIMA)) {
        for (const [k, tamano] of [n, 4 * n].entries()) {
            let entrada = hacer(tamano);
            recoger();
            const t0 = ahora();
            let salida = correr(entrada);
            // The run pays for collecting what it made: whether the collector's own heuristics start a full
            // collection inside a run depends on the heap's size, so that a run at n may escape one that every
            // run at 4n pays for.
            salida = null;
            recoger();
            mejor[k] = Math.min(mejor[k], ahora() - t0);
            entrada = null;
        }
        vueltas += 1;
    }
    return { n: mejor[0], n4: mejor[1], razon: razon(), vueltas };
}
