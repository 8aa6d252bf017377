// Local storage, read defensively: a missing key, a refusing store or
// unreadable JSON all give the caller's default.

export function readText(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeText(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // A full or refusing store loses the setting, never the page.
  }
}

export function readJson<T>(key: string, fallback: T, accept: (value: unknown) => boolean): T {
  const text = readText(key);
  if (text === null) return fallback;
  try {
    const value: unknown = JSON.parse(text);
    return accept(value) ? (value as T) : fallback;
  } catch {
    return fallback;
  }
}
