// Ed25519 signatures through the platform's Web Crypto where it has them (native speed, the same
// deterministic signatures), else through tweetnacl.
import { decodeUTF8, encodeBase64, nacl, publicKeyText, writeAscii } from "./encoding";
import { giveRoom, takeRoom } from "./rooms";

const PKCS8_SEED_PREFIX = new Uint8Array([0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20]);
const ALG = { name: "Ed25519" };
const MAX_PUBLIC_KEYS = 512;

let native: Promise<boolean> | undefined;
// What `native` settled to, so that a message's calls need not wait for it.
let nativeKnown: boolean | undefined;
const secretKeys = new WeakMap<Uint8Array, Promise<CryptoKey>>();
const readySecretKeys = new WeakMap<Uint8Array, CryptoKey>();
const publicKeys = new Map<string, Promise<CryptoKey>>();
const readyPublicKeys = new Map<string, CryptoKey>();
/**
 * The name a public key's platform key is kept under: the text `decodePublicKey` read the bytes
 * from (shared bytes that nobody writes; a text names the bytes it decodes to alone), else their
 * base64.
 */
function idOf(publicKey: Uint8Array): string {
  return publicKeyText(publicKey) ?? encodeBase64(publicKey);
}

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
  })().then((v) => (nativeKnown = v));
  return native;
}

function secretKeyOf(secretKey: Uint8Array): Promise<CryptoKey> {
  let k = secretKeys.get(secretKey);
  if (!k) {
    const der = new Uint8Array(PKCS8_SEED_PREFIX.length + 32);
    der.set(PKCS8_SEED_PREFIX);
    der.set(secretKey.subarray(0, 32), PKCS8_SEED_PREFIX.length);
    k = subtle()!.importKey("pkcs8", der, ALG, false, ["sign"]);
    k.then(
      (key) => {
        der.fill(0);
        readySecretKeys.set(secretKey, key);
      },
      () => der.fill(0),
    );
    secretKeys.set(secretKey, k);
  }
  return k;
}

function forgetPublicKey(id: string): void {
  publicKeys.delete(id);
  readyPublicKeys.delete(id);
}

function publicKeyOf(id: string, publicKey: Uint8Array): Promise<CryptoKey> {
  let k = publicKeys.get(id);
  if (!k) {
    const made = subtle()!.importKey("raw", publicKey, ALG, false, ["verify"]);
    k = made;
    if (publicKeys.size >= MAX_PUBLIC_KEYS) forgetPublicKey(publicKeys.keys().next().value as string);
    publicKeys.set(id, made);
    made.then(
      (key) => {
        if (publicKeys.get(id) === made) readyPublicKeys.set(id, key);
      },
      () => undefined,
    );
  }
  return k;
}

/** Detached signature with a 64-byte tweetnacl secret key (seed ‖ public key). */
export function signDetached(message: Uint8Array, secretKey: Uint8Array): Promise<Uint8Array> {
  // The usual case, a key already imported, goes to the platform at once.
  const ready = nativeKnown === true ? readySecretKeys.get(secretKey) : undefined;
  if (ready) {
    return subtle()!.sign(ALG, ready, message).then(
      (sig) => new Uint8Array(sig),
      () => nacl.sign.detached(message, secretKey),
    );
  }
  return signSlowly(message, secretKey);
}

async function signSlowly(message: Uint8Array, secretKey: Uint8Array): Promise<Uint8Array> {
  if (await hasNative()) {
    try {
      return new Uint8Array(await subtle()!.sign(ALG, await secretKeyOf(secretKey), message));
    } catch {
      // falls through to the script implementation
    }
  }
  return nacl.sign.detached(message, secretKey);
}

export function verifyDetached(message: Uint8Array, signature: Uint8Array, publicKey: Uint8Array): Promise<boolean> {
  if (signature.length !== 64 || publicKey.length !== 32) return Promise.resolve(false);
  if (nativeKnown === true) {
    const id = idOf(publicKey);
    const ready = readyPublicKeys.get(id);
    if (ready) {
      return subtle()!.verify(ALG, ready, signature, message).then(
        (ok) => ok,
        () => {
          forgetPublicKey(id);
          return nacl.sign.detached.verify(message, signature, publicKey);
        },
      );
    }
  }
  return verifySlowly(message, signature, publicKey);
}

async function verifySlowly(message: Uint8Array, signature: Uint8Array, publicKey: Uint8Array): Promise<boolean> {
  if (await hasNative()) {
    const id = idOf(publicKey);
    try {
      return await subtle()!.verify(ALG, await publicKeyOf(id, publicKey), signature, message);
    } catch {
      forgetPublicKey(id);
    }
  }
  return nacl.sign.detached.verify(message, signature, publicKey);
}

/**
 * The bytes of an ASCII text in a reused room, handed to `use`, which must be done with them when
 * it returns; undefined (and `use` not called) for other texts.
 */
function withAscii<T>(text: string, use: (bytes: Uint8Array) => T): T | undefined {
  const room = takeRoom(text.length);
  try {
    return writeAscii(text, room) ? use(room) : undefined;
  } finally {
    giveRoom(room);
  }
}

/**
 * `signDetached` of a text's UTF-8 bytes. The platform copies the bytes when it is called, so an
 * ASCII text (an envelope) goes to it from a reused room; the script fallback reads the text anew.
 */
export function signText(text: string, secretKey: Uint8Array): Promise<Uint8Array> {
  const ready = nativeKnown === true ? readySecretKeys.get(secretKey) : undefined;
  if (ready) {
    const p = withAscii(text, (bytes) => subtle()!.sign(ALG, ready, bytes));
    if (p) return p.then((sig) => new Uint8Array(sig), () => nacl.sign.detached(decodeUTF8(text), secretKey));
  }
  return signDetached(decodeUTF8(text), secretKey);
}

/** `verifyDetached` of a text's UTF-8 bytes, the bytes handled as in `signText`. */
export function verifyText(text: string, signature: Uint8Array, publicKey: Uint8Array): Promise<boolean> {
  if (signature.length === 64 && publicKey.length === 32 && nativeKnown === true) {
    const id = idOf(publicKey);
    const ready = readyPublicKeys.get(id);
    if (ready) {
      const p = withAscii(text, (bytes) => subtle()!.verify(ALG, ready, signature, bytes));
      if (p) {
        return p.then(
          (ok) => ok,
          () => {
            forgetPublicKey(id);
            return nacl.sign.detached.verify(decodeUTF8(text), signature, publicKey);
          },
        );
      }
    }
  }
  return verifyDetached(decodeUTF8(text), signature, publicKey);
}
