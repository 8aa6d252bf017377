import type { Page } from "playwright-core";

/** The dashboard at "/dashboard". */
export class DashboardPage {
  constructor(readonly page: Page) {}

  /** The large figure above a caption ("Collections", "Total Documents", "Storage"). */
  figure(caption: string) {
    return this.page.locator(".stat-card", { has: this.page.locator(".stat-caption", { hasText: caption }) }).locator(".stat-value");
  }

  card(name: string) {
    return this.page.locator(".collection-card", { has: this.page.locator(".collection-card-name", { hasText: name }) });
  }

  async refresh() {
    await this.page.getByRole("button", { name: "Refresh" }).click();
  }
}
