// The chat tab. Its view and the messaging client with its cryptography load as a chunk of
// their own the first time the tab is shown, so the first paint needs none of it.
import { Component, lazy, Suspense, useMemo, useState, type ReactNode } from "react";
import { LoadFailed } from "../components/LoadFailed";

const loadView = () => import("./chat/ChatView").then((m) => ({ default: m.ChatView }));

const initializing = <div className="p-6 text-center text-xs text-gray-500">Initializing...</div>;

class ChunkBoundary extends Component<{ onRetry: () => void; children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: unknown) {
    console.error("Chat failed to load:", error);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return <LoadFailed className="flex h-full flex-col items-center justify-center gap-3 p-6 text-center" message="Failed to load chat" onRetry={this.props.onRetry} />;
  }
}

export function ChatTab() {
  // A failed load is cached by `lazy`: a retry starts a new one.
  const [attempt, setAttempt] = useState(0);
  const View = useMemo(() => lazy(loadView), [attempt]);
  return (
    <ChunkBoundary key={attempt} onRetry={() => setAttempt((n) => n + 1)}>
      <Suspense fallback={initializing}>
        <View />
      </Suspense>
    </ChunkBoundary>
  );
}
