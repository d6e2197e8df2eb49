// A bare keyed list of the pins of today's page's trail, on the same mock backend and seed as the
// front end: opened by a button, reordered by drag.
import { mount } from 'svelte';
import { createMockBackend } from '@app/lib/mock/backend';
import Pins from './Pins.svelte';

mount(Pins, { target: document.getElementById('app'), props: { call: createMockBackend() } });
