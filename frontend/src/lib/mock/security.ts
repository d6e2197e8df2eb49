// Mock bodies of the lock and encryption commands, and of deleting all data. There is no file to
// encrypt in a plain browser: the database is never encrypted and every lock call answers null.
import { emptyStore, MockDb, type Handlers } from './store';

export function securityCommands(db: MockDb): Handlers {
  return {
    check_encryption_status: () => false,
    setup_encryption: () => null,
    change_passphrase: () => null,
    remove_encryption: () => null,
    rekey_progress: () => ({ running: false, done: 0, total: 0 }),
    unlock: () => null,
    lock: () => null,
    startup_failure: () => null,
    delete_all_data: () => {
      // The native command empties every content table, settings included.
      db.s = emptyStore();
      return null;
    },
  };
}
