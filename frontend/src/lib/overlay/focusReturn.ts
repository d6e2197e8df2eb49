// Giving the focus back after a panel that took it closes: the panel's own field goes with the
// panel, and without this the focus would fall to the document's body, where keys go nowhere.
//
//   const back = rememberFocus();   // as the panel opens
//   ...                             // the panel closes and is removed
//   back();                         // the focus returns to where the person was

/**
 * Remembers the focused element; the returned function puts the focus back there when it has
 * gone nowhere since (the body), and leaves it alone when something else took it meanwhile.
 */
export function rememberFocus(): () => void {
  const before = document.activeElement as HTMLElement | null;
  return () => {
    const active = document.activeElement;
    if (active && active !== document.body) return;
    if (before && before !== document.body && before.isConnected) before.focus({ preventScroll: true });
  };
}
