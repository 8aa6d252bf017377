// Where a command goes. The page speaks to one database connection and one
// Marrow connection at a time; each successful connect or open makes a new
// `Connection` (or `MarrowConnection`), which is the current one until
// Disconnect or the next connect replaces it. What a view shows was read over
// one connection, and everything it sends names that connection (and, for
// the database commands, the database, collection or table) as its target,
// captured when the rows were read or the dialog opened. A call whose
// connection is no longer the current one is refused before anything is
// sent, so rows read from one server never reach the next.
//
// Calls and connection changes are kept in order: a connect or disconnect is
// sent only after every call already sent has been answered, and a call made
// while one is under way waits for it and is then checked against its
// outcome (a failed connect leaves the previous connection current).

import type { ConnectionStatus } from "./commands";

/** The refusal of a call whose connection is closed. */
export const CONNECTION_CLOSED = "This view's connection is closed";

let nextId = 1;

/** What every connection the page makes has: an id, and whether
 *  Disconnect or a later connection has ended it. */
abstract class PageConnection {
  readonly id = nextId++;
  #closed = false;
  /** Whether Disconnect or a later connection has ended it. */
  get closed(): boolean {
    return this.#closed;
  }
  /** Ends it; only the connection slot does this. */
  close(): void {
    this.#closed = true;
  }
}

/** One database connection as the page made it: the reply of its
 *  `connect_remote` or `open_embedded`. */
export class Connection extends PageConnection {
  constructor(readonly status: ConnectionStatus) {
    super();
  }
}

/** One connection to a Marrow server, as `marrow_connect` answered it or
 *  `marrow_status` found it. */
export class MarrowConnection extends PageConnection {
  #lost: string | null = null;
  constructor(readonly detail: string) {
    super();
  }
  /** Why the application closed it (a reply that could not be read), or
   *  null when it did not. */
  get lost(): string | null {
    return this.#lost;
  }
  /** Records why the application closed it, as the page closes it. */
  markLost(reason: string): void {
    this.#lost = reason;
  }
}

/** A database of a connection; without `db` the connection's default
 *  database (the request then carries no "db"). */
export interface DbTarget {
  connection: Connection;
  db?: string;
}

export interface CollectionTarget extends DbTarget {
  collection: string;
}

export interface TableTarget extends DbTarget {
  table: string;
}

/** A collection of the connection's default database: the index commands
 *  carry no database name, so they reach only that one. */
export interface DefaultDbCollectionTarget extends CollectionTarget {
  db?: undefined;
}

/** The database a target names, for titles: its name, or "" for the
 *  connection's default. */
export const targetDb = (target: DbTarget): string => target.db ?? "";

/** A connection that was never open: what views are given while the page
 *  has none, so that every call they make is refused. */
export const NO_CONNECTION = new Connection(Object.freeze({ connected: false, mode: "disconnected", detail: "" }));
NO_CONNECTION.close();

/** The same for the Marrow views. */
export const NO_MARROW_CONNECTION = new MarrowConnection("");
NO_MARROW_CONNECTION.close();

/** The current connection of one kind, and the order of its calls. */
class Slot<C extends PageConnection> {
  private current: C | null = null;
  private readonly inFlight = new Set<Promise<unknown>>();
  /** Settles when the connection change under way has; null when none is. */
  private switching: Promise<void> | null = null;
  private readonly listeners = new Set<() => void>();

  get = (): C | null => this.current;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private notify() {
    for (const l of [...this.listeners]) l();
  }

  private install(next: C | null) {
    if (next === this.current) return;
    this.current?.close();
    this.current = next;
    this.notify();
  }

  private track<T>(p: Promise<T>): Promise<T> {
    this.inFlight.add(p);
    const done = () => void this.inFlight.delete(p);
    p.then(done, done);
    return p;
  }

  private async settled() {
    await Promise.allSettled([...this.inFlight]);
  }

  /** Runs `change` after the change under way and every call sent so far;
   *  calls made meanwhile wait for it. */
  private serialize<T>(change: () => Promise<T>): Promise<T> {
    const before = this.switching;
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    this.switching = gate;
    return (async () => {
      try {
        if (before) await before;
        await this.settled();
        return await change();
      } finally {
        // Over before its caller hears of it: a call made then is not held.
        if (this.switching === gate) this.switching = null;
        release();
      }
    })();
  }

  /** Sends a call of `conn`, refused when `conn` is not the current one. */
  async send<T>(conn: C, request: () => Promise<T>): Promise<T> {
    while (this.switching) await this.switching;
    if (conn !== this.current || conn.closed) throw CONNECTION_CLOSED;
    return this.track(request());
  }

  /** Sends a call that asks about the connection itself (none of its data):
   *  in order with connection changes, whatever is current. */
  async query<T>(request: () => Promise<T>): Promise<T> {
    while (this.switching) await this.switching;
    return this.track(request());
  }

  /** Connects: on success the new connection replaces the current one, which
   *  is closed; on failure the current one stays. */
  open<R>(request: () => Promise<R>, make: (reply: R) => C): Promise<C> {
    return this.serialize(async () => {
      const next = make(await request());
      this.install(next);
      return next;
    });
  }

  /** Disconnects: the current connection is closed at once, before the
   *  request is sent. */
  close<T>(request: () => Promise<T>): Promise<T> {
    this.install(null);
    return this.serialize(async () => {
      this.install(null);
      return request();
    });
  }

  /** Closes `conn` when it is the current one (the application no longer
   *  holds it); false when it was not. */
  lose(conn: C): boolean {
    if (conn !== this.current) return false;
    this.install(null);
    return true;
  }

  /** Takes what the backend reports: a connection with that detail, or none.
   *  The current one stays when it has the same detail. */
  adopt(detail: string | null, make: (detail: string) => C, detailOf: (c: C) => string): C | null {
    if (detail === null) this.install(null);
    else if (this.current === null || detailOf(this.current) !== detail) this.install(make(detail));
    return this.current;
  }

  /** Makes `next` current without a request (tests). */
  replace(next: C | null) {
    this.install(next);
  }
}

export const connections = new Slot<Connection>();
export const marrowConnections = new Slot<MarrowConnection>();

/** The current database connection, or null. */
export const currentConnection = (): Connection | null => connections.get();


/** Makes a connection of that status the current one without a request: the
 *  unit tests' stand-in for a connect. */
export function installConnection(status: ConnectionStatus): Connection {
  const made = new Connection(status);
  connections.replace(made);
  return made;
}

/** Forgets both connections without a request (tests). */
export function resetConnections(): void {
  connections.replace(null);
  marrowConnections.replace(null);
  lastLostMarrow = null;
}

// The last Marrow connection that the application closed on a failure, for
// the view shown again to name it with its server.
let lastLostMarrow: MarrowConnection | null = null;
export const rememberLostMarrow = (conn: MarrowConnection) => void (lastLostMarrow = conn);
export const lostMarrow = (): MarrowConnection | null => lastLostMarrow;
