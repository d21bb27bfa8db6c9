// The service's API base address, a setting of the build (the page build passes it in).
const env = (import.meta as unknown as { env?: Record<string, string | undefined> }).env;

export const DEFAULT_BASE_URL: string = env?.VITE_ZZ_API_BASE_URL || "https://api.ziveve.net";
