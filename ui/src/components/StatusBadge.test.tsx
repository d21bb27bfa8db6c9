import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { StatusBadge } from "./StatusBadge";

describe("StatusBadge", () => {
  it.each([
    [true, false, "Active", "text-emerald-600"],
    [true, true, "No network", "text-amber-600"],
    [false, false, "Paused", "text-gray-500"],
    [false, true, "Paused", "text-gray-500"],
  ])("active %s, offline %s reads %s", (active, offline, text, color) => {
    render(<StatusBadge active={active} offline={offline} />);
    expect(screen.getByText(text).className).toContain(color);
  });
});
