// Which addresses the window lets become its top-level page: the application's own page only.
#pragma once

#include <string_view>

namespace vasmir::shell {

// Whether a navigation of the window to `uri` may go ahead: only the application's page, "vasmir://app/" or
// "vasmir://app/index.html" (scheme and host in any letter case), with any query and fragment (the routes
// live in the fragment). Every other address, of the app scheme too (a document's blob, another asset), is
// refused: the app scheme serves them as subresources of the page only.
bool navegacion_permitida(std::string_view uri);

}  // namespace vasmir::shell
