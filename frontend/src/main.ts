import { mount } from 'svelte';
import './styles/global.css';
import App from './App.svelte';
import { isHost } from './lib/host';
import { currentTransportKind } from './lib/commands/client';

// A file dropped outside the editor must never navigate the webview away from the app; the editor
// handles its own drops. Plain text drags are left alone.
function cancelFileDrag(e: DragEvent): void {
  const types = e.dataTransfer ? Array.from(e.dataTransfer.types) : [];
  if (types.includes('Files') || types.includes('text/uri-list')) e.preventDefault();
}

const target = document.getElementById('app');
function start(): void {
  try {
    window.addEventListener('dragover', cancelFileDrag);
    window.addEventListener('drop', cancelFileDrag);
    mount(App, { target: target! });
  } catch (e) {
    if (target) target.textContent = 'bootstrap failed: ' + (e instanceof Error ? e.message : String(e));
    throw e;
  }
}

// Outside the desktop shell the commands are answered by the in-browser backend, a chunk of its
// own whose fetch began as the command client loaded. The app is mounted once it is in: the
// first page is then read and built in the same task as the app, and no frame of the empty
// page view comes first.
if (isHost()) start();
else void currentTransportKind().catch(() => {}).then(start);
