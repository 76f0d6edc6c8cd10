// Addresses of media and images on another host: the remote test, the host shown and the address asked for.

// True for a reference to media on another host ("http:" or "https:", either case).
export function esRemoto(ref) {
    return /^https?:/i.test(String(ref ?? ""));
}

// The host part of a remote address ("" when it is not an address).
export function hostDe(ref) {
    try {
        return new URL(String(ref)).host;
    } catch {
        return "";
    }
}

// The address a remote medium is requested from: cleartext addresses go over https, as the page's policy
// allows no cleartext media.
export function direccionSegura(ref) {
    return String(ref).replace(/^http:/i, "https:");
}
