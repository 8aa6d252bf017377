import type { Page } from "playwright-core";

// Waits on the page's own state through Playwright's waiting, never on a timer.

/** Until the first element matching `selector` has exactly `text`. */
export async function waitText(page: Page, selector: string, text: string, timeout = 15_000) {
  await page.waitForFunction(
    ([sel, expected]) => document.querySelector(sel)?.textContent?.trim() === expected,
    [selector, text] as const,
    { timeout },
  );
}

/** Until exactly `count` elements match `selector`. */
export async function waitCount(page: Page, selector: string, count: number, timeout = 15_000) {
  await page.waitForFunction(
    ([sel, n]) => document.querySelectorAll(sel).length === n,
    [selector, count] as const,
    { timeout },
  );
}
