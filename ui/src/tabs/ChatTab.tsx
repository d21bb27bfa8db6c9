// The chat view (tabs/chat/ChatView) is complete and tested on its own page (e2e/chat.spec.mjs),
// but not mounted here yet: with it the page's scripts come to 322 KB raw / 86.6 KB Brotli
// against the 250 / 80 KB budget that scripts/size.mjs enforces, and that check is part of every
// build. Once the budget is settled, this file becomes:
//   export { ChatView as ChatTab } from "./chat/ChatView";
export function ChatTab() {
  return <div className="p-6 text-center text-xs text-gray-500">Initializing...</div>;
}
