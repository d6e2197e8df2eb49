import { describe, expect, it } from 'vitest';
import { cameraFailureState, pairFailure, pairingNote, waitForPeer, type SasAnswer } from './pairing';

describe('the pairing note', () => {
  it.each([
    ['show', 'starting', false, 'making a code.'],
    ['show', 'waiting', false, 'scan this on the other device, or type the words under it.'],
    ['join', 'verify', false, 'these digits must match the ones on the other device. if they do not, go back.'],
    ['show', 'working', false, 'adding it.'],
    ['join', 'working', false, 'joining. press codes match on the other device too.'],
    ['join', 'done', true, 'paired. it syncs from now on.'],
    ['show', 'done', false, 'paired. turn sync on to start.'],
  ] as const)('%s side, %s', (side, phase, on, note) => expect(pairingNote(side, phase, on)).toBe(note));
});

describe('pairing failures', () => {
  it.each([
    ['pair_ephemeral: relay error 409 pair_token_consumed', 'that code has already been used. get a fresh one on the other device.'],
    ['relay error 404 pair_token_unknown', 'that code is unknown or expired. get a fresh one on the other device.'],
    ['wrapped bundle never deposited: still pending', 'the other device did not confirm. press codes match on it, then try a fresh code.'],
    ['pairing code carries no pair secret', 'this pair code needs its qr image. scan the qr shown on the existing device.'],
    ['timed out', 'timed out. keep the pair screen open on the other device, then try a fresh code.'],
    ['database is locked', 'pairing did not finish. try again.'],
  ])('%s', (raw, shown) => expect(pairFailure(raw)).toBe(shown));
});

describe('waiting for the other device', () => {
  const key: SasAnswer = { sas: '123456', ephemeral_pub_b64: 'k' };
  const scripted = (answers: (SasAnswer | string)[]) => {
    let n = 0;
    const fetch = async () => {
      const a = answers[Math.min(n++, answers.length - 1)];
      if (typeof a === 'string') throw a;
      return a;
    };
    return { fetch, calls: () => n };
  };

  it('asks again after a not-yet answer and takes the first key', async () => {
    const s = scripted(['pair_ephemeral timed out: relay error 404 pair_not_ready', 'error sending request', key]);
    expect(await waitForPeer(s.fetch, () => false)).toEqual(key);
    expect(s.calls()).toBe(3);
  });

  it('stops at once on a text no retry can change', async () => {
    const s = scripted(['pair_ephemeral timed out: relay error 404 pair_token_unknown', key]);
    expect(await waitForPeer(s.fetch, () => false)).toEqual({ failure: 'that code is unknown or expired. get a fresh one on the other device.' });
    expect(s.calls()).toBe(1);
  });

  it('reads as timed out after the last call', async () => {
    const s = scripted(['pair_ephemeral timed out: pair_not_ready']);
    expect(await waitForPeer(s.fetch, () => false, 4)).toEqual({ failure: 'timed out. keep the pair screen open on the other device, then try a fresh code.' });
    expect(s.calls()).toBe(4);
  });

  it('drops a late answer once the screen was left', async () => {
    let left = false;
    const fetch = async () => {
      left = true;
      return key;
    };
    expect(await waitForPeer(fetch, () => left)).toBeNull();
  });
});

describe('camera failures', () => {
  it.each([
    ['NotAllowedError: Permission denied', 'refused'],
    ['NotFoundError: Requested device not found', 'absent'],
    ['OverconstrainedError: facingMode', 'failed'],
  ] as const)('%s', (raw, state) => expect(cameraFailureState(raw)).toBe(state));
});
