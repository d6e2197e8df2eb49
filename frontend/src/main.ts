import { mount } from 'svelte';
import './styles/global.css';
import App from './App.svelte';

// A file dropped outside the editor must never navigate the webview away from the app; the editor
// handles its own drops. Plain text drags are left alone.
function cancelFileDrag(e: DragEvent): void {
  const types = e.dataTransfer ? Array.from(e.dataTransfer.types) : [];
  if (types.includes('Files') || types.includes('text/uri-list')) e.preventDefault();
}

const target = document.getElementById('app');
try {
  window.addEventListener('dragover', cancelFileDrag);
  window.addEventListener('drop', cancelFileDrag);
  mount(App, { target: target! });
} catch (e) {
  if (target) target.textContent = 'bootstrap failed: ' + (e instanceof Error ? e.message : String(e));
  throw e;
}
