// Which addresses a link in a page may hold: web pages, mail addresses and the program's own
// addresses. Everything else (script, file and data addresses among them) is refused.

export const LINK_PROTOCOLS = ['http', 'https', 'mailto', 'velbrin'] as const;

/** The scheme of an address with the characters browsers ignore removed, or null without one. */
function schemeOf(address: string): string | null {
  // eslint-disable-next-line no-control-regex
  const bare = address.replace(/[\u0000-\u0020\u007f-\u009f]/g, '');
  const m = /^([a-z][a-z0-9+.-]*):/i.exec(bare);
  return m ? m[1].toLowerCase() : null;
}

export function isAllowedLinkAddress(address: string): boolean {
  const scheme = schemeOf(address.trim());
  return scheme !== null && (LINK_PROTOCOLS as readonly string[]).includes(scheme);
}

/**
 * What the link row stores for a typed address: the address itself when allowed, a bare host
 * name with "https://" in front, or null when the address may not be a link.
 */
export function normaliseLinkAddress(typed: string): string | null {
  const t = typed.trim();
  if (t === '') return null;
  if (schemeOf(t) === null && /^[\w-]+(\.[\w-]+)+([/?#].*)?$/.test(t)) return `https://${t}`;
  return isAllowedLinkAddress(t) ? t : null;
}
