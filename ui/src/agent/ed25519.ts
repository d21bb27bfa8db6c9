// Ed25519 signatures through the platform's Web Crypto where it has them (native speed, the same
// deterministic signatures), else through tweetnacl.
import { encodeBase64, nacl } from "./encoding";

const PKCS8_SEED_PREFIX = new Uint8Array([0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20]);
const ALG = { name: "Ed25519" };
const MAX_PUBLIC_KEYS = 512;

let native: Promise<boolean> | undefined;
const secretKeys = new WeakMap<Uint8Array, Promise<CryptoKey>>();
const publicKeys = new Map<string, Promise<CryptoKey>>();

function subtle(): SubtleCrypto | undefined {
  return globalThis.crypto?.subtle;
}

function hasNative(): Promise<boolean> {
  native ??= (async () => {
    const s = subtle();
    if (!s) return false;
    try {
      const probe = nacl.sign.keyPair.fromSeed(new Uint8Array(32).fill(7));
      const key = await s.importKey("raw", probe.publicKey, ALG, false, ["verify"]);
      const msg = new Uint8Array([1, 2, 3]);
      return await s.verify(ALG, key, nacl.sign.detached(msg, probe.secretKey), msg);
    } catch {
      return false;
    }
  })();
  return native;
}

function secretKeyOf(secretKey: Uint8Array): Promise<CryptoKey> {
  let k = secretKeys.get(secretKey);
  if (!k) {
    const der = new Uint8Array(PKCS8_SEED_PREFIX.length + 32);
    der.set(PKCS8_SEED_PREFIX);
    der.set(secretKey.subarray(0, 32), PKCS8_SEED_PREFIX.length);
    k = subtle()!.importKey("pkcs8", der, ALG, false, ["sign"]);
    secretKeys.set(secretKey, k);
  }
  return k;
}

function publicKeyOf(publicKey: Uint8Array): Promise<CryptoKey> {
  const id = encodeBase64(publicKey);
  let k = publicKeys.get(id);
  if (!k) {
    k = subtle()!.importKey("raw", publicKey, ALG, false, ["verify"]);
    if (publicKeys.size >= MAX_PUBLIC_KEYS) publicKeys.delete(publicKeys.keys().next().value as string);
    publicKeys.set(id, k);
  }
  return k;
}

/** Detached signature with a 64-byte tweetnacl secret key (seed ‖ public key). */
export async function signDetached(message: Uint8Array, secretKey: Uint8Array): Promise<Uint8Array> {
  if (await hasNative()) {
    try {
      return new Uint8Array(await subtle()!.sign(ALG, await secretKeyOf(secretKey), message));
    } catch {
      // falls through to the script implementation
    }
  }
  return nacl.sign.detached(message, secretKey);
}

export async function verifyDetached(message: Uint8Array, signature: Uint8Array, publicKey: Uint8Array): Promise<boolean> {
  if (signature.length !== 64 || publicKey.length !== 32) return false;
  if (await hasNative()) {
    try {
      return await subtle()!.verify(ALG, await publicKeyOf(publicKey), signature, message);
    } catch {
      publicKeys.delete(encodeBase64(publicKey));
    }
  }
  return nacl.sign.detached.verify(message, signature, publicKey);
}
