import type { Page } from "playwright-core";

/** The frame around the connected views: sidebar, header and notices. */
export class LayoutPage {
  constructor(readonly page: Page) {}

  async open(label: string) {
    await this.page.locator(".sidebar").getByRole("link", { name: label, exact: true }).click();
  }

  badge = () => this.page.locator(".header .badge");
  fontPercent = () => this.page.getByTitle("Reset to 100%");
  toasts = () => this.page.getByTestId("toast");
  toast = (text: string | RegExp) => this.page.getByTestId("toast").filter({ hasText: text });

  async larger() {
    await this.page.getByLabel("Larger").click();
  }

  async toggleTheme() {
    await this.page.locator(".header").getByRole("button", { name: /^(Light|Dark)$/ }).click();
  }

  async disconnect() {
    await this.page.getByRole("button", { name: "Disconnect" }).click();
    await this.page.waitForURL((u) => u.pathname === "/");
  }

  theme = () => this.page.evaluate(() => document.documentElement.getAttribute("data-theme"));
  rootFontSize = () => this.page.evaluate(() => document.documentElement.style.fontSize);
}
