import type { Page } from "playwright-core";
import { waitText } from "../wait";

/** The visual query designer at "/designer". */
export class DesignerPage {
  constructor(readonly page: Page) {}

  paletteButton = (table: string) => this.page.getByRole("button", { name: `+ ${table}` });
  table = (name: string) => this.page.locator(`.design-table[data-table="${name}"]`);
  head = (table: string) => this.table(table).locator(".design-table-head");
  column = (table: string, column: string) => this.table(table).locator(`.design-col[data-column="${column}"]`);
  port = (table: string, column: string) => this.column(table, column).locator(".port");
  columnName = (table: string, column: string) => this.column(table, column).locator(".design-col-name");
  joinLine = () => this.page.locator(".join-line");
  output = (label: string) => this.page.getByLabel(`Output ${label}`);
  joinKind = () => this.page.getByLabel("Join kind");

  /** Adds a table from the palette and waits for its box. */
  async add(table: string) {
    await this.paletteButton(table).click();
    await this.table(table).waitFor();
  }

  async sort(table: string, column: string) {
    await this.column(table, column).locator(".sort-btn").click();
  }

  async openInEditor() {
    await this.page.getByRole("button", { name: "Open in editor →" }).click();
  }

  waitSql = (text: string) => waitText(this.page, ".designer-output", text);
}
