// Which card the library gives the focus to when it comes back from another view.

// The document whose reader was left last (set by the reader as it goes), so that the library coming back gives
// the focus to its card rather than leaving it on the page's body; "" (set by the settings) gives it to the
// shelf's heading.
export const fichaDejada = { id: null };
