// Mock bodies of the sync, pairing and operation-log commands: sync is never set up in a plain
// browser, so the status says so, the lists are empty and everything else answers null.
import type { SyncStatus } from '../commands/types';
import type { Handlers } from './store';

const NULL_ANSWERS = [
  'op_log_stats',
  'sync_generate_phrase',
  'sync_reveal_phrase',
  'sync_setup',
  'sync_enroll',
  'sync_self_enroll',
  'sync_init',
  'sync_recover',
  'sync_set_enabled',
  'sync_pause',
  'sync_resume',
  'sync_set_relay_url',
  'sync_force_reupload',
  'sync_replay_failed',
  'sync_force_pull',
  'sync_revoke_device',
  'sync_reset',
  'sync_delete_account',
  'sync_quota',
  'sync_set_account_email',
  'sync_account_email_status',
  'sync_relay_health',
  'sync_switch_relay',
  'sync_flush_now',
  'pair_existing_start',
  'pair_existing_fetch_sas',
  'pair_existing_confirm',
  'pair_new_join',
  'pair_new_complete',
];

export function syncCommands(): Handlers {
  const status: SyncStatus = {
    relay_url: null,
    user_id: null,
    device_id: null,
    enabled: false,
    configured: false,
    last_seen_user_seq: 0,
    last_sync_at_ms: null,
    last_error: null,
    keys_at_rest_unprotected: false,
    revoked: false,
  };
  const out: Handlers = {
    sync_status: () => status,
    sync_list_devices: () => [],
    sync_error_history: () => [],
  };
  for (const name of NULL_ANSWERS) out[name] = () => null;
  return out;
}
