// The demonstration player: the scripted steps join in their own module; until then a script is noted and
// left unplayed.
export async function ejecutarGuion(_nucleo, guion) {
    console.warn(`guion: ${guion.length} pasos sin reproductor`);
}
