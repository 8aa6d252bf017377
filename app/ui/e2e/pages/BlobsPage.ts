import type { Page } from "playwright-core";
import { waitCount } from "../wait";
import { DialogPage } from "./DialogPage";

const ROWS = ".objects-table tbody tr";

/** The "Upload Object to {bucket}" dialog. */
export class UploadDialog extends DialogPage {
  key = () => this.field("Key");
  contentType = () => this.field("Content Type");
  content = () => this.field("Content (text)");

  async chooseFile() {
    await this.click("Choose file…");
  }

  async upload() {
    await this.click("Upload");
  }
}

/** The blobs view at "/blobs": buckets on the left, a bucket's objects. */
export class BlobsPage {
  constructor(readonly page: Page) {}

  buckets = () => this.page.getByRole("list", { name: "Buckets" });
  noBuckets = () => this.page.getByText("No buckets yet.");
  noBucket = () => this.page.getByText("Select a bucket to browse objects");
  noObjects = () => this.page.getByText("No objects");
  table = () => this.page.locator(".objects-table");
  rows = () => this.page.locator(ROWS);
  /** The row of the object whose key is exactly `key`. */
  row = (key: string) => this.rows().filter({ has: this.page.locator("td", { hasText: new RegExp(`^${key}$`) }) });
  search = () => this.page.getByLabel("Search objects");
  dialog = () => new DialogPage(this.page);
  uploadDialog = () => new UploadDialog(this.page);

  async createFirstBucket() {
    await this.page.getByRole("button", { name: "+ Create bucket" }).click();
  }

  async choose(bucket: string) {
    await this.buckets().getByRole("button", { name: bucket }).click();
  }

  async openUpload() {
    await this.page.getByRole("button", { name: "Upload" }).click();
  }

  async refresh() {
    await this.page.getByRole("button", { name: "Refresh" }).click();
  }

  async deleteBucket() {
    await this.buckets().getByTitle("Delete bucket").click();
  }

  async rowButton(key: string, name: "View" | "Save" | "Delete") {
    await this.row(key).getByRole("button", { name }).click();
  }

  waitRows = (n: number) => waitCount(this.page, ROWS, n);
}
