// @vitest-environment node
// The keyed lock: sections of one key one after another, whether the first starts at once or waits.
import { expect, test } from "vitest";
import { KeyedMutex } from "./mutex";
import { installStorage } from "./testkit";

installStorage();

const tick = () => new Promise<void>((r) => setTimeout(r, 0));

test("a section of an idle key holds the key from its start, and the next waits until it ends", async () => {
  const lock = new KeyedMutex();
  const log: string[] = [];
  let open!: () => void;
  const gate = new Promise<void>((r) => (open = r));
  let seenIdle: boolean | undefined;
  const first = lock.run("k", async () => {
    seenIdle = lock.idle("k");
    log.push("first in");
    await gate;
    log.push("first out");
    return 1;
  });
  // It started at once and the key is taken, inside and out.
  expect(log).toEqual(["first in"]);
  expect(seenIdle).toBe(false);
  expect(lock.idle("k")).toBe(false);
  expect(lock.idle("other")).toBe(true);
  const second = lock.run("k", async () => {
    log.push("second");
    return 2;
  });
  await tick();
  expect(log).toEqual(["first in"]);
  open();
  expect(await Promise.all([first, second])).toEqual([1, 2]);
  expect(log).toEqual(["first in", "first out", "second"]);
  await tick();
  expect(lock.idle("k")).toBe(true);
});

test("a section that throws, at once or later, rejects its own call only and frees the key", async () => {
  const lock = new KeyedMutex();
  const sync = lock.run("k", (() => {
    throw new Error("at once");
  }) as () => Promise<number>);
  const after = lock.run("k", async () => 3);
  await expect(sync).rejects.toThrow("at once");
  expect(await after).toBe(3);
  const late = lock.run("k", async () => {
    await tick();
    throw new Error("later");
  });
  await expect(late).rejects.toThrow("later");
  await tick();
  expect(lock.idle("k")).toBe(true);
  expect(await lock.run("k", async () => 4)).toBe(4);
});
