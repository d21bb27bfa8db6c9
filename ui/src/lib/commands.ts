// One function per node command. They pass the reply or the rejection through unchanged.
import { invoke } from "@shell-api/core";
import type {
  ClaimResponse,
  LeaderboardResponse,
  NodeInfoResponse,
  NodeStatsResponse,
  VpnRegionResponse,
  VpnStatusResponse,
  ZiredStateResponse,
} from "./types";

export const getZiredState = () => invoke<ZiredStateResponse>("get_zired_state");
export const getNodeInfo = () => invoke<NodeInfoResponse>("get_node_info");
export const togglePause = () => invoke<boolean>("toggle_pause");
export const forceTest = () => invoke<void>("force_test");
export const claimNode = (displayName: string, twitterHandle: string | null) =>
  invoke<ClaimResponse>("claim_node", { displayName, twitterHandle });
export const getLeaderboard = () => invoke<LeaderboardResponse>("get_leaderboard");
export const fetchNodeStats = () => invoke<NodeStatsResponse>("fetch_node_stats");
export const getVpnStatus = () => invoke<VpnStatusResponse>("get_vpn_status");
export const getVpnRegions = () => invoke<VpnRegionResponse[]>("get_vpn_regions");
export const startVpn = (regionId: string) => invoke<VpnStatusResponse>("start_vpn", { regionId });
export const stopVpn = () => invoke<VpnStatusResponse>("stop_vpn");
export const saveAgentCredentials = (json: string) => invoke<void>("save_agent_credentials", { json });
export const loadAgentCredentials = () => invoke<string | null>("load_agent_credentials");
