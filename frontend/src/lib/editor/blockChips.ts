// The type chip of a block: its text and family, from the block's type, attributes and, for a
// list, its first item's marker. The editor's block views and the page view's stored drawing
// (which runs before the editor is loaded) both read it here.

export interface Chip {
  text: string;
  family: string;
}

export function chipFor(type: string, attrs: Record<string, unknown> | undefined, firstMarker?: unknown): Chip {
  switch (type) {
    case 'list':
      return { text: firstMarker === 'task' ? 'tasks' : firstMarker === 'ordered' ? 'numbered' : 'list', family: 'lists' };
    case 'blockquote':
      return { text: 'outline', family: 'structure' };
    case 'qaBlock':
      return { text: 'q&a', family: 'structure' };
    case 'recipeBlock':
      return { text: 'recipe', family: 'structure' };
    case 'decisionBlock':
      return { text: 'decision', family: 'structure' };
    case 'table':
      return { text: 'table', family: 'structure' };
    case 'codeBlock':
      return { text: 'code', family: 'code' };
    case 'chart': {
      const kind = attrs?.kind;
      return { text: typeof kind === 'string' && ['flowchart', 'mindmap', 'timeline'].includes(kind) ? kind : 'chart', family: 'charts' };
    }
    case 'attachment':
      return attrs?.kind === 'image' ? { text: '', family: 'none' } : { text: 'file', family: 'files' };
    default:
      return { text: '', family: 'none' };
  }
}
