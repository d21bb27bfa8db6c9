/** The maker's web site; the shell's opener admits https addresses only. */
export const MAKER_SITE = "https://ziveve.net";
export const LEADERBOARD_PAGE = `${MAKER_SITE}/probes`;
export const PRIVACY_PAGE = `${MAKER_SITE}/probes#privacy`;

let opener: Promise<typeof import("@shell-api/opener")> | null = null;

/** Opens an address outside the popup; falls back to the web view's own window opening. */
export async function openExternalPage(url: string): Promise<void> {
  try {
    if (!opener) {
      opener = import("@shell-api/opener");
      opener.catch(() => {
        opener = null;
      });
    }
    const { openUrl } = await opener;
    await openUrl(url);
  } catch {
    window.open(url, "_blank");
  }
}
