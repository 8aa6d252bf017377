import type { Page } from "playwright-core";
import { waitCount } from "../wait";
import { DialogPage } from "./DialogPage";

const ROWS = ".indexes-table tbody tr";

/** The "Create Index on {collection}" dialog. */
export class CreateIndexDialog extends DialogPage {
  /** Chooses the type, types the fields and submits with Enter. */
  async create(type: string, fields: string) {
    await this.field("Index Type").selectOption(type);
    await this.part("#index-fields").fill(fields);
    await this.part("#index-fields").press("Enter");
  }
}

/** The indexes view at "/indexes". */
export class IndexesPage {
  constructor(readonly page: Page) {}

  collection = () => this.page.getByLabel("Collection");
  noCollection = () => this.page.getByText("Select a collection to manage indexes");
  noIndexes = () => this.page.getByText("No indexes on this collection");
  rows = () => this.page.locator(ROWS);
  /** The row whose cell reads exactly `field`. */
  rowWithCell = (text: string) => this.rows().filter({ has: this.page.locator("td", { hasText: new RegExp(`^${text}$`) }) });
  table = () => this.page.locator(".indexes-table");
  emptyState = () => this.page.locator(".empty-state");
  dialog = () => new CreateIndexDialog(this.page);

  async choose(collection: string) {
    await this.collection().selectOption(collection);
  }

  async openCreate() {
    await this.page.getByRole("button", { name: "Create Index" }).click();
  }

  /** Opens the dialog, waits for its title and creates an index. */
  async create(collection: string, type: string, fields: string) {
    await this.openCreate();
    await this.dialog().text(`Create Index on ${collection}`).waitFor();
    await this.dialog().create(type, fields);
  }

  waitRows = (n: number) => waitCount(this.page, ROWS, n);
}
