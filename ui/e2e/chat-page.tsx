// The chat view alone, in the popup's frame size, for the browser tests of the chat.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { ChatView } from "../src/tabs/chat/ChatView";
import "../src/index.css";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <div className="flex h-[520px] w-[360px] flex-col bg-white text-gray-800">
      <main className="min-h-0 flex-1 overflow-y-auto">
        <ChatView />
      </main>
    </div>
  </StrictMode>,
);
