// Placeholder so the page builds before the chat lands: the chat engineer replaces this file
// with the real tab (same path, same export name, no properties).
export function ChatTab() {
  return <div className="p-6 text-center text-xs text-gray-500">Initializing...</div>;
}
