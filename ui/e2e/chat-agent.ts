// The messaging client on a page of its own, for the browser tests that drive it directly.
import { ZiveveAgent } from "../src/agent";

(window as unknown as { ZiveveAgent: typeof ZiveveAgent }).ZiveveAgent = ZiveveAgent;
document.title = "ready";
