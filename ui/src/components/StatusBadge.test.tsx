import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { StatusBadge } from "./StatusBadge";

describe("StatusBadge", () => {
  it.each([
    [true, false, true, "Active", "text-emerald-600"],
    [true, true, true, "No network", "text-amber-600"],
    [false, false, true, "Paused", "text-gray-500"],
    [false, true, true, "Paused", "text-gray-500"],
    // Nothing runs before registration: never "Active"; a pause still shows as one.
    [true, false, false, "Not registered", "text-amber-600"],
    [true, true, false, "Not registered", "text-amber-600"],
    [false, true, false, "Paused", "text-gray-500"],
  ])("active %s, offline %s, registered %s reads %s", (active, offline, registered, text, color) => {
    render(<StatusBadge active={active} offline={offline} registered={registered} />);
    expect(screen.getByText(text).className).toContain(color);
  });
});
