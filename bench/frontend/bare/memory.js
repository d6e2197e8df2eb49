// A bare keyed list of the newest hundred pages and a bare search, on the same mock backend and
// seed as the front end.
import { mount } from 'svelte';
import { createMockBackend } from '@app/lib/mock/backend';
import Memory from './Memory.svelte';

const call = createMockBackend();
const app = mount(Memory, { target: document.getElementById('app'), props: { call } });
window.__bare = app;
