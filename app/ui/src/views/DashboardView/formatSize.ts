const UNITS = ["B", "KB", "MB", "GB"];

/** A byte count with one decimal in the largest unit (up to GB) that is not
 *  above it; sizes of 1024 GB and more stay in GB. */
export function formatSize(bytes: number): string {
  if (bytes === 0) return "0 B";
  let i = 0;
  while (i < UNITS.length - 1 && bytes >= 1024 ** (i + 1)) i++;
  return `${(bytes / 1024 ** i).toFixed(1)} ${UNITS[i]}`;
}
