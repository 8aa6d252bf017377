// The page as the test host serves it, and the shell services it uses, with
// no database behind it: assets and route fallback, the session token, and
// remembered passwords kept in the shell's secret store.

import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { findTestHost, launchBrowser, screenshot, startHost, type Browser, type Host } from "./harness";
import { ConnectionPage } from "./pages/ConnectionPage";

const hostBinary = findTestHost();
const REMEMBER = "Remember password (kept in the system keyring)";

describe.skipIf(!hostBinary)("the page and the shell services", () => {
  let browser: Browser;

  beforeAll(async () => {
    browser = await launchBrowser();
  });

  afterAll(async () => {
    await browser?.close();
  });

  async function withHost(args: string[], body: (host: Host, page: Page) => Promise<void>) {
    const host = await startHost(hostBinary!, args);
    const page = await browser.newPage();
    try {
      await body(host, page);
    } finally {
      await page.close();
      await host.stop();
    }
  }

  it("serves the page with one script and one style sheet, and every route falls back to it", async () => {
    await withHost([], async (host) => {
      const html = await (await fetch(host.origin + "/")).text();
      const scripts = [...html.matchAll(/<script type="module" crossorigin src="(\/assets\/index-[\w-]+\.js)"><\/script>/g)];
      const styles = [...html.matchAll(/<link rel="stylesheet" crossorigin href="(\/assets\/index-[\w-]+\.css)">/g)];
      expect(scripts).toHaveLength(1);
      expect(styles).toHaveLength(1);
      expect(html).toContain('<html lang="en" data-theme="dark">');
      expect((await fetch(host.origin + scripts[0][1])).headers.get("content-type")).toMatch(/javascript/);
      expect(await (await fetch(host.origin + "/collections")).text()).toBe(html);
    });
  });

  it("keeps the token out of the address bar and leads a guarded route back to the connection screen", async () => {
    await withHost([], async (host, page) => {
      await page.goto(host.url.replace("/?token=", "/collections?token="));
      const connection = new ConnectionPage(page);
      await connection.title().waitFor();
      expect(new URL(page.url()).pathname).toBe("/");
      expect(new URL(page.url()).search).toBe("");
      expect(await page.title()).toBe("Halden");
      // The desktop window's start page is /index.html: it shows the
      // connection screen at "/".
      await page.goto(host.origin + "/index.html");
      await connection.title().waitFor();
      expect(new URL(page.url()).pathname).toBe("/");
      // The token stays with the tab: a reload still reaches the commands.
      await page.reload();
      await connection.title().waitFor();
      expect(await page.evaluate(() => sessionStorage.getItem("halden-test-token"))).toBe(host.token);
    });
  });

  it("remembers a password in the secret store, never in local storage", async () => {
    await withHost([], async (host, page) => {
      await page.goto(host.url);
      await new ConnectionPage(page).title().waitFor();
      await page.getByLabel("Host", { exact: true }).fill("127.0.0.1");
      await page.getByLabel("Port", { exact: true }).fill("1");
      await page.getByLabel("Username", { exact: true }).fill("ada");
      await page.getByLabel("Password", { exact: true }).fill("s3cret-pw");
      const remember = page.getByLabel(REMEMBER);
      await remember.check();
      await page.getByRole("button", { name: "Save & Connect" }).click();
      // Nothing listens on port 1: the failure shows under the form and the
      // entry stays saved.
      await page.locator(".form-error").waitFor();
      const stored = await page.evaluate(() => localStorage.getItem("halden-connections"));
      expect(stored).not.toContain("s3cret-pw");
      const [entry] = JSON.parse(stored!);
      expect(entry).not.toHaveProperty("password");
      expect(await host.invoke("secret:get", { key: `halden-connection:${entry.id}` })).toBe("s3cret-pw");
      await screenshot(page, "connection-saved-dark");

      // Loading the entry back fetches the password from the store.
      await page.reload();
      await page.getByTitle("Load into form").click();
      await page.waitForFunction(() => (document.querySelector("#conn-pass") as HTMLInputElement).value === "s3cret-pw");
      expect(await page.getByLabel(REMEMBER).isChecked()).toBe(true);
      await page.getByTitle("Delete").click();
      await page.getByText("Saved connections").waitFor({ state: "detached" });
      expect(await host.invoke("secret:get", { key: `halden-connection:${entry.id}` })).toBeNull();
    });
  });

  it("without a secret store the option is disabled and says why", async () => {
    await withHost(["--no-secret-store"], async (host, page) => {
      await page.goto(host.url);
      await page.getByText("No system keyring is available here, so passwords cannot be remembered.").waitFor();
      expect(await page.getByLabel(REMEMBER).isDisabled()).toBe(true);
      await screenshot(page, "connection-no-keyring-dark");
    });
  });
});
