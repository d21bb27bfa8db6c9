import { fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { advance } from "../test/bridge";
import { TIP_DELAY_MS, TIP_MARGIN, Tip, placeTip } from "./Tip";

// The popup is 360×520: a tooltip must lie inside it wherever its element is.
const W = 360;
const H = 520;
const rect = (left: number, top: number, width: number, height: number) => ({ left, top, width, bottom: top + height });

describe("where a tooltip goes", () => {
  it.each([
    // element, tooltip size, expected place
    ["Test Now, right half of the dashboard's foot", rect(184, 470, 164, 32), 200, 16, { left: W - 200 - TIP_MARGIN, top: 470 - 16 - TIP_MARGIN }],
    ["the close button in the top right corner", rect(330, 8, 22, 22), 80, 16, { left: W - 80 - TIP_MARGIN, top: 34 }],
    ["a domain at the left edge", rect(12, 200, 60, 16), 120, 16, { left: TIP_MARGIN, top: 220 }],
    ["a centred element", rect(130, 100, 100, 20), 60, 16, { left: 150, top: 124 }],
    ["a tooltip wider than the popup", rect(200, 100, 40, 20), 400, 16, { left: TIP_MARGIN, top: 124 }],
  ])("%s", (_n, anchor, w, h, want) => {
    const got = placeTip(anchor, w, h, W, H);
    expect(got).toEqual(want);
    expect(got.top + h).toBeLessThanOrEqual(H);
    if (w <= W - 2 * TIP_MARGIN) expect(got.left + w).toBeLessThanOrEqual(W - TIP_MARGIN);
  });
});

describe("Tip", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("shows its text under the pointer after a moment, never as a native title, and goes on leave or click", async () => {
    const onClick = vi.fn();
    render(
      <Tip text="Run a censorship probe on ~60 domains">
        <button type="button" onClick={onClick}>
          Test Now
        </button>
      </Tip>,
    );
    const button = screen.getByRole("button", { name: "Test Now" });
    expect(button.getAttribute("title")).toBeNull();
    fireEvent.mouseEnter(button);
    await advance(TIP_DELAY_MS - 1);
    expect(screen.queryByRole("tooltip")).toBeNull();
    await advance(1);
    expect(screen.getByRole("tooltip").textContent).toBe("Run a censorship probe on ~60 domains");
    expect(button.getAttribute("aria-describedby")).toBe(screen.getByRole("tooltip").id);
    fireEvent.mouseLeave(button);
    expect(screen.queryByRole("tooltip")).toBeNull();
    fireEvent.mouseEnter(button);
    await advance(TIP_DELAY_MS);
    fireEvent.click(button);
    expect(onClick).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("tooltip")).toBeNull();
  });

  it("an empty text gives no tooltip", async () => {
    render(
      <Tip text="">
        <span>flag</span>
      </Tip>,
    );
    fireEvent.mouseEnter(screen.getByText("flag"));
    await advance(TIP_DELAY_MS);
    expect(screen.queryByRole("tooltip")).toBeNull();
  });
});
