/** A failure as text: a node or shell refusal is already a string; anything else is stringified. */
export function errorText(failure: unknown): string {
  return typeof failure === "string" ? failure : String(failure);
}

/**
 * The message of a fault of the page's own script, or `fallback` for a refusal of the node
 * or shell, which arrives as a plain string.
 */
export function scriptErrorMessage(failure: unknown, fallback: string): string {
  return failure instanceof Error ? failure.message : fallback;
}
