import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// How long findBy… and waitFor wait for the page: a hang guard, not a speed
// target. The library's one second is too short when the machine is busy
// building (role queries over a whole page then take seconds).
configure({ asyncUtilTimeout: 10_000 });

afterEach(() => {
  cleanup();
  localStorage.clear();
});
import "@testing-library/jest-dom/vitest";
