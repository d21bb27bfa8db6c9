// @vitest-environment node
// A message leaves only after the state with its spent step has been written, however slow the store.
import { afterAll, beforeAll, expect, test } from "vitest";
import { agentOn, installStorage, startRelay, type StandIn } from "./testkit";

let s: StandIn;
installStorage();
beforeAll(async () => {
  s = await startRelay();
});
afterAll(() => s.close());

test("a send waits for a slow custom store's write of the spent step before it posts the message", async () => {
  const log: string[] = [];
  let sending = false;
  const a = await agentOn(s, undefined, {
    persist: "custom",
    // Slower than any signature: a delivery that did not wait would be logged first.
    onPersist: (record: string) =>
      new Promise<void>((resolve) =>
        setTimeout(() => {
          if (sending) log.push(`written ${record.length > 0}`);
          resolve();
        }, 300),
      ),
  });
  const b = await agentOn(s);
  const fetch = a._fetch;
  a._fetch = (url, init) => {
    if (sending && url.endsWith("/v1/agent/send/encrypted")) log.push("posted");
    return fetch(url, init);
  };
  sending = true;
  await a.send(b.did, "one");
  await a.send(b.did, "two");
  expect(log).toEqual(["written true", "posted", "written true", "posted"]);
  const got = await b.receive();
  expect(got.map((m) => m.content)).toEqual(["one", "two"]);
});

test("received messages are handed over after a slow custom store has written the moved chain", async () => {
  const a = await agentOn(s);
  const log: string[] = [];
  let receiving = false;
  const b = await agentOn(s, undefined, {
    persist: "custom",
    onPersist: () =>
      new Promise<void>((resolve) =>
        setTimeout(() => {
          if (receiving) log.push("written");
          resolve();
        }, 300),
      ),
  });
  await a.send(b.did, "hello");
  receiving = true;
  const got = await b.receive();
  log.push(`handed ${got.length}`);
  expect(log).toEqual(["written", "handed 1"]);
  expect(got[0].content).toBe("hello");
});
