// The toolbar strip above the keyboard: which buttons show for the editor's current state.

export type StripKind = 'primary' | 'find' | 'suggestions' | 'block' | 'selection' | 'none';

export interface StripInputs {
  editing: boolean;
  keyboardOpen: boolean;
  keyboardSeen: boolean;
  selectionEmpty: boolean;
  suggestions: number;
  activeBlock: boolean;
  inListItem: boolean;
  findOpen: boolean;
  covered: boolean;
  space: 'page' | 'memory' | 'settings';
  gateAction: string | null;
}

export interface Strip {
  kind: StripKind;
  buttons: string[];
  tabBar: boolean;
}

export const STRIP_LABELS: Record<string, string> = {
  type: 'turn into',
  bold: 'bold',
  italic: 'italic',
  strike: 'strike',
  code: 'code',
  link: 'link',
  list: 'list',
  pin: 'pin',
  'pin-selection': 'pin selection',
  copy: 'copy',
  insert: 'insert',
  undo: 'undo',
  indent: 'indent',
  outdent: 'outdent',
  'keyboard-down': 'hide keyboard',
  field: 'find',
  prev: 'previous',
  next: 'next',
  close: 'close',
  unlock: 'unlock',
  'gate-next': 'next',
  'gate-begin': 'begin',
  'setup-next': 'next',
  'setup-connect': 'connect',
  'setup-turn-on': 'turn on',
};

export function stripFor(i: StripInputs): Strip {
  if (i.gateAction) return { kind: 'primary', buttons: [i.gateAction], tabBar: false };
  if (i.covered) return { kind: 'none', buttons: [], tabBar: false };
  if (i.space !== 'page') return { kind: 'none', buttons: [], tabBar: true };
  if (i.findOpen) return { kind: 'find', buttons: ['field', 'prev', 'next', 'close'], tabBar: true };
  if (i.editing && i.keyboardSeen && !i.keyboardOpen) return { kind: 'none', buttons: [], tabBar: true };
  if (i.editing && i.suggestions > 0) return { kind: 'suggestions', buttons: [], tabBar: false };
  if (i.editing && i.selectionEmpty) {
    const b = ['insert'];
    if (i.activeBlock) b.push('type');
    if (i.inListItem) b.push('indent', 'outdent');
    b.push('bold', 'italic', 'pin', 'undo');
    return { kind: 'block', buttons: b, tabBar: false };
  }
  if (i.editing) return { kind: 'selection', buttons: ['bold', 'italic', 'strike', 'code', 'link', 'pin-selection', 'copy'], tabBar: false };
  return { kind: 'none', buttons: [], tabBar: true };
}
