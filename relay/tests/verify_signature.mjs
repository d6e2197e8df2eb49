// Independent check of a captured relay request: rebuilds the canonical text from what was sent
// and verifies X-Sig with node's own Ed25519 and SHA-256. Exit 0 when it verifies, 1 when not.
//
//   node verify_signature.mjs captured.json
import { createHash, createPublicKey, verify } from 'node:crypto';
import { readFileSync } from 'node:fs';

const c = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const body = Buffer.from(c.body_b64, 'base64');
const digest = createHash('sha256').update(body).digest('hex');
const text = [c.method, c.device_id, c.path, c.timestamp, c.nonce, digest].join('\n');
// An Ed25519 public key in SubjectPublicKeyInfo form: the fixed DER prefix, then the 32 bytes.
const spki = Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'), Buffer.from(c.pub_b64, 'base64')]);
const key = createPublicKey({ key: spki, format: 'der', type: 'spki' });
const sig = Buffer.from(c.sig, 'base64');
const ok = sig.length === 64 && verify(null, Buffer.from(text, 'utf8'), key, sig);
console.log(ok ? 'verified' : 'rejected');
process.exit(ok ? 0 : 1);
