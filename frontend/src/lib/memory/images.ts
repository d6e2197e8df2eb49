// Images in the memory view's read-only previews. A stored image source is drawn only when it is
// one of the program's own local-file addresses (a stored source may point anywhere, and a
// preview must never fetch from the network); an attachment image gets the address of its local
// blob, or is marked missing when the blob is not on this device.
import { attachmentLocalSrc } from '../commands';
import type { DocNode } from '../doc/types';
import { fileSrc } from '../host/app';

export const isLocalSrc = (src: unknown): src is string => typeof src === 'string' && src.startsWith(fileSrc(''));

/** The document with every image source that is not a local address taken out. */
export function localImagesOnly(doc: DocNode): DocNode {
  const visit = (n: DocNode): DocNode => {
    let out = n;
    if (n.type === 'localImage' && n.attrs?.src != null && !isLocalSrc(n.attrs.src)) out = { ...n, attrs: { ...n.attrs, src: null } };
    if (n.content) out = { ...out, content: n.content.map(visit) };
    return out;
  };
  return visit(doc);
}

/** Drops non-local sources from rendered HTML (parsed inert, so nothing loads meanwhile). */
export function localImagesInHtml(html: string): string {
  const tpl = document.createElement('template');
  tpl.innerHTML = html;
  for (const img of tpl.content.querySelectorAll('img')) {
    const src = img.getAttribute('src');
    if (src !== null && !isLocalSrc(src)) img.removeAttribute('src');
    img.removeAttribute('srcset');
  }
  return tpl.innerHTML;
}

/** Gives every attachment image without a source its local blob, or marks it missing. */
export async function resolveBlobImages(root: HTMLElement): Promise<void> {
  const imgs = [...root.querySelectorAll<HTMLImageElement>('img[data-blob-hash]')].filter((i) => !i.getAttribute('src') && i.dataset.blobHash);
  await Promise.all(
    imgs.map(async (img) => {
      try {
        const path = await attachmentLocalSrc(img.dataset.blobHash!);
        if (path) img.src = fileSrc(path);
        else img.dataset.blobMissing = 'true';
      } catch {
        img.dataset.blobMissing = 'true';
      }
    }),
  );
}
