import { useCallback, useEffect, useRef, useState } from "react";
import { ZiveveAgent, type AgentOptions } from "../../agent";
import { loadAgentCredentials, saveAgentCredentials } from "../../lib/commands";
import { failureText, isTransient, shownFailure } from "./format";

export const RESTORE_OPTIONS: AgentOptions = { persist: "localStorage", padding: true, doubleRatchet: true, timeout: 30_000 };
export const REGISTER_OPTIONS: AgentOptions = { persist: "localStorage", padding: true, doubleRatchet: true, postQuantum: false, timeout: 30_000 };
export const BOOTSTRAP_RETRIES = 3;
export const BOOTSTRAP_RETRY_STEP_MS = 5_000;

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

async function registerAgent(name: string): Promise<ZiveveAgent> {
  try {
    return await ZiveveAgent.register({ name }, REGISTER_OPTIONS);
  } catch (e) {
    const t = messageOf(e);
    if (!t.includes("already taken") && !t.includes("409")) throw e;
    const renamed = `${name}-${Date.now().toString(36).slice(-4)}`;
    console.warn("Name taken, retrying as: " + renamed);
    return ZiveveAgent.register({ name: renamed }, REGISTER_OPTIONS);
  }
}

async function restore(text: string, name: string | null): Promise<ZiveveAgent | null> {
  let agent: ZiveveAgent;
  try {
    // With the ratchet record it saved: a rebuilt agent resumes its chains and kept keys, so a
    // peer far along a chain is still read after the tab is left and entered again.
    agent = await ZiveveAgent.fromCredentialsAsync(JSON.parse(text), RESTORE_OPTIONS);
  } catch (e) {
    console.warn("Failed to restore agent, re-registering:", e);
    return null;
  }
  if (name) {
    try {
      await agent.updateProfile({ name });
    } catch (e) {
      const t = messageOf(e);
      if (t.includes("409") || t.includes("already taken")) console.warn("Display name taken on server:", name);
      else console.warn("Name sync failed (non-fatal):", e);
    }
  }
  return agent;
}

export function useChatAgent(displayName: string | null) {
  const [agent, setAgent] = useState<ZiveveAgent | null>(null);
  const [did, setDid] = useState<string | null>(null);
  const [isReady, setIsReady] = useState(false);
  const [isRegistering, setIsRegistering] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // What the last failure was, shown beside an automatic retry's count while it waits.
  const [reason, setReason] = useState<string | null>(null);
  const inProgress = useRef(false);
  const retries = useRef(0);

  const attempt = useCallback(async (name: string | null) => {
    if (inProgress.current) return;
    inProgress.current = true;
    setIsRegistering(true);
    setError(null);
    setReason(null);
    try {
      const stored = await loadAgentCredentials();
      let ready = stored ? await restore(stored, name) : null;
      if (!ready) {
        ready = await registerAgent(name ?? "Zired Node");
        await saveAgentCredentials(JSON.stringify(ready.exportCredentials()));
      }
      setAgent(ready);
      setDid(ready.did);
      setIsReady(true);
    } catch (e) {
      console.error("Agent init failed:", e);
      const t = failureText(e);
      setError(shownFailure(t));
      setReason(shownFailure(t));
      inProgress.current = false;
      if (isTransient(t) && retries.current < BOOTSTRAP_RETRIES) {
        retries.current += 1;
        const c = retries.current;
        setError(`Connecting to relay... (attempt ${c + 1}/4)`);
        // Deliberately not cancelled on unmount: an agent it registers is stored for the next visit.
        setTimeout(() => {
          inProgress.current = false;
          void attempt(name);
        }, c * BOOTSTRAP_RETRY_STEP_MS);
      }
    } finally {
      setIsRegistering(false);
    }
  }, []);

  useEffect(() => {
    void attempt(displayName);
  }, [attempt, displayName]);

  const retry = useCallback(() => {
    retries.current = 0;
    inProgress.current = false;
    void attempt(displayName);
  }, [attempt, displayName]);

  return { agent, did, isReady, isRegistering, error, reason, retry };
}
