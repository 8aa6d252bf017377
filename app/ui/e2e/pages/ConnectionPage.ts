import type { Page } from "playwright-core";

/** The connection screen at "/". */
export class ConnectionPage {
  constructor(readonly page: Page) {}

  title = () => this.page.getByRole("heading", { name: "Halden Studio" });
  error = () => this.page.locator(".form-error");
  savedRows = () => this.page.locator(".saved-row");

  async embeddedTab() {
    await this.page.getByRole("tab", { name: "Embedded" }).click();
  }

  async browse() {
    await this.page.getByRole("button", { name: "Browse" }).click();
  }

  dataDirectory = () => this.page.getByLabel("Data Directory");

  /** Connects the embedded engine to `dir` and waits for the layout. */
  async connectEmbedded(dir: string, { save }: { save?: string } = {}) {
    await this.embeddedTab();
    await this.dataDirectory().fill(dir);
    if (save !== undefined) {
      await this.page.getByLabel("Save as (optional)").fill(save);
      await this.page.getByRole("button", { name: "Save & Connect" }).click();
    } else {
      await this.page.getByRole("button", { name: "Connect", exact: true }).click();
    }
    await this.page.waitForURL("**/sql");
  }

  /** Connects to a remote server without a login and waits for the layout. */
  async connectRemote(host: string, port: number) {
    await this.page.getByRole("tab", { name: "Remote Server" }).click();
    await this.page.getByLabel("Host").fill(host);
    await this.page.getByLabel("Port").fill(String(port));
    await this.page.getByRole("button", { name: "Connect", exact: true }).click();
    await this.page.waitForURL("**/sql");
  }
}
