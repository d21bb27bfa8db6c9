// Reply records of the node's commands, as they arrive (camelCase keys).

export interface BlockedDomain {
  domain: string;
  blockType: string;
}

export interface ZiredStateResponse {
  totalProbed: number;
  totalBlocked: number;
  lastCycleProbed: number;
  lastCycleBlocked: number;
  lastCycleErrors: number;
  lastReported: boolean;
  lastCycleAt: string | null;
  cyclesCompleted: number;
  paused: boolean;
  recentBlocked: BlockedDomain[];
  /** Probes that were neither a success nor a block, over all cycles. */
  totalErrors: number;
  /** The last turn found the machine without a network and measured nothing. */
  lastCycleOffline: boolean;
  /** Nothing can be measured now: the VPN is on and nothing outside it can be measured. */
  pausedByVpn?: boolean;
  /** The machine has no network now (no default route, no name server it can reach). */
  offlineNow?: boolean;
  /** The node has its identity; until then it retries registration and measures nothing. */
  registered?: boolean;
  /** The last failed registration attempt's text, while not registered. */
  registrationError?: string | null;
  /** When the node tries to register again (RFC 3339), while not registered. */
  nextRegistrationAt?: string | null;
  /** Batches of results kept to be sent again on later turns. */
  pendingBatches?: number;
  /** The service answered 401 or 403 to this node's results: it does not accept its identity. */
  identityRefused?: boolean;
}

export interface NodeInfoResponse {
  nodeId: string | null;
  country: string | null;
  city: string | null;
  registeredAt: string | null;
  version: string;
}

export interface NodeStatsResponse {
  totalProbes: number;
  trustScore: number;
  streakDays: number;
  contestPoints: number;
  lastSeen: string | null;
  rank: number | null;
}

export interface ClaimResponse {
  success: boolean;
  message: string;
}

export interface LeaderboardEntry {
  rank: number;
  nodeId: string;
  displayName: string | null;
  country: string;
  totalProbes: number;
  trustScore: number;
  streakDays: number;
  contestPoints: number;
}

export interface LeaderboardResponse {
  entries: LeaderboardEntry[];
}

export type VpnConnectionState =
  | "disconnected"
  | "provisioning"
  | "connecting"
  | "connected"
  | "disconnecting"
  | "error";

export interface TunnelStatsSnapshot {
  txBytes: number;
  rxBytes: number;
  txPackets: number;
  rxPackets: number;
  handshakeComplete: boolean;
  lastHandshakeSecsAgo: number | null;
}

export interface VpnStatusResponse {
  state: VpnConnectionState | string;
  regionId: string | null;
  regionName: string | null;
  endpoint: string | null;
  connectedAt: string | null;
  expiresAt: string | null;
  sessionId: string | null;
  error: string | null;
  physicalInterface: string | null;
  wgInstalled: boolean;
  tunnelStats: TunnelStatsSnapshot | null;
  /** One plain sentence on what the tunnel is waiting for (network gone, server silent), or null. */
  notice?: string | null;
}

export interface VpnRegionResponse {
  id: string;
  name: string;
  country: string;
  countryCode: string | null;
}
