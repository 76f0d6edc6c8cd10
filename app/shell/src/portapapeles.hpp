// The window's side of the system clipboard and of drags: the page's copies written natively, and what WebKit
// hands to other programs (CLIPBOARD, PRIMARY, drag targets) kept free of the loopback server's token.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>

namespace vasmir::shell {

// Puts `texto` on CLIPBOARD as plain text (every text target) and, when given, `html` as "text/html"; main
// thread only. False when the display refused the selection.
bool escribir_portapapeles(std::string texto, std::optional<std::string> html);

// Watches CLIPBOARD and PRIMARY and the drags of `vista`: whatever WebKit offers there holding `token` is
// replaced (a clipboard by its plain text, without the token; a drag target by nothing). Main thread only.
void vigilar_salidas(GtkWidget* vista, std::string token);

}  // namespace vasmir::shell
