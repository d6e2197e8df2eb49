// The lock state of the front end, one instance held by the root. The decisions themselves are
// the pure functions of lockState.ts; this class keeps the state they decide on, reads the lock
// settings, follows their changes and runs the idle check.
//
//   const lock = new LockController(deps);
//   await lock.decideAtStart();        // gate up at start when a passphrase is set
//   const stop = lock.startIdleCheck(); // every 30 s
//   lock.unlocked();                    // after the gate accepted the passphrase
import { JUST_UNLOCKED_KEY, sessionGet, sessionRemove } from '../commands/session';
import {
  decideLockAtStart,
  IDLE_CHECK_MS,
  readLockSettings,
  shouldIdleLock,
  type LockSettings,
  type LockState,
} from './lockState';

export interface LockDeps {
  checkEncryptionStatus(): Promise<boolean>;
  getSetting(key: string): Promise<string | null>;
  /** Closes the live database until the next successful unlock. */
  lock(): Promise<unknown>;
  now?: () => number;
}

export class LockController {
  encrypted = $state(false);
  locked = $state(false);
  timeoutMin = $state(0);
  // Read only by the idle check, so it is not reactive.
  lastActivityMs: number;

  readonly #deps: LockDeps;
  readonly #now: () => number;

  constructor(deps: LockDeps) {
    this.#deps = deps;
    this.#now = deps.now ?? Date.now;
    this.lastActivityMs = this.#now();
  }

  get state(): LockState {
    return { encrypted: this.encrypted, locked: this.locked, timeoutMin: this.timeoutMin, lastActivityMs: this.lastActivityMs };
  }

  #set(s: LockState): void {
    this.encrypted = s.encrypted;
    this.locked = s.locked;
    this.timeoutMin = s.timeoutMin;
  }

  read(): Promise<LockSettings> {
    return readLockSettings(this.#deps);
  }

  /** Reads the settings and the session flag of an unlock at launch (removing it) and decides. */
  async decideAtStart(): Promise<void> {
    const read = await this.read();
    const flag = sessionGet(JUST_UNLOCKED_KEY);
    sessionRemove(JUST_UNLOCKED_KEY);
    this.#set(decideLockAtStart(this.state, read, flag));
  }

  /** Adopts what a fresh read found (after another device changed the settings). */
  adopt(s: LockSettings): void {
    if (s.encrypted !== undefined) this.encrypted = s.encrypted;
    if (s.timeoutMin !== undefined) this.timeoutMin = s.timeoutMin;
  }

  async reread(): Promise<void> {
    this.adopt(await this.read());
  }

  /** The "velbrin:lock-settings" window event: adopts what it carries and counts as activity. */
  settingsChanged(detail: { encrypted?: unknown; timeoutMin?: unknown } | null | undefined): void {
    if (typeof detail?.encrypted === 'boolean') this.encrypted = detail.encrypted;
    if (typeof detail?.timeoutMin === 'number' && Number.isFinite(detail.timeoutMin)) this.timeoutMin = detail.timeoutMin;
    this.activity();
  }

  activity(): void {
    this.lastActivityMs = this.#now();
  }

  /** Locks when idle for longer than the timeout: the gate first, then the database. */
  idleCheck(): void {
    if (!shouldIdleLock(this.state, this.#now())) return;
    this.locked = true;
    this.#deps.lock().catch((e) => console.error('lock: could not close the database', e));
  }

  startIdleCheck(): () => void {
    const id = setInterval(() => this.idleCheck(), IDLE_CHECK_MS);
    return () => clearInterval(id);
  }

  unlocked(): void {
    this.locked = false;
  }
}
