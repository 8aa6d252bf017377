import type { Page } from "playwright-core";
import { waitCount } from "../wait";

const PINGS = ".ping-table tbody tr";

/** The server monitor at "/monitor". */
export class MonitorPage {
  constructor(readonly page: Page) {}

  pings = () => this.page.locator(PINGS);
  badges = () => this.page.locator(`${PINGS} .badge`).allTextContents();
  successRate = () => this.page.getByTestId("success-rate");
  averageLatency = () => this.page.getByTestId("avg-latency");
  status = () => this.page.locator(".monitor-status");
  autoPing = () => this.page.getByLabel("Auto-ping (5s)");

  async pingNow() {
    await this.page.getByRole("button", { name: "Ping Now" }).click();
  }

  waitPings = (n: number) => waitCount(this.page, PINGS, n);
}
