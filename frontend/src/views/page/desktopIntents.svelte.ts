// The desktop intents (a capture, a file to attach, a pin to reveal) wait until their page is
// shown and the editor exists; each runs once per sequence number, in order.
import { untrack } from 'svelte';
import * as cmd from '../../lib/commands';
import type { PageWithLines } from '../../lib/commands/types';
import type { DesktopIntent } from '../../lib/boot/desktopActions';
import { today as localToday } from '../../lib/dates/localDate';
import { captureParagraphs } from '../../lib/page/rules';
import type { PageViewState } from './pageViewState.svelte';

/** What the intents need of the page editor. */
interface IntentEditor {
  whenShowing: (id: string) => Promise<boolean>;
  appendNodesToDoc: (nodes: unknown[]) => number;
  getEditor?: () => import('@tiptap/core').Editor | null;
  scrollToPinId?: (id: string) => boolean;
}

export interface IntentHost {
  intent: () => DesktopIntent | null;
  view: PageViewState;
  editorReady: () => boolean;
  editor: () => IntentEditor | null;
  loadPage: (r: PageWithLines, date?: string | null) => Promise<void>;
  showNotice: (text: string) => void;
}

/** Called while the page view is set up (it installs effects); answers the applied state. */
export function useDesktopIntents(host: IntentHost) {
  const view = host.view;
  let appliedSeq = $state(0);
  let revealPin = $state<string | null>(null);
  let pending: DesktopIntent[] = [];
  let pendingCount = $state(0);
  $effect(() => {
    const i = host.intent();
    if (!i || i.seq <= appliedSeq || pending.some((p) => p.seq === i.seq)) return;
    pending = [...pending, i];
    pendingCount = pending.length;
  });

  let applying = false;
  $effect(() => {
    void pendingCount;
    const pageId = view.current?.id;
    if (!pageId || !host.editorReady() || !host.editor() || applying) return;
    const ready = pending.filter((i) => i.pageId === pageId);
    if (ready.length === 0) return;
    pending = pending.filter((i) => i.pageId !== pageId);
    applying = true;
    void untrack(() => applyIntents(ready)).finally(() => {
      applying = false;
      pendingCount = pending.length;
    });
  });

  async function applyIntents(list: DesktopIntent[]) {
    for (const i of list) {
      if (i.seq <= appliedSeq) continue;
      await host.editor()?.whenShowing(i.pageId);
      if (i.capture !== undefined) {
        const nodes = captureParagraphs(i.capture);
        if (!view.writable) {
          // today's page may not be written (closed): the capture goes onto a new page of today
          console.warn("capture: today's page is not writable");
          try {
            const r = await cmd.createNewPage(localToday());
            await host.loadPage(r, localToday());
            await host.editor()?.whenShowing(r.page.id);
          } catch (e) {
            console.error('capture: could not make a page for it:', e);
            appliedSeq = i.seq;
            continue;
          }
        }
        host.editor()?.appendNodesToDoc(nodes);
      }
      // the attachments' module comes with the first intent that needs it
      const attachments = i.attach !== undefined || i.revealPin !== undefined ? await import('../../lib/editor/attachments') : null;
      if (i.attach !== undefined) await attachments!.attachFromPath(host.editor()?.getEditor?.(), i.attach, host.showNotice);
      if (i.revealPin !== undefined) {
        revealPin = i.revealPin;
        let tries = 0;
        const pin = i.revealPin;
        const look = () => {
          if (host.editor()?.scrollToPinId?.(pin) || attachments!.revealPinBlock(host.editor()?.getEditor?.(), pin) || ++tries >= 24) return;
          requestAnimationFrame(look);
        };
        requestAnimationFrame(look);
      }
      appliedSeq = i.seq;
    }
  }

  return {
    get appliedSeq() {
      return appliedSeq;
    },
    get revealPin() {
      return revealPin;
    },
  };
}
