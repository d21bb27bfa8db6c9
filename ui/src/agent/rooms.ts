// Reused buffers for the bytes that live only while one message is sealed or opened (its
// plaintext, its ciphertext, its envelope's bytes): a buffer of a few hundred bytes lives outside
// the script heap, and making one costs more than the work done in it. A buffer is taken for one
// use and given back wiped; nothing may keep a view of it after that.

const KEPT_MAX = 8;
const SIZE_MAX = 65536;
const free: Uint8Array[] = [];

/** `n` zero bytes: a view of a kept buffer when one is large enough, else of a new one. */
export function takeRoom(n: number): Uint8Array {
  for (let i = free.length - 1; i >= 0; i--) {
    const whole = free[i];
    if (whole.length >= n) {
      free[i] = free[free.length - 1];
      free.pop();
      return whole.subarray(0, n);
    }
  }
  let size = 512;
  while (size < n) size *= 2;
  return new Uint8Array(size).subarray(0, n);
}

/** Wipes what was written in `room` (a view from `takeRoom`) and keeps its buffer for the next use. */
export function giveRoom(room: Uint8Array): void {
  const whole = new Uint8Array(room.buffer, 0, room.buffer.byteLength);
  whole.fill(0);
  if (whole.length <= SIZE_MAX && free.length < KEPT_MAX && !free.some((f) => f.buffer === whole.buffer)) free.push(whole);
}
