import type { Page } from "playwright-core";
import { waitCount } from "../wait";
import { fillEditor } from "./editor";

const ROWS = ".document-table tbody tr";

/** The aggregation builder at "/aggregation". */
export class AggregationPage {
  constructor(readonly page: Page) {}

  collection = () => this.page.getByLabel("Collection");
  noStages = () => this.page.getByText("Add stages to build a pipeline");
  cards = () => this.page.getByTestId("stage-card");
  cardTypes = () => this.cards().locator(".stage-type").allTextContents();
  pipeline = () => this.page.getByTestId("pipeline-json");
  resultToolbar = () => this.page.locator(".aggregation-results .toolbar");
  rows = () => this.page.locator(ROWS);
  cells = () => this.page.locator(`${ROWS} td`);
  /** The first error notice that is not the invalid-card one. */
  refusal = () => this.page.locator(".toast-error").filter({ hasNotText: "Invalid JSON in a" }).first();

  async choose(collection: string) {
    await this.collection().selectOption(collection);
  }

  async addStage(type: string) {
    await this.page.getByRole("button", { name: type, exact: true }).click();
  }

  async setStage(index: number, text: string) {
    await fillEditor(this.page, this.cards().nth(index), text);
  }

  async run() {
    await this.page.getByRole("button", { name: "Run", exact: true }).click();
  }

  async clear() {
    await this.page.getByTitle("Clear all stages").click();
  }

  async export() {
    await this.page.getByRole("button", { name: "Export" }).click();
  }

  /** The pipeline shown beside the cards, parsed. */
  pipelineValue = async () => JSON.parse((await this.pipeline().textContent())!) as unknown[];

  waitCards = (n: number) => waitCount(this.page, "[data-testid=stage-card]", n);
  waitRows = (n: number) => waitCount(this.page, ROWS, n);
}
