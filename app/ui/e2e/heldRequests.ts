// The page's requests to the host, seen by a route: each is kept in order,
// the reply to one can be held back until the test lets it go, and a fence
// request shows when every request sent before it has arrived.
import type { Page } from "playwright-core";

/** A request of the page to the host. */
export interface Invoke {
  cmd: string;
  args?: Record<string, unknown>;
}

/** Whether a request is of command `cmd`. */
export const is = (cmd: string) => (r: Invoke) => r.cmd === cmd;

/** The request that shows that every request the page sent before it has
 *  reached the route: the route answers it itself. */
const FENCE = "e2e_fence";

export class HeldRequests {
  private hold: { matches: (r: Invoke) => boolean; taken: boolean; reached: () => void; gate: Promise<void> } | null = null;

  private constructor(
    private readonly page: Page,
    /** Every request the page sent, in the order the route saw them. */
    readonly sent: Invoke[],
  ) {}

  /** Routes the page's requests through a new watcher that appends them to
   *  `sent`; before the page sends any. */
  static async route(page: Page, sent: Invoke[]): Promise<HeldRequests> {
    const watcher = new HeldRequests(page, sent);
    await page.route("**/invoke", async (route) => {
      const request = JSON.parse(route.request().postData() ?? "{}") as Invoke;
      if (request.cmd === FENCE) return route.fulfill({ contentType: "application/json", body: '{"ok":true,"data":null}' });
      sent.push(request);
      const h = watcher.hold;
      if (h === null || h.taken || !h.matches(request)) return route.continue();
      h.taken = true;
      const response = await route.fetch();
      h.reached();
      await h.gate;
      return route.fulfill({ response });
    });
    return watcher;
  }

  /** Holds the reply to the first request that `matches` once the host has
   *  answered it; `held` resolves then, and `release` lets it go. */
  holdFirst(matches: (r: Invoke) => boolean) {
    let reached!: () => void;
    let open!: () => void;
    const held = new Promise<void>((resolve) => (reached = resolve));
    const gate = new Promise<void>((resolve) => (open = resolve));
    this.hold = { matches, taken: false, reached, gate };
    return {
      held,
      release: () => {
        this.hold = null;
        open();
      },
    };
  }

  /** Until every request the page has sent so far has reached the route. */
  fence(): Promise<void> {
    return this.page.evaluate((cmd) => fetch("/invoke", { method: "POST", body: JSON.stringify({ cmd }) }).then(() => {}), FENCE);
  }
}
