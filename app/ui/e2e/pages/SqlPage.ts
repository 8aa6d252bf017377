import type { Page } from "playwright-core";

/** The SQL workbench at "/sql": tree, tabs, editor and result pane. */
export class SqlPage {
  constructor(readonly page: Page) {}

  /** Opens the start page and connects to the fake server as ann/secret. */
  async connectRemote(url: string, port: number) {
    await this.page.goto(url);
    await this.page.getByLabel("Host").fill("127.0.0.1");
    await this.page.getByLabel("Port").fill(String(port));
    await this.page.getByLabel("Username").fill("ann");
    await this.page.getByLabel("Password", { exact: true }).fill("secret");
    await this.page.getByRole("button", { name: "Connect", exact: true }).click();
    await this.page.waitForURL("**/sql");
  }

  tree = () => this.page.locator(".schema-tree");
  dbRow = (name: string) => this.page.locator(".tree-db-row", { has: this.page.locator(".tree-name", { hasText: name }) });
  tableName = (name: string) =>
    this.page.locator(".tree-table .tree-name").filter({ hasText: new RegExp(`^${name}$`) });

  /** Replaces the active tab's text as if typed (no bracket completion). */
  async setSql(text: string) {
    const content = this.page.locator(".sql-editor-box .cm-content");
    await content.click();
    await this.page.keyboard.press("Control+a");
    await this.page.keyboard.press("Delete");
    await this.page.keyboard.insertText(text);
  }

  async run() {
    await this.page.getByRole("button", { name: "Run (F5)" }).click();
  }

  /** Double-clicks a cell (0-based row and column of the body), types `text`
   *  and commits it with Enter. */
  async editCell(grid: string, row: number, col: number, text: string) {
    const cell = this.page.locator(`${grid} tbody tr`).nth(row).locator("td").nth(col);
    await cell.dblclick();
    const input = cell.locator("input");
    await input.fill(text);
    await input.press("Enter");
    await input.waitFor({ state: "detached" });
  }

  /** The space in pixels between a note and the element just above it:
   *  negative when the note is drawn over that element. */
  noteGap(note: string): Promise<number> {
    return this.page.locator(note).evaluate((el) => {
      const above = el.previousElementSibling!.getBoundingClientRect();
      return el.getBoundingClientRect().top - above.bottom;
    });
  }
}
