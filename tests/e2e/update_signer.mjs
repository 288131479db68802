// A minisign key pair made for one test run, and signatures made with it, for the releases the
// dev service publishes. The secret key lives only in the test's memory.
import { createHash, generateKeyPairSync, randomBytes, sign } from 'node:crypto';

export function makeUpdateSigner() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const rawKey = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  const keyId = randomBytes(8);
  return {
    // The base64 line that config.json's updatePublicKey holds.
    publicKeyLine: Buffer.concat([Buffer.from('Ed'), keyId, rawKey]).toString('base64'),
    // The signature file's text over `data` (the prehashed "ED" form: BLAKE2b-512 of the bytes),
    // vouching for `version` in its trusted comment.
    signatureFile(data, version) {
      const digest = createHash('blake2b512').update(data).digest();
      const signature = sign(null, digest, privateKey);
      const trusted = `timestamp:${Math.floor(Date.now() / 1000)}\tfile:quorvy-desktop\tversion:${version}`;
      const global = sign(null, Buffer.concat([signature, Buffer.from(trusted)]), privateKey);
      return [
        'untrusted comment: signature from a test key',
        Buffer.concat([Buffer.from('ED'), keyId, signature]).toString('base64'),
        `trusted comment: ${trusted}`,
        global.toString('base64'),
        '',
      ].join('\n');
    },
  };
}
