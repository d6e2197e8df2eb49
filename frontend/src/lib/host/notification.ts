// Desktop notifications through the shell.
import { send } from './bridge';

export type Permission = 'granted' | 'denied' | 'default';

export async function permission(): Promise<Permission> {
  const v = await send('notification', { op: 'permission' });
  return v === 'granted' || v === 'denied' ? v : 'default';
}

export async function requestPermission(): Promise<Permission> {
  const v = await send('notification', { op: 'request' });
  return v === 'granted' || v === 'denied' ? v : 'default';
}

export async function notify(title: string, body: string): Promise<void> {
  await send('notification', { op: 'send', title, body });
}
