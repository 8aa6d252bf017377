import type { Locator, Page } from "playwright-core";

// The CodeMirror editors of the interface, driven as a person would.

/** Replaces the whole text of the editor inside `container` with `text`,
 *  filled in at once (the editor's bracket completion does not interfere). */
export async function fillEditor(page: Page, container: Locator, text: string) {
  const content = container.locator(".cm-content");
  await content.click();
  await page.keyboard.press("ControlOrMeta+a");
  await page.keyboard.press("Delete");
  await content.fill(text);
}
