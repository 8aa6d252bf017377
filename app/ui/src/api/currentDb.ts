// The current database, held outside the component tree so the command client
// can add it to every request as `db`. Only DatabaseProvider sets it; an empty
// name means none is chosen.

let current: string | undefined;

export function setCurrentDb(name: string | undefined): void {
  current = name ? name : undefined;
}

export function getCurrentDb(): string | undefined {
  return current;
}
