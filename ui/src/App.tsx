import { useEffect, useRef, useState, type ComponentType, type KeyboardEvent } from "react";
import { getVersion } from "@shell-api/app";
import { DRAG_REGION_ATTRIBUTE, hideWindow } from "@shell-api/window";
import { useZiredState } from "./hooks/useZiredState";
import { StatusBadge } from "./components/StatusBadge";
import { Tip } from "./components/Tip";
import { ChatIcon, GearIcon, GridIcon, ShieldIcon, TrophyIcon, type IconProps } from "./components/icons";
import { DashboardTab } from "./tabs/dashboard/DashboardTab";
import { VpnTab } from "./tabs/vpn/VpnTab";
import { ChatTab } from "./tabs/ChatTab";
import { LeaderboardTab } from "./tabs/leaderboard/LeaderboardTab";
import { SettingsTab } from "./tabs/settings/SettingsTab";

export type TabId = "dashboard" | "vpn" | "community" | "leaderboard" | "settings";

interface TabDef {
  id: TabId;
  label: string;
  icon: ComponentType<IconProps>;
}

export const TABS: readonly TabDef[] = [
  { id: "dashboard", label: "Dashboard", icon: GridIcon },
  { id: "vpn", label: "VPN", icon: ShieldIcon },
  { id: "community", label: "Chat", icon: ChatIcon },
  { id: "leaderboard", label: "Leaderboard", icon: TrophyIcon },
  { id: "settings", label: "Settings", icon: GearIcon },
];

function TabContent({ tab, navigate }: { tab: TabId; navigate: (id: string) => void }) {
  switch (tab) {
    case "dashboard":
      return <DashboardTab navigate={navigate} />;
    case "vpn":
      return <VpnTab />;
    case "community":
      return <ChatTab />;
    case "leaderboard":
      return <LeaderboardTab />;
    case "settings":
      return <SettingsTab />;
  }
}

export function App() {
  const [activeTab, setActiveTab] = useState<TabId>("dashboard");
  const [version, setVersion] = useState("\u2026");
  const { ziredState } = useZiredState();
  const tabButtons = useRef(new Map<TabId, HTMLButtonElement>());
  const focusAfterSelect = useRef<TabId | null>(null);

  useEffect(() => {
    getVersion().then(setVersion, () => {});
  }, []);

  useEffect(() => {
    if (focusAfterSelect.current === activeTab) {
      focusAfterSelect.current = null;
      tabButtons.current.get(activeTab)?.focus();
    }
  }, [activeTab]);

  const navigate = (id: string) => {
    if (TABS.some((t) => t.id === id)) setActiveTab(id as TabId);
  };

  const onTabKeyDown = (event: KeyboardEvent<HTMLButtonElement>, index: number) => {
    if (event.key !== "ArrowRight" && event.key !== "ArrowLeft") return;
    event.preventDefault();
    const step = event.key === "ArrowRight" ? 1 : -1;
    const next = TABS[(index + step + TABS.length) % TABS.length].id;
    focusAfterSelect.current = next;
    setActiveTab(next);
  };

  // Paused by the user, or by the VPN while nothing outside it can be measured.
  const active = ziredState ? !ziredState.paused && !ziredState.pausedByVpn : true;

  return (
    <div className="flex h-[520px] w-[360px] flex-col bg-white text-gray-800">
      <header className="flex items-center justify-between border-b border-gray-200 px-3 py-2">
        <div className="flex min-w-0 flex-1 items-baseline gap-2 self-stretch" {...{ [DRAG_REGION_ATTRIBUTE]: "" }}>
          <h1 className="text-sm font-bold tracking-tight text-gray-900">Ziveve Zired</h1>
          <span className="font-mono text-[9px] text-gray-400">v{version}</span>
        </div>
        <div className="flex items-center gap-2">
          <StatusBadge
            active={active}
            offline={ziredState?.offlineNow ?? false}
            registered={ziredState?.registered ?? true}
          />
          <Tip text="Close window">
            <button
              type="button"
              aria-label="Close"
              onClick={() => void hideWindow().catch(() => {})}
              className="rounded p-1 text-gray-400 transition-colors hover:bg-gray-100 hover:text-gray-600"
            >
              <svg width={14} height={14} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2} strokeLinecap="round" aria-hidden="true">
                <path d="M6 6l12 12M18 6 6 18" />
              </svg>
            </button>
          </Tip>
        </div>
      </header>

      <main role="tabpanel" id="tabpanel" aria-labelledby={`tab-${activeTab}`} className="min-h-0 flex-1 overflow-y-auto">
        <TabContent tab={activeTab} navigate={navigate} />
      </main>

      <nav role="tablist" aria-label="Sections" className="flex border-t border-gray-200">
        {TABS.map((tab, index) => {
          const selected = tab.id === activeTab;
          const Icon = tab.icon;
          return (
            <button
              key={tab.id}
              id={`tab-${tab.id}`}
              type="button"
              role="tab"
              aria-selected={selected}
              aria-controls="tabpanel"
              aria-label={tab.label}
              tabIndex={selected ? 0 : -1}
              ref={(el) => {
                if (el) tabButtons.current.set(tab.id, el);
                else tabButtons.current.delete(tab.id);
              }}
              onClick={() => setActiveTab(tab.id)}
              onKeyDown={(e) => onTabKeyDown(e, index)}
              className={`flex flex-1 flex-col items-center gap-0.5 py-2 transition-colors ${
                selected ? "text-emerald-600" : "text-gray-400 hover:text-gray-600"
              }`}
            >
              <Icon size={14} />
              <span className="text-[10px] font-medium">{tab.label}</span>
            </button>
          );
        })}
      </nav>
    </div>
  );
}
