import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";

afterEach(() => {
  cleanup();
  delete window.__ZZ_INTERNALS__;
  window.localStorage.clear();
});
