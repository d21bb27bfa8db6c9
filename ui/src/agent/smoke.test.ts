// @vitest-environment node
import { afterAll, beforeAll, expect, test } from "vitest";
import { agentOn, installStorage, startRelay, type StandIn } from "./testkit";

let s: StandIn;
beforeAll(async () => {
  installStorage();
  s = await startRelay();
});
afterAll(() => s.close());

test("smoke", async () => {
  const a = await agentOn(s);
  const b = await agentOn(s);
  const r = await a.send(b.did, "hello");
  expect(r.id).toBeTruthy();
  const got = await b.receive();
  expect(got.map((m) => m.content)).toEqual(["hello"]);
  expect(got[0].signatureValid).toBe(true);
  expect(got[0].from).toBe(a.did);
});
