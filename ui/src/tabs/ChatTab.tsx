// The chat tab: the messaging client's view, bootstrapped from the credentials kept in the node.
export { ChatView as ChatTab } from "./chat/ChatView";
